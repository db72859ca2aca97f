// The writer's translation, made at compile time: every LF within a row or
// between two rows becomes CR LF, and no other byte changes.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "line_breaks.hpp"

namespace {

constexpr std::array<std::string_view, 9> samples = {
    "",
    "\n",
    "Fatal Hard Drive Error.\nFormatting C: ",
    "one\ntwo\nthree",
    "\n\n",
    "\x1b[0;1;30m\xDC\xDF\xB0 \xAD",
    "a lone \r stays",
    "row one",
    "row two\nand its own break",
};

// One text for each sample alone, then the last two as two rows of one text,
// then a text with no rows at all.
constexpr std::array<line_breaks::rows, 9> texts = {
    line_breaks::rows(&samples[0], 1),
    line_breaks::rows(&samples[1], 1),
    line_breaks::rows(&samples[2], 1),
    line_breaks::rows(&samples[3], 1),
    line_breaks::rows(&samples[4], 1),
    line_breaks::rows(&samples[5], 1),
    line_breaks::rows(&samples[6], 1),
    line_breaks::rows(&samples[7], 2),
    line_breaks::rows(),
};

constexpr auto& sent = line_breaks::table_on_the_stream<texts>;

struct translation {
    const char* name;
    std::size_t text;  // in texts
    std::string_view on_the_stream;
};

class EveryLfBecomesCrLfAndNothingElseChanges : public ::testing::TestWithParam<translation> {};

TEST_P(EveryLfBecomesCrLfAndNothingElseChanges, InTheText)
{
    EXPECT_EQ(sent[GetParam().text], GetParam().on_the_stream);
}

INSTANTIATE_TEST_SUITE_P(LineBreaks, EveryLfBecomesCrLfAndNothingElseChanges,
    ::testing::Values(translation{"Empty", 0, ""}, translation{"ALoneLf", 1, "\r\n"},
        translation{"ALfBeforeATrailingSpace", 2, "Fatal Hard Drive Error.\r\nFormatting C: "},
        translation{"TwoLfsAmongWords", 3, "one\r\ntwo\r\nthree"}, translation{"TwoLfsInARow", 4, "\r\n\r\n"},
        translation{"EscapesAndCodePage437Bytes", 5, "\x1b[0;1;30m\xDC\xDF\xB0 \xAD"},
        translation{"ALoneCr", 6, "a lone \r stays"},
        translation{"TwoRowsJoinedAndALfWithinOne", 7, "row one\r\nrow two\r\nand its own break"},
        translation{"NoRows", 8, ""}),
    [](const ::testing::TestParamInfo<translation>& row) { return std::string(row.param.name); });

TEST(LineBreaks, ALineBreakOnTheStreamIsCrLf)
{
    EXPECT_EQ(line_breaks::on_the_stream, "\r\n");
}

}  // namespace
