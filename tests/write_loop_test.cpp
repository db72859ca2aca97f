// The Unix write loop (unix_output.hpp) over a scripted system: each system
// call answers from a script of outcomes and moves a scripted monotonic
// clock, so that every path of the loop shows which calls it makes and when
// it gives up, to the millisecond. The real binaries on real descriptors are
// in connection_test.cpp; this pins what a race there would only sometimes
// show.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "platform/unix_output.hpp"

namespace {

using platform::unix_output::attempt;
using platform::unix_output::signal;
using platform::stall_limit_milliseconds;
using platform::unix_output::tick_milliseconds;

// One answer of the script: the call it answers, how it ends, and the clock
// when it has.
struct step {
    std::string call;  // "write" or "wait"
    attempt outcome;
    std::int64_t clock_after;
    std::size_t taken = 0;
};

struct scripted_system {
    static inline std::deque<step> script;
    static inline std::set<std::string> refused;  // set-up calls that fail
    static inline std::vector<std::string> calls;  // every call, in order
    static inline std::int64_t clock = 0;
    static inline bool clock_unreadable = false;

    static void reset()
    {
        script.clear();
        refused.clear();
        calls.clear();
        clock = 1'000'000;
        clock_unreadable = false;
    }

    static const char* name_of(signal s)
    {
        switch (s) {
        case signal::broken_pipe: return "SIGPIPE";
        case signal::file_too_large: return "SIGXFSZ";
        case signal::hangup: return "SIGHUP";
        case signal::alarm: return "SIGALRM";
        }
        return "";
    }

    static bool set_up(const std::string& call)
    {
        calls.push_back(call);
        return !refused.contains(call);
    }

    static bool use_own_signal_stack() { return set_up("sigaltstack"); }
    static bool ignore(signal s) { return set_up(std::string("ignore ") + name_of(s)); }
    static bool interrupt_with(signal s) { return set_up(std::string("catch ") + name_of(s)); }
    static bool block(signal s) { return set_up(std::string("block ") + name_of(s)); }
    static bool unblock(signal s) { return set_up(std::string("unblock ") + name_of(s)); }
    static bool tick_after(std::int64_t milliseconds) { return set_up("tick after " + std::to_string(milliseconds)); }

    static std::int64_t milliseconds_now()
    {
        calls.push_back("clock");
        return clock_unreadable ? -1 : clock;
    }

    static step next(const std::string& call)
    {
        calls.push_back(call);
        if (script.empty() || script.front().call != call.substr(0, script.front().call.size())) {
            ADD_FAILURE() << "unscripted " << call;
            return {call, attempt::failed, clock};
        }
        const step answer = script.front();
        script.pop_front();
        clock = answer.clock_after;
        return answer;
    }

    static platform::unix_output::write_result write_stdout(const char*, std::size_t)
    {
        const step answer = next("write");
        return {answer.outcome, answer.taken};
    }

    static attempt wait_until_writable(std::int64_t milliseconds)
    {
        return next("wait " + std::to_string(milliseconds)).outcome;
    }

    static bool nap(std::int64_t milliseconds)
    {
        calls.push_back("nap " + std::to_string(milliseconds));
        clock += milliseconds;
        return !refused.contains("nap");
    }
};

using writer = platform::unix_output::writer<scripted_system>;

// What each result of write(2) and poll(2) comes to, in both platforms.
TEST(SystemCallOutcomes, EachResultOfAWriteOrAWaitComesToItsAttempt)
{
    using platform::unix_output::outcome_of_wait;
    using platform::unix_output::outcome_of_write;
    const struct {
        long result;
        int error;
        attempt outcome;
        std::size_t taken;
    } writes[] = {
        {512, 0, attempt::done, 512},
        {100, 0, attempt::done, 100},  // part of the block: exactly what was taken
        {-1, EINTR, attempt::interrupted, 0},
        {-1, EAGAIN, attempt::would_block, 0},
        {-1, EWOULDBLOCK, attempt::would_block, 0},
        {0, 0, attempt::failed, 0},
        {-1, EPIPE, attempt::failed, 0},
        {-1, EIO, attempt::failed, 0},
        {-1, EFBIG, attempt::failed, 0},
        {-1, EBADF, attempt::failed, 0},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(std::to_string(w.result) + ", errno " + std::to_string(w.error));
        const platform::unix_output::write_result r = outcome_of_write(w.result, w.error);
        EXPECT_EQ(r.outcome, w.outcome);
        EXPECT_EQ(r.taken, w.taken);
    }
    EXPECT_EQ(outcome_of_wait(1, 0), attempt::done);
    EXPECT_EQ(outcome_of_wait(0, 0), attempt::timed_out);
    EXPECT_EQ(outcome_of_wait(-1, EINTR), attempt::interrupted);
    EXPECT_EQ(outcome_of_wait(-1, EINVAL), attempt::failed);
}

const std::vector<std::string> set_up_calls = {"clock", "sigaltstack", "ignore SIGPIPE", "ignore SIGXFSZ",
    "ignore SIGHUP", "catch SIGALRM", "unblock SIGALRM", "tick after 1000"};

std::vector<std::string> after_set_up(std::vector<std::string> calls)
{
    calls.insert(calls.begin(), set_up_calls.begin(), set_up_calls.end());
    return calls;
}

class WriteLoop : public ::testing::Test {
protected:
    void SetUp() override { scripted_system::reset(); }
    void TearDown() override { EXPECT_TRUE(scripted_system::script.empty()) << "the script was not played to its end"; }

    std::int64_t now() const { return scripted_system::clock; }
    void then(const std::string& call, attempt outcome, std::int64_t clock_after, std::size_t taken = 0)
    {
        scripted_system::script.push_back({call, outcome, clock_after, taken});
    }
    std::size_t write(std::size_t count = 512) { return out.write(buffer, count); }

    writer out;
    char buffer[512] = {};
};

TEST_F(WriteLoop, TheFastPathSetsUpOnceAndReadsNoClockAfterIt)
{
    for (int i = 0; i < 3; ++i)
        then("write", attempt::done, now(), 512);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(write(), 512u);
    EXPECT_EQ(scripted_system::calls, after_set_up({"write", "write", "write"}));
}

TEST_F(WriteLoop, APartialWriteReturnsWhatWasTaken)
{
    then("write", attempt::done, now(), 100);
    EXPECT_EQ(write(), 100u);
}

TEST_F(WriteLoop, AnInterruptedWriteGoesAgainAtOnceAndOneRefusedForNowWaitsForRoom)
{
    const std::int64_t start = now();
    then("write", attempt::interrupted, start + 1000);
    then("write", attempt::would_block, start + 1000);
    then("wait 59000", attempt::done, start + 5000);
    then("write", attempt::done, start + 5000, 512);
    EXPECT_EQ(write(), 512u);
    EXPECT_EQ(scripted_system::calls, after_set_up({"write", "clock", "write", "clock", "wait 59000", "write"}));
}

// A blocking write that the tick wakes each second: given up when the clock
// shows the limit, not a tick sooner and not a tick later. The first call
// began with the set-up, and its stall counts from there; where the ticks
// do not fall on its end, the last one is set to.
TEST_F(WriteLoop, AStalledWriteIsGivenUpWhenTheClockShowsTheLimit)
{
    for (const std::int64_t phase : {0, 400}) {
        SCOPED_TRACE("ticks " + std::to_string(phase) + " ms before each whole second");
        scripted_system::reset();
        writer fresh;
        const std::int64_t start = now(), deadline = start + stall_limit_milliseconds;
        for (std::int64_t woken = start + 1000 - phase; woken < deadline; woken += tick_milliseconds)
            then("write", attempt::interrupted, woken);
        then("write", attempt::interrupted, deadline);
        EXPECT_EQ(fresh.write(buffer, 512), 0u);
        EXPECT_EQ(now(), deadline);
        EXPECT_TRUE(scripted_system::script.empty());
        EXPECT_EQ(std::count(scripted_system::calls.begin(), scripted_system::calls.end(),
                      "tick after " + std::to_string(phase == 0 ? tick_milliseconds : phase)),
            1);
    }
}

TEST_F(WriteLoop, TheLastTickOfALaterStallFallsOnItsEnd)
{
    then("write", attempt::done, now(), 512);
    EXPECT_EQ(write(), 512u);
    // The second call's write blocks 300 ms after the first; ticks come at
    // whole seconds from the set-up.
    const std::int64_t start = now() + 300;
    scripted_system::clock = start;
    std::int64_t woken = start + 700;
    const std::int64_t deadline = woken + stall_limit_milliseconds;
    for (; woken < deadline - tick_milliseconds; woken += tick_milliseconds)
        then("write", attempt::interrupted, woken);
    then("write", attempt::interrupted, deadline - tick_milliseconds);
    then("write", attempt::interrupted, deadline);
    scripted_system::calls.clear();
    EXPECT_EQ(write(), 0u);
    EXPECT_EQ(now(), deadline);
    EXPECT_EQ(std::count(scripted_system::calls.begin(), scripted_system::calls.end(), "tick after 1000"), 0);
}

TEST_F(WriteLoop, SignalsFromElsewhereNeitherShortenNorLengthenTheLimit)
{
    const std::int64_t start = now();
    for (std::int64_t woken = start + 10; woken < start + stall_limit_milliseconds; woken += 10)
        then("write", attempt::interrupted, woken);
    then("write", attempt::interrupted, start + stall_limit_milliseconds);
    EXPECT_EQ(write(), 0u);
    EXPECT_EQ(now(), start + stall_limit_milliseconds);
}

// A stop that holds the process past the limit ends the write when it goes
// on, even when the stop came before any tick of the call: the last SIGALRM
// before the call bounds when it began.
TEST_F(WriteLoop, AStopPastTheLimitEndsTheWriteWhenItGoesOn)
{
    then("write", attempt::done, now(), 512);
    EXPECT_EQ(write(), 512u);
    scripted_system::clock += 5000;
    out.note_alarm();
    scripted_system::clock += 200;
    const std::int64_t latest_beginning = now() - 200 + tick_milliseconds;
    then("write", attempt::interrupted, latest_beginning + stall_limit_milliseconds - 1);
    then("write", attempt::interrupted, latest_beginning + stall_limit_milliseconds + 9000);
    EXPECT_EQ(write(), 0u);
    EXPECT_TRUE(scripted_system::script.empty()) << "given up before the limit";
}

TEST_F(WriteLoop, RoomIsWaitedForNoLongerThanTheLimitLeaves)
{
    const std::int64_t start = now();
    then("write", attempt::would_block, start);
    then("wait 60000", attempt::interrupted, start + 1000);
    then("wait 59000", attempt::timed_out, start + stall_limit_milliseconds);
    EXPECT_EQ(write(), 0u);
}

// Without a tick (the timer refused), nothing would wake a blocking write:
// each write waits for room first, within the limit, a tick at a time, so
// that a stop that outlasts the limit is seen by the clock when it ends.
TEST_F(WriteLoop, WithoutATickEachWriteWaitsForRoomFirstATickAtATime)
{
    scripted_system::refused = {"tick after 1000"};
    const std::int64_t start = now();
    then("wait 1000", attempt::timed_out, start + 1000);
    then("wait 1000", attempt::done, start + 1500);
    then("write", attempt::done, start + 1500, 512);
    then("wait 1000", attempt::interrupted, start + 2000);
    then("wait 1000", attempt::timed_out, start + 1500 + stall_limit_milliseconds - 500);
    then("wait 500", attempt::timed_out, start + 1500 + stall_limit_milliseconds);
    EXPECT_EQ(write(), 512u);
    EXPECT_EQ(write(), 0u);
    EXPECT_TRUE(scripted_system::script.empty());
}

// RLIMIT_NOFILE 0 refuses ppoll of one descriptor: naps between tries, so
// that a late reader is served and nothing spins.
TEST_F(WriteLoop, AWaitThatIsRefusedBecomesANapBetweenTries)
{
    const std::int64_t start = now();
    then("write", attempt::would_block, start);
    then("wait 60000", attempt::failed, start);
    then("write", attempt::would_block, start + 10);
    then("wait 59990", attempt::failed, start + 10);
    then("write", attempt::done, start + 20, 512);
    EXPECT_EQ(write(), 512u);
    EXPECT_EQ(scripted_system::calls,
        after_set_up({"write", "clock", "wait 60000", "nap 10", "write", "clock", "wait 59990", "nap 10", "write"}));
}

TEST_F(WriteLoop, WithoutAClockTheRestIsDroppedAtTheFirstWait)
{
    then("write", attempt::would_block, now());
    scripted_system::clock_unreadable = true;
    EXPECT_EQ(write(), 0u);
}

TEST_F(WriteLoop, AWriteThatFailsForGoodIsNotRetried)
{
    then("write", attempt::failed, now());
    EXPECT_EQ(write(), 0u);
}

// Each refused set-up call, and what the program does instead: a failed
// write must never turn into a fatal signal, a blocked SIGALRM must never
// leave a timer that cannot wake anything, and a handler must never run on
// the program's own stack.
TEST_F(WriteLoop, EachRefusedSetUpCallHasAFallBack)
{
    const struct {
        std::set<std::string> refused;
        std::vector<std::string> set_up;
    } cases[] = {
        {{}, set_up_calls},
        {{"ignore SIGPIPE", "ignore SIGXFSZ", "ignore SIGHUP", "catch SIGALRM", "ignore SIGALRM"},
            {"clock", "sigaltstack", "ignore SIGPIPE", "block SIGPIPE", "ignore SIGXFSZ", "block SIGXFSZ",
                "ignore SIGHUP", "block SIGHUP", "catch SIGALRM", "ignore SIGALRM", "block SIGALRM"}},
        {{"sigaltstack"},
            {"clock", "sigaltstack", "ignore SIGPIPE", "ignore SIGXFSZ", "ignore SIGHUP", "ignore SIGALRM"}},
        {{"unblock SIGALRM"},
            {"clock", "sigaltstack", "ignore SIGPIPE", "ignore SIGXFSZ", "ignore SIGHUP", "catch SIGALRM",
                "unblock SIGALRM"}},
        {{"tick after 1000"}, set_up_calls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.refused));
        scripted_system::reset();
        scripted_system::refused = c.refused;
        writer fresh;
        const bool ticks = c.refused.empty();
        if (!ticks)
            then("wait 1000", attempt::done, now());
        then("write", attempt::done, now(), 512);
        EXPECT_EQ(fresh.write(buffer, 512), 512u);
        std::vector<std::string> expected = c.set_up;
        if (!ticks) {
            expected.push_back("clock");
            expected.push_back("wait 1000");
        }
        expected.push_back("write");
        EXPECT_EQ(scripted_system::calls, expected);
    }
}

}  // namespace
