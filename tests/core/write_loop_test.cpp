// The Unix write loop (unix_output.hpp) over a simulated system: a process
// with signal dispositions, a mask and a timer, a descriptor whose reader
// makes room at a given moment or never, signals from elsewhere, a stop, and
// a monotonic clock that moves only while a call waits. Each case is judged
// by what a caller gets: what the write returned, when it returned, that
// nothing killed the process or held it without bound, and the state the
// set-up leaves in force. The real binaries on real descriptors are in
// connection_test.cpp; this shows, to the millisecond, what a race there
// would only sometimes show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/unix_output.hpp"

namespace {

using platform::stall_limit_milliseconds;
using platform::unix_output::attempt;
using platform::unix_output::nap_milliseconds;
using platform::unix_output::signal;
using platform::unix_output::tick_milliseconds;

constexpr std::int64_t never = INT64_MAX;

enum class disposition { by_default, ignored, caught };

struct simulated_system;
using writer = platform::unix_output::writer<simulated_system>;

const char* name_of(signal s)
{
    switch (s) {
    case signal::broken_pipe: return "SIGPIPE";
    case signal::file_too_large: return "SIGXFSZ";
    case signal::hangup: return "SIGHUP";
    case signal::alarm: return "SIGALRM";
    }
    return "";
}

struct simulated_system {
    // The process.
    static inline std::map<signal, disposition> dispositions;
    static inline std::set<signal> blocked, pending;
    static inline bool own_stack = false;
    static inline std::int64_t next_tick = never, tick_interval = 0;
    // Set-up calls that fail: "sigaltstack", "ignore SIGHUP", "catch SIGALRM",
    // "block SIGPIPE", "unblock SIGALRM", "setitimer"; and "clock", "ppoll",
    // "nap", which fail whenever they are made.
    static inline std::set<std::string> refused;
    static inline writer* handler_tells = nullptr;
    // The world.
    static inline std::int64_t clock = 0;
    static inline bool non_blocking = false, fails_for_good = false;
    static inline std::size_t takes_at_most = 512;
    static inline std::int64_t room_at = 0;
    static inline std::vector<std::pair<std::int64_t, signal>> sent;  // by time
    static inline std::int64_t stopped_at = never, continued_at = never;
    // What became of the process.
    static inline std::optional<signal> killed_by;
    static inline bool held_without_bound = false;
    static inline long calls = 0;

    static void reset()
    {
        dispositions.clear();
        blocked.clear();
        pending.clear();
        own_stack = false;
        next_tick = never;
        tick_interval = 0;
        refused.clear();
        handler_tells = nullptr;
        clock = 1'000'000;
        non_blocking = fails_for_good = false;
        takes_at_most = 512;
        room_at = 0;
        sent.clear();
        stopped_at = continued_at = never;
        killed_by.reset();
        held_without_bound = false;
        calls = 0;
    }

    static bool set_up(const std::string& call)
    {
        ++calls;
        return !refused.contains(call);
    }

    static bool use_own_signal_stack() { return own_stack = set_up("sigaltstack"); }

    static bool ignore(signal s)
    {
        if (!set_up(std::string("ignore ") + name_of(s)))
            return false;
        dispositions[s] = disposition::ignored;
        pending.erase(s);
        return true;
    }

    static bool interrupt_with(signal s)
    {
        if (!own_stack)
            ADD_FAILURE() << name_of(s) << " caught with no stack of its own";
        if (!set_up(std::string("catch ") + name_of(s)))
            return false;
        dispositions[s] = disposition::caught;
        return true;
    }

    static bool block(signal s)
    {
        if (!set_up(std::string("block ") + name_of(s)))
            return false;
        blocked.insert(s);
        return true;
    }

    static bool unblock(signal s)
    {
        if (!set_up(std::string("unblock ") + name_of(s)))
            return false;
        blocked.erase(s);
        return true;
    }

    static bool tick_after(std::int64_t milliseconds)
    {
        if (milliseconds <= 0)
            ADD_FAILURE() << "a first tick after " << milliseconds << " ms disarms the timer";
        if (!set_up("setitimer"))
            return false;
        next_tick = clock + milliseconds;
        tick_interval = tick_milliseconds;
        return true;
    }

    static std::int64_t milliseconds_now()
    {
        ++calls;
        return refused.contains("clock") ? -1 : clock;
    }

    // Runs the handlers of the pending signals that the mask lets through;
    // whether one was caught, which interrupts a waiting call.
    static bool deliver()
    {
        bool interrupted = false;
        for (auto s = pending.begin(); s != pending.end();) {
            if (blocked.contains(*s)) {
                ++s;
                continue;
            }
            const disposition d = dispositions.contains(*s) ? dispositions[*s] : disposition::by_default;
            if (d == disposition::by_default && !killed_by)
                killed_by = *s;
            if (d == disposition::caught) {
                interrupted = true;
                if (*s == signal::hangup && handler_tells != nullptr)
                    handler_tells->hang_up();
            }
            s = pending.erase(s);
        }
        return interrupted;
    }

    // Sleeps in a call until there is room, a signal interrupts it, or (for
    // a wait) its time runs out. A stop is slept through; a wait's time
    // counts only while the process runs, as a restarted ppoll's does.
    static attempt sleep(std::int64_t longest)
    {
        std::int64_t until = longest == never ? never : clock + longest;
        for (;;) {
            if (killed_by)
                return attempt::failed;
            if (clock >= room_at)
                return attempt::done;
            if (deliver())
                return attempt::interrupted;
            if (killed_by)
                return attempt::failed;
            if (clock >= until)
                return attempt::timed_out;
            const std::int64_t next_sent = sent.empty() ? never : sent.front().first;
            const std::int64_t next = std::min({room_at, next_tick, next_sent, until, stopped_at});
            if (next == never) {
                held_without_bound = true;
                return attempt::failed;
            }
            clock = std::max(clock, next);
            if (clock >= stopped_at) {
                if (until != never)
                    until += continued_at - stopped_at;
                clock = continued_at;
                stopped_at = continued_at = never;
            }
            for (; next_tick <= clock; next_tick += tick_interval)
                pending.insert(signal::alarm);
            for (; !sent.empty() && sent.front().first <= clock; sent.erase(sent.begin()))
                pending.insert(sent.front().second);
        }
    }

    static platform::unix_output::write_result write_once(const char*, std::size_t count)
    {
        ++calls;
        deliver();
        if (fails_for_good || killed_by)
            return {attempt::failed, 0};
        if (clock < room_at && non_blocking)
            return {attempt::would_block, 0};
        const attempt slept = sleep(never);
        if (slept != attempt::done)
            return {slept, 0};
        return {attempt::done, std::min(count, takes_at_most)};
    }

    static attempt wait_until_writable(std::int64_t milliseconds)
    {
        ++calls;
        if (milliseconds < 0 || milliseconds > stall_limit_milliseconds)
            ADD_FAILURE() << "a wait of " << milliseconds << " ms";
        return refused.contains("ppoll") ? attempt::failed : sleep(milliseconds);
    }

    static bool nap(std::int64_t milliseconds)
    {
        ++calls;
        if (refused.contains("nap"))
            return false;
        clock += milliseconds;
        return true;
    }
};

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

constexpr std::int64_t limit = stall_limit_milliseconds;

// One write of a run that stalls, or not. It begins 300 ms after the first
// write of the run, which set things up and armed the timer, so that the
// ticks do not fall on whole seconds of the call; unless it is the first.
struct stall_case {
    const char* name;
    std::set<std::string> refused = {};
    bool non_blocking = false;
    std::int64_t room_after = never;  // from the call's start
    std::vector<std::pair<std::int64_t, signal>> sent = {};
    std::pair<std::int64_t, std::int64_t> stopped = {never, never};
    bool first_of_the_run = false;
    // What a caller gets: the write returns 512 or 0, this many ms after it
    // began, or up to `late` ms after that.
    std::size_t returned = 0;
    std::int64_t ended_after = limit;
    std::int64_t late = 0;
};

std::vector<std::pair<std::int64_t, signal>> every(std::int64_t interval, signal s)
{
    std::vector<std::pair<std::int64_t, signal>> storm;
    for (std::int64_t at = interval; at < 2 * limit; at += interval)
        storm.emplace_back(at, s);
    return storm;
}

const std::set<std::string> no_timer = {"setitimer"};
const std::set<std::string> no_signal_stack = {"sigaltstack"};

const stall_case stall_cases[] = {
    {.name = "room at once", .room_after = 0, .returned = 512, .ended_after = 0},
    {.name = "blocking, read late", .room_after = 1500, .returned = 512, .ended_after = 1500},
    {.name = "blocking, never read", .room_after = never},
    {.name = "blocking, never read, the first write", .first_of_the_run = true},
    {.name = "non-blocking, read late", .non_blocking = true, .room_after = 1500, .returned = 512,
        .ended_after = 1500},
    {.name = "non-blocking, never read", .non_blocking = true},
    {.name = "SIGALRM from elsewhere every 10 ms", .sent = every(10, signal::alarm)},
    {.name = "SIGALRM storm, read late", .room_after = 2000, .sent = every(10, signal::alarm), .returned = 512,
        .ended_after = 2000},
    {.name = "stopped past the limit", .stopped = {500, limit + 9000}, .ended_after = limit + 9000},
    {.name = "stopped within the limit", .stopped = {500, 5000}},
    {.name = "no timer, read late", .refused = no_timer, .room_after = 1500, .returned = 512, .ended_after = 1500},
    {.name = "no timer, never read", .refused = no_timer},
    // A ppoll that the stop cut short goes on after it with the time it had
    // left: at most a tick, since no wait is longer.
    {.name = "no timer, stopped past the limit", .refused = no_timer, .stopped = {500, limit + 9000},
        .ended_after = limit + 9000, .late = tick_milliseconds},
    {.name = "no signal stack, never read", .refused = no_signal_stack},
    {.name = "no signal stack, SIGALRM storm", .refused = no_signal_stack, .sent = every(10, signal::alarm)},
    {.name = "ppoll refused, non-blocking, read late", .refused = {"ppoll"}, .non_blocking = true,
        .room_after = 1500, .returned = 512, .ended_after = 1500, .late = nap_milliseconds},
    {.name = "ppoll refused, non-blocking, never read", .refused = {"ppoll"}, .non_blocking = true,
        .late = nap_milliseconds},
    {.name = "ppoll refused, no timer, blocking, read late", .refused = {"ppoll", "setitimer"},
        .room_after = 1500, .returned = 512, .ended_after = 1500},
    // No bound can be had: the bytes still go, as a plain program's would.
    {.name = "no timer and no wait at all, read late", .refused = {"ppoll", "nap", "setitimer"},
        .room_after = 1500, .returned = 512, .ended_after = 1500},
    {.name = "no wait at all, non-blocking, full", .refused = {"ppoll", "nap"}, .non_blocking = true,
        .ended_after = 0},
    {.name = "no clock, read late", .refused = {"clock"}, .room_after = 1500, .returned = 512,
        .ended_after = 1500},
    {.name = "no clock and no timer, read late", .refused = {"clock", "setitimer"}, .room_after = 1500,
        .returned = 512, .ended_after = 1500},
    {.name = "no clock, non-blocking, read late", .refused = {"clock"}, .non_blocking = true,
        .room_after = 1500, .returned = 512, .ended_after = 1500},
    // A hangup ends the output at once.
    {.name = "SIGHUP while it waits", .sent = {{2000, signal::hangup}}, .ended_after = 2000},
    {.name = "SIGHUP while it waits, no timer", .refused = no_timer, .sent = {{2000, signal::hangup}},
        .ended_after = 2000},
    {.name = "SIGHUP while it waits, non-blocking", .non_blocking = true, .sent = {{2000, signal::hangup}},
        .ended_after = 2000},
    {.name = "SIGHUP that cannot be caught is ignored", .refused = {"catch SIGHUP"}, .room_after = 4000,
        .sent = {{2000, signal::hangup}}, .returned = 512, .ended_after = 4000},
};

void PrintTo(const stall_case& c, std::ostream* os) { *os << c.name; }

class WriteLoop : public ::testing::TestWithParam<stall_case> {
protected:
    void SetUp() override
    {
        simulated_system::reset();
        simulated_system::handler_tells = &out;
    }

    writer out;
    char buffer[512] = {};
};

// Each case after the first write: the deadline is the limit after the
// call began, neither a tick sooner nor a tick later, whatever else comes.
TEST_P(WriteLoop, AWriteEndsWhenTheSystemTakesItsBytesOrAtTheDeadline)
{
    const stall_case& c = GetParam();
    simulated_system::refused = c.refused;
    if (!c.first_of_the_run) {
        EXPECT_EQ(out.write(buffer, 512), 512u);
        simulated_system::clock += 300;
    }
    const std::int64_t began = simulated_system::clock;
    simulated_system::non_blocking = c.non_blocking;
    simulated_system::room_at = c.room_after == never ? never : began + c.room_after;
    for (const auto& [after, s] : c.sent)
        simulated_system::sent.emplace_back(began + after, s);
    if (c.stopped.first != never)
        simulated_system::stopped_at = began + c.stopped.first, simulated_system::continued_at = began + c.stopped.second;
    simulated_system::calls = 0;

    EXPECT_EQ(out.write(buffer, 512), c.returned);
    const std::int64_t ended = simulated_system::clock - began;
    EXPECT_GE(ended, c.ended_after);
    EXPECT_LE(ended, c.ended_after + c.late);
    EXPECT_FALSE(simulated_system::killed_by) << "killed by " << name_of(*simulated_system::killed_by);
    EXPECT_FALSE(simulated_system::held_without_bound);
    // A cost guard: waiting costs calls only at the pace of what wakes it
    // (a tick, a nap, a signal from elsewhere), never a spin.
    EXPECT_LE(simulated_system::calls, 20 + 10 * ended / nap_milliseconds) << "it spun";
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteLoop, ::testing::ValuesIn(stall_cases),
    [](const ::testing::TestParamInfo<stall_case>& info) {
        std::string name = info.param.name;
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST(WriteLoopResults, APartialWriteReturnsWhatWasTakenAndAFailedOneIsNotRetried)
{
    simulated_system::reset();
    writer out;
    char buffer[512] = {};
    simulated_system::takes_at_most = 100;
    EXPECT_EQ(out.write(buffer, 512), 100u);
    simulated_system::fails_for_good = true;
    simulated_system::calls = 0;
    EXPECT_EQ(out.write(buffer, 512), 0u);
    EXPECT_LE(simulated_system::calls, 3) << "a write that failed for good was tried again";
}

TEST(WriteLoopResults, AfterAHangupNothingMoreIsWrittenThoughThereIsRoom)
{
    simulated_system::reset();
    writer out;
    simulated_system::handler_tells = &out;
    char buffer[512] = {};
    simulated_system::room_at = never;
    simulated_system::sent = {{simulated_system::clock + 100, signal::hangup}};
    EXPECT_EQ(out.write(buffer, 512), 0u);
    simulated_system::room_at = 0;
    EXPECT_EQ(out.write(buffer, 512), 0u);
}

// What the set-up leaves in force, whatever the parent left and whatever is
// refused: no signal of the run can kill it, a hangup ends the output where
// its handler can be set, and the timer ticks where it can.
TEST(WriteLoopSetUp, LeavesNoSignalOfTheRunThatCanKillIt)
{
    enum class expect { caught, kept_out };
    const struct {
        const char* name;
        std::set<std::string> refused;
        std::set<signal> parent_blocked;
        std::map<signal, disposition> parent_dispositions;
        expect hangup, alarm;
        bool ticks;
    } cases[] = {
        {"nothing refused", {}, {}, {}, expect::caught, expect::caught, true},
        {"the parent blocked and ignored them", {}, {signal::hangup, signal::alarm, signal::broken_pipe},
            {{signal::hangup, disposition::ignored}, {signal::alarm, disposition::ignored}}, expect::caught,
            expect::caught, true},
        {"no signal stack", {"sigaltstack"}, {}, {}, expect::kept_out, expect::kept_out, false},
        {"no ignoring, so blocked", {"ignore SIGPIPE", "ignore SIGXFSZ", "ignore SIGHUP", "ignore SIGALRM", "catch SIGHUP",
                                      "catch SIGALRM"},
            {}, {}, expect::kept_out, expect::kept_out, false},
        {"SIGHUP not unblocked", {"unblock SIGHUP"}, {signal::hangup}, {}, expect::kept_out, expect::caught, true},
        {"SIGALRM not unblocked", {"unblock SIGALRM"}, {signal::alarm}, {}, expect::caught, expect::kept_out, false},
        {"no timer", {"setitimer"}, {}, {}, expect::caught, expect::caught, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simulated_system::reset();
        simulated_system::refused = c.refused;
        simulated_system::blocked = c.parent_blocked;
        simulated_system::dispositions = c.parent_dispositions;
        writer out;
        char buffer[512] = {};
        EXPECT_EQ(out.write(buffer, 512), 512u);
        const auto kept_out = [](signal s) {
            return simulated_system::blocked.contains(s) || simulated_system::dispositions[s] == disposition::ignored;
        };
        const auto caught = [](signal s) {
            return !simulated_system::blocked.contains(s) && simulated_system::dispositions[s] == disposition::caught;
        };
        for (const signal s : {signal::broken_pipe, signal::file_too_large})
            EXPECT_TRUE(kept_out(s)) << name_of(s);
        EXPECT_TRUE(c.hangup == expect::caught ? caught(signal::hangup) : kept_out(signal::hangup));
        EXPECT_TRUE(c.alarm == expect::caught ? caught(signal::alarm) : kept_out(signal::alarm));
        EXPECT_EQ(simulated_system::next_tick != never, c.ticks);
    }
}

}  // namespace
