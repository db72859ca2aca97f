#include "quote.hpp"

#include "console.hpp"
#include "content/banners.hpp"
#include "content/quotes.hpp"

namespace quote {

void run(std::uint16_t seed)
{
    console out;
    generator draws(seed);

    // The banner, its rows joined by line breaks; the banner draw comes first.
    const banner& heading = banners[draws.random(banners.size())];
    for (const std::string_view& row : heading) {
        if (&row != heading.begin())
            out.write("\n");
        out.write(row);
    }

    // The quote, on the line right under the banner, with no line break after it.
    const std::string_view entry = quotes[draws.random(quotes.size())];
    out.write("\n");
    out.write(entry);

    out.flush();
}

}  // namespace quote
