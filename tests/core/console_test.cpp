// The writer through the recording platform: when the bytes leave, that they
// leave unchanged, and what becomes of them when the stream takes only part
// or fails.
#include <gtest/gtest.h>

#include <string>

#include "console.hpp"
#include "recording_platform.hpp"

namespace {

TEST(Console, WritesNothingForAnEmptyString)
{
    // What the platform has recorded is reached through functions, not through the console, so
    // each test resets it first and then builds its own writer.
    recording::reset({.character_device = true});
    console out;
    out.write("");
    out.flush();
    EXPECT_TRUE(recording::standard_output().hand_overs.empty());
}

TEST(Console, HandsEachStringToACharacterDeviceAtOnce)
{
    recording::reset({.character_device = true});
    console out;
    out.write("row one");
    EXPECT_EQ(recording::standard_output().hand_overs, (std::vector<std::string>{"row one"}));
    out.write("\r\n");
    // At 600 bytes this is longer than a 512-byte block, so a device string cut into blocks would
    // show as an extra hand-over.
    out.write(std::string(600, 'x'));
    out.flush();
    EXPECT_EQ(recording::standard_output().hand_overs,
        (std::vector<std::string>{"row one", "\r\n", std::string(600, 'x')}));
}

TEST(Console, GathersFileOutputIn512ByteBlocks)
{
    recording::reset();
    console out;
    const std::string row(100, 'x');
    for (int i = 0; i < 10; ++i)
        out.write(row + "\r\n");  // 102 bytes each
    // Five rows make 510 bytes, so the sixth fills the block with its first two bytes and is
    // split. Ten rows make 1020, four short of a second full block, so the other 508 wait for the
    // flush.
    EXPECT_EQ(recording::standard_output().hand_overs.size(), 1u) << "one full block, the rest still gathering";
    out.flush();
    const auto& blocks = recording::standard_output().hand_overs;
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].size(), 512u);
    EXPECT_EQ(blocks[1].size(), 1020u - 512u);
    EXPECT_EQ(blocks[0] + blocks[1], [&] {
        std::string all;
        for (int i = 0; i < 10; ++i)
            all += row + "\r\n";
        return all;
    }());
}

// Whether standard output is a character device: each string at once, or
// gathered into blocks.
class WritesTheSystemTakesInPart : public ::testing::TestWithParam<bool> {};

TEST_P(WritesTheSystemTakesInPart, AreFinished)
{
    // With three bytes taken at most, the 67 bytes need at least 23 writes. A remainder lost or
    // sent twice would change what is received.
    recording::reset({.character_device = GetParam(), .most_taken_per_write = 3});
    console out;
    out.write("How do you know when spaghetti is done?\r\nThrow it against the wall.");
    out.flush();
    EXPECT_EQ(recording::standard_output().received,
        "How do you know when spaghetti is done?\r\nThrow it against the wall.");
}

INSTANTIATE_TEST_SUITE_P(Console, WritesTheSystemTakesInPart, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& device) { return device.param ? "ToACharacterDevice" : "ToAFileOrAPipe"; });

TEST(Console, DropsEverythingAfterAFailedWriteWithoutRetrying)
{
    // Writes count from zero here: write 0 takes the first string and write 1 is the first to
    // fail.
    recording::reset({.character_device = true, .failing_from_write = 1});
    console out;
    out.write("taken");
    out.write("refused");
    out.write("dropped");
    out.flush();
    EXPECT_EQ(recording::standard_output().received, "taken");
    // The refused attempt is counted. A retry, a write of the third string or one from the flush
    // would make it three or more.
    EXPECT_EQ(recording::standard_output().writes, 2u);
}

}  // namespace
