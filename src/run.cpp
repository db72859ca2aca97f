#include "quote.hpp"

#include "console.hpp"
#include "content/banners.hpp"
#include "content/quotes.hpp"

namespace quote {

void run(std::uint16_t seed)
{
    console out;
    generator draws(seed);

    // The banner comes from the first draw: its rows, joined by line breaks.
    const banner& heading = banners[draws.random(static_cast<std::int16_t>(banners.size()))];
    for (const std::string_view& row : heading) {
        if (&row != heading.begin())
            out.write("\n");
        out.write(row);
    }

    // The quote comes from the second: on the line right under the banner, and
    // with no line break after it, so the BBS goes on where the joke ends.
    const std::string_view entry = quotes[draws.random(static_cast<std::int16_t>(quotes.size()))];
    out.write("\n");
    out.write(entry);

    out.flush();
}

}  // namespace quote
