#include "run.hpp"

#include "console.hpp"
#include "content/banners.hpp"
#include "content/quotes.hpp"
#include "generator.hpp"
#include "line_breaks.hpp"

namespace quote {

namespace {

// Each entry is a text of one row, its line breaks inside it.
constexpr std::array<line_breaks::rows, quotes.size()> quote_texts = [] {
    std::array<line_breaks::rows, quotes.size()> texts;
    for (std::size_t entry = 0; entry < quotes.size(); ++entry)
        texts[entry] = line_breaks::rows(&quotes[entry], 1);
    return texts;
}();

constexpr auto& banners_sent = line_breaks::table_on_the_stream<banners>;
constexpr auto& quotes_sent = line_breaks::table_on_the_stream<quote_texts>;

}  // namespace

void run(std::uint16_t seed)
{
    console out;
    generator draws(seed);

    // The banner comes from the first draw: its rows, joined by line breaks.
    out.write(banners_sent[draws.random(static_cast<std::int16_t>(banners.size()))]);

    // The quote comes from the second: on the line right under the banner, and
    // with no line break after it, so the BBS goes on where the joke ends.
    const std::string_view entry = quotes_sent[draws.random(static_cast<std::int16_t>(quotes.size()))];
    out.write(line_breaks::on_the_stream);
    out.write(entry);

    out.flush();
}

}  // namespace quote
