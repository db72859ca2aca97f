// The Unix write loop (unix_output.hpp) over a simulated system: a process
// with signal dispositions, a mask and the kernel's interval timer, a
// descriptor whose reader makes room at a given moment or never, signals from
// elsewhere, a stop, and a monotonic clock in microseconds that moves only
// while a call waits or a handler runs. Each case is judged by what a caller
// gets: what the writes returned, when they returned, that nothing killed
// the process or held it without bound, and the state the set-up leaves in
// force. The real binaries on real descriptors are in tests/linux; this
// shows, to the millisecond, what a race there would only sometimes show,
// and lands a signal at every boundary of every call, which no real run can.
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <cctype>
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
using platform::unix_output::action_found;
using platform::unix_output::attempt;
using platform::unix_output::nap_milliseconds;
using platform::unix_output::signal;
using platform::unix_output::signal_set;
using platform::unix_output::write_result;

constexpr std::int64_t never = INT64_MAX;
constexpr std::int64_t limit = stall_limit_milliseconds;
// The tick as promised, whatever the code's constant says: a stalled write
// ends within a tenth of a second after its deadline, two tenths where a
// tick lands just before a write begins.
constexpr std::int64_t tick = 100;

// A caught signal's handler, with the kernel's entry and return, takes this
// long: a timer whose interval is shorter runs it back to back.
constexpr std::int64_t handler_microseconds = 6;
// Past this many calls without the clock moving the loop spins, and past
// this many handlers run back to back the program never runs again: the
// simulation then says so and makes every call fail, so that the test ends.
constexpr int spin_calls = 1000;
constexpr int storm_handlers = 1000;

enum class disposition { by_default, ignored, caught };
enum class boundary { before_entry, at_entry, at_return };
// What lands at a boundary: a hangup, the timer's next tick (the process
// kept off the processor until it expires), a SIGALRM from elsewhere, or a
// SIGPIPE from elsewhere, which the run keeps out.
enum class landing_kind { none, hangup, next_tick, stray_alarm, stray_pipe };

struct simulated_system;
using write_loop = platform::unix_output::write_loop<simulated_system>;

std::string name_of(int number)
{
    switch (number) {
    case SIGPIPE: return "SIGPIPE";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGHUP: return "SIGHUP";
    case SIGALRM: return "SIGALRM";
    }
    return "signal " + std::to_string(number);
}

const char* name_of(boundary b)
{
    switch (b) {
    case boundary::before_entry: return "before the entry of";
    case boundary::at_entry: return "pending at the entry of";
    case boundary::at_return: return "at the return of";
    }
    return "";
}

const char* name_of(landing_kind k)
{
    switch (k) {
    case landing_kind::none: return "nothing";
    case landing_kind::hangup: return "SIGHUP";
    case landing_kind::next_tick: return "the next tick";
    case landing_kind::stray_alarm: return "a SIGALRM from elsewhere";
    case landing_kind::stray_pipe: return "a SIGPIPE from elsewhere";
    }
    return "";
}

// Where a landing falls: at the boundary with this index among the calls of
// the judged writes, or else at the first boundary `where` of `call` at or
// after `not_before` ms from the judged write's start.
struct landing {
    landing_kind kind = landing_kind::none;
    long index = -1;
    const char* call = nullptr;
    boundary where = boundary::before_entry;
    std::int64_t not_before = 0;
};

struct simulated_system {
    struct action {
        disposition taken = disposition::by_default;
        platform::unix_output::handler handler = nullptr;
        bool on_signal_stack = false;
    };

    // The process.
    static inline std::map<int, action> actions;
    static inline std::set<int> blocked, pending;
    static inline bool signal_stack = false, small_stack = false;
    // ITIMER_REAL as the kernel keeps it: armed to expire at `timer_at`, or,
    // once expired, re-armed from `timer_base` only when its signal is taken
    // (an ignored or blocked one stops it), or stopped.
    static inline std::int64_t timer_at = never, timer_base = 0, timer_interval = 0;
    static inline bool timer_waits = false;
    // Calls refused: "sigaltstack", "rt_sigaction" (or "rt_sigaction SIGHUP"
    // for one signal), "rt_sigprocmask" (or "rt_sigprocmask SIG_UNBLOCK"),
    // "setitimer", "clock_gettime", "ppoll", "nap".
    static inline std::set<std::string> refused;
    // The world, in microseconds.
    static inline std::int64_t now = 0, horizon = never;
    static inline bool non_blocking = false, closed = false, fails_for_good = false;
    static inline std::size_t room_bytes = 0, taken = 0;
    static inline std::int64_t room_at = 0;
    static inline std::vector<std::pair<std::int64_t, int>> sent;  // by time
    static inline std::int64_t stopped_at = never, continued_at = never;
    static inline landing lands;
    static inline std::int64_t judged_since = 0;  // the judged write's start
    static inline bool counting = false;
    static inline long boundaries = 0;
    // What became of the process and of the landing.
    static inline std::optional<std::string> killed_by, landed_where;
    static inline std::string landed_in;
    static inline std::int64_t landed_at = 0;
    static inline std::size_t taken_at_landing = 0;
    static inline bool held_without_bound = false, lost = false;
    static inline long writes = 0, waits = 0, naps = 0, calls = 0;
    static inline std::int64_t still_at = -1;
    static inline int still_calls = 0;

    static void reset()
    {
        actions.clear();
        blocked.clear();
        pending.clear();
        signal_stack = small_stack = false;
        timer_at = never;
        timer_base = timer_interval = 0;
        timer_waits = false;
        refused.clear();
        now = 1'000'000'000;
        horizon = now + 20 * limit * 1000;
        non_blocking = closed = fails_for_good = false;
        room_bytes = taken = 0;
        room_at = 0;
        sent.clear();
        stopped_at = continued_at = never;
        lands = {};
        counting = false;
        boundaries = 0;
        killed_by.reset();
        landed_where.reset();
        landed_in.clear();
        landed_at = 0;
        taken_at_landing = 0;
        held_without_bound = lost = false;
        writes = waits = naps = calls = 0;
        still_at = -1;
        still_calls = 0;
    }

    static bool refuses(const std::string& call, const std::string& detail = "")
    {
        return refused.contains(call) || refused.contains(call + " " + detail);
    }

    // The program has lost control: killed, held, storming or spinning.
    // Every call fails from then on, so that the loop ends and is judged.
    static void lose_control() { lost = true; }

    static void kill(const std::string& by)
    {
        if (!killed_by)
            killed_by = by;
        lose_control();
    }

    static bool caught(int s) { return actions[s].taken == disposition::caught; }
    static bool can_kill(int s) { return !blocked.contains(s) && actions[s].taken == disposition::by_default; }

    // A signal sent to the process: one that is ignored and let through is
    // discarded; the rest wait, one of a kind, for the mask to let them in.
    static void generate(int s)
    {
        if (blocked.contains(s) || actions[s].taken != disposition::ignored)
            pending.insert(s);
    }

    // The timer's expiries and the signals from elsewhere, up to now.
    static void events()
    {
        if (timer_at <= now) {
            timer_base = timer_at;
            timer_waits = timer_interval > 0;
            timer_at = never;
            generate(SIGALRM);
        }
        for (; !sent.empty() && sent.front().first <= now; sent.erase(sent.begin()))
            generate(sent.front().second);
    }

    static void pass(std::int64_t microseconds)
    {
        now += microseconds;
        events();
    }

    static void take(int s)
    {
        pending.erase(s);
        if (s == SIGALRM && timer_waits) {
            timer_at = timer_base + timer_interval * ((now - timer_base) / timer_interval + 1);
            timer_waits = false;
        }
    }

    static bool deliverable(int s) { return !blocked.contains(s) && actions[s].taken != disposition::ignored; }

    static bool interrupting()
    {
        return std::any_of(pending.begin(), pending.end(), [](int s) { return deliverable(s); });
    }

    // Takes every pending signal that the mask lets in, as the kernel does
    // on each return to the program: a caught one runs its handler, whose
    // run lets the timer expire again; one left to its default kills.
    static void deliver()
    {
        for (int handlers = 0;;) {
            const auto s = std::find_if(pending.begin(), pending.end(), [](int s) { return !blocked.contains(s); });
            if (s == pending.end() || lost)
                return;
            const int number = *s;
            take(number);
            const action a = actions[number];
            if (a.taken == disposition::ignored)
                continue;
            if (a.taken == disposition::by_default)
                return kill(name_of(number));
            if (small_stack && !(a.on_signal_stack && signal_stack))
                return kill("SIGSEGV, its handler's frame past a small stack limit");
            a.handler(number);
            pass(handler_microseconds);
            if (++handlers == storm_handlers) {
                ADD_FAILURE() << name_of(number) << "'s handler ran " << handlers
                              << " times back to back: the program never ran again";
                return lose_control();
            }
        }
    }

    static void land()
    {
        switch (lands.kind) {
        case landing_kind::none: return;
        case landing_kind::hangup: generate(SIGHUP); break;
        case landing_kind::stray_alarm: generate(SIGALRM); break;
        case landing_kind::stray_pipe: generate(SIGPIPE); break;
        case landing_kind::next_tick:
            if (timer_at != never) {
                now = timer_at;
                events();
            }
            break;
        }
        landed_at = now;
        taken_at_landing = taken;
    }

    static void at_boundary(const char* call, boundary where)
    {
        const std::int64_t began = judged_since;
        if (!counting || lost)
            return;
        // A write that a hangup found under way may still take what room
        // there is: only the writes that begin after it must take nothing.
        if (where == boundary::at_return && landed_in == call) {
            taken_at_landing = taken;
            landed_in.clear();
        }
        const long index = boundaries++;
        const bool here = lands.index >= 0
            ? lands.index == index
            : lands.call != nullptr && std::string(lands.call) == call && lands.where == where
                && now >= began + lands.not_before * 1000;
        if (lands.kind == landing_kind::none || !here || landed_where)
            return;
        land();
        if (where == boundary::at_entry)
            landed_in = call;
        landed_where = std::string(name_of(lands.kind)) + " " + name_of(where) + " call " + std::to_string(index / 3)
            + " (" + call + ") at " + std::to_string((now - began) / 1000) + " ms";
    }

    // One system call of the loop's, with its three boundaries: a signal
    // taken just before it, one pending as it begins, and one taken as it
    // returns.
    template <typename Body>
    static auto call(const char* name, Body body)
    {
        ++calls;
        if (now != still_at) {
            still_at = now;
            still_calls = 0;
        }
        if (++still_calls == spin_calls) {
            ADD_FAILURE() << "spun: " << spin_calls << " calls without time passing, the last " << name;
            lose_control();
        }
        at_boundary(name, boundary::before_entry);
        deliver();
        at_boundary(name, boundary::at_entry);
        const auto result = body();
        at_boundary(name, boundary::at_return);
        deliver();
        return result;
    }

    enum class until_ready { room, room_or_closed, nothing };

    // Sleeps in a call until it is ready, a signal interrupts it, or its
    // time runs out. A stop is slept through; a wait's time counts only while
    // the process runs, as a restarted ppoll's does.
    static attempt sleep(std::int64_t longest, until_ready ready)
    {
        std::int64_t until = longest == never ? never : now + longest;
        for (;;) {
            if (lost)
                return attempt::failed;
            if ((ready != until_ready::nothing && now >= room_at) || (ready == until_ready::room_or_closed && closed))
                return attempt::done;
            if (interrupting())
                return attempt::interrupted;
            if (now >= until)
                return attempt::timed_out;
            if (now >= horizon) {
                held_without_bound = true;
                lose_control();
                return attempt::failed;
            }
            const std::int64_t next_sent = sent.empty() ? never : sent.front().first;
            const std::int64_t next_room = ready == until_ready::nothing ? never : room_at;
            now = std::max(now, std::min({next_room, timer_at, next_sent, until, stopped_at, horizon}));
            if (now >= stopped_at) {
                if (until != never)
                    until += continued_at - stopped_at;
                now = continued_at;
                stopped_at = continued_at = never;
            }
            events();
        }
    }

    // The interface unix_output.hpp asks of a platform.
    static bool use_signal_stack(char*, std::size_t)
    {
        return call("sigaltstack", [] { return !refuses("sigaltstack") && (signal_stack = true); });
    }

    static bool set_action(signal s, action a)
    {
        const int number = static_cast<int>(s);
        return call("rt_sigaction", [&] {
            if (lost || refuses("rt_sigaction", name_of(number)))
                return false;
            actions[number] = a;
            // Ignoring a signal discards it even where it is blocked.
            if (a.taken == disposition::ignored)
                pending.erase(number);
            return true;
        });
    }

    static action_found action_of(signal s)
    {
        const int number = static_cast<int>(s);
        return call("rt_sigaction", [&] {
            if (lost || refuses("rt_sigaction", name_of(number)))
                return action_found::unreadable;
            return actions[number].taken == disposition::ignored ? action_found::ignored : action_found::not_ignored;
        });
    }

    static bool ignore(signal s) { return set_action(s, {disposition::ignored}); }

    static bool interrupt_with(signal s, platform::unix_output::handler handler, bool on_signal_stack)
    {
        return set_action(s, {disposition::caught, handler, on_signal_stack});
    }

    static bool change_mask(signal_set signals, bool block)
    {
        return call("rt_sigprocmask", [&] {
            if (lost || refuses("rt_sigprocmask", block ? "SIG_BLOCK" : "SIG_UNBLOCK"))
                return false;
            for (const signal s : platform::unix_output::signals_of_the_run) {
                if (!signals.contains(s))
                    continue;
                if (block)
                    blocked.insert(static_cast<int>(s));
                else
                    blocked.erase(static_cast<int>(s));
            }
            return true;
        });
    }

    static bool block(signal_set signals) { return change_mask(signals, true); }
    static bool unblock(signal_set signals) { return change_mask(signals, false); }

    static bool set_timer(std::int64_t first, std::int64_t interval)
    {
        if (first < 0 || first > limit || interval < 0 || interval > limit)
            ADD_FAILURE() << "a timer of " << first << " ms, then every " << interval << " ms";
        return call("setitimer", [&] {
            if (lost || refuses("setitimer"))
                return false;
            timer_at = first == 0 ? never : now + first * 1000;
            timer_interval = first == 0 ? 0 : interval * 1000;
            timer_waits = false;
            return true;
        });
    }

    static std::int64_t milliseconds_now()
    {
        return call("clock_gettime", [] { return refuses("clock_gettime") ? std::int64_t{-1} : now / 1000; });
    }

    static std::size_t took(std::size_t bytes)
    {
        taken += bytes;
        return bytes;
    }

    // A write takes up to 512 bytes once the reader has made room, and at
    // once what room there is before that; a blocking write that took some
    // and waits for more returns what it took when a signal interrupts it.
    static write_result write_once(const char*, std::size_t count)
    {
        return call("write", [&]() -> write_result {
            ++writes;
            if (lost || closed || fails_for_good)
                return {attempt::failed, 0};
            if (now >= room_at)
                return {attempt::done, took(std::min<std::size_t>(count, 512))};
            const std::size_t first = std::min(count, room_bytes);
            room_bytes -= took(first);
            if (first == count || (first > 0 && non_blocking))
                return {attempt::done, first};
            if (non_blocking)
                return {attempt::would_block, 0};
            const attempt slept = sleep(never, until_ready::room);
            if (slept == attempt::done)
                return {attempt::done, first + took(std::min<std::size_t>(count - first, 512))};
            return first > 0 ? write_result{attempt::done, first} : write_result{slept, 0};
        });
    }

    // ppoll reports room only once the reader has made it (a pipe's page
    // free), and a closed descriptor at once.
    static attempt wait_until_writable(std::int64_t milliseconds)
    {
        if (milliseconds < 0 || milliseconds > limit)
            ADD_FAILURE() << "a wait of " << milliseconds << " ms";
        return call("ppoll", [&] {
            ++waits;
            return lost || refuses("ppoll") ? attempt::failed : sleep(milliseconds * 1000, until_ready::room_or_closed);
        });
    }

    static bool nap(std::int64_t milliseconds)
    {
        if (milliseconds < 0 || milliseconds > limit)
            ADD_FAILURE() << "a nap of " << milliseconds << " ms";
        return call("nap", [&] {
            ++naps;
            return !lost && !refuses("nap") && sleep(milliseconds * 1000, until_ready::nothing) != attempt::failed;
        });
    }

    static void close_output() { closed = true; }
};

using sim = simulated_system;

std::string test_name(std::string name)
{
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

template <typename Case>
std::string name_of_case(const ::testing::TestParamInfo<Case>& info)
{
    return test_name(info.param.name);
}

// What each result of write(2) and poll(2) comes to, in both platforms.
struct outcome_case {
    const char* name;
    long result;
    int error;
    attempt write_outcome;
    std::size_t taken;
    attempt wait_outcome;
};

void PrintTo(const outcome_case& c, std::ostream* os) { *os << c.name; }

const outcome_case outcome_cases[] = {
    {"took 512", 512, 0, attempt::done, 512, attempt::done},
    {"took part of the block", 100, 0, attempt::done, 100, attempt::done},
    {"nothing, no error", 0, 0, attempt::failed, 0, attempt::timed_out},
    {"EINTR", -1, EINTR, attempt::interrupted, 0, attempt::interrupted},
    {"EAGAIN", -1, EAGAIN, attempt::would_block, 0, attempt::failed},
    {"EWOULDBLOCK", -1, EWOULDBLOCK, attempt::would_block, 0, attempt::failed},
    {"EPIPE", -1, EPIPE, attempt::failed, 0, attempt::failed},
    {"EIO", -1, EIO, attempt::failed, 0, attempt::failed},
    {"EFBIG", -1, EFBIG, attempt::failed, 0, attempt::failed},
    {"EBADF", -1, EBADF, attempt::failed, 0, attempt::failed},
    {"EINVAL", -1, EINVAL, attempt::failed, 0, attempt::failed},
};

class SystemCallOutcomes : public ::testing::TestWithParam<outcome_case> {};

TEST_P(SystemCallOutcomes, EachResultOfAWriteOrAWaitComesToItsAttempt)
{
    const outcome_case& c = GetParam();
    const write_result w = platform::unix_output::outcome_of_write(c.result, c.error);
    EXPECT_EQ(w.outcome, c.write_outcome);
    EXPECT_EQ(w.taken, c.taken);
    EXPECT_EQ(platform::unix_output::outcome_of_wait(c.result, c.error), c.wait_outcome);
}

INSTANTIATE_TEST_SUITE_P(Results, SystemCallOutcomes, ::testing::ValuesIn(outcome_cases), name_of_case<outcome_case>);

// What the parent leaves before the exec: a mask, ignored signals, signals
// sent to it (still pending where they are blocked), and ITIMER_REAL, its
// first expiry from the start (negative: under way since before the exec)
// and its interval, in microseconds.
struct parent_state {
    std::set<int> blocked = {}, ignored = {}, sent = {};
    std::int64_t timer_first = never, timer_interval = 0;
};

// One stalled write of a run, or not, and the writes of its rest that the
// core makes after a partial one. It begins `gap` ms after the first write
// of the run, which set things up and armed the timer, so that the ticks do
// not fall on whole tenths of the call; unless it is the first.
struct stall_case {
    const char* name;
    std::set<std::string> refused = {};
    parent_state parent = {};
    bool small_stack = false;
    bool non_blocking = false;
    std::size_t room_bytes = 0;       // room at the call's start
    std::int64_t room_after = never;  // the reader reads, from the call's start
    std::vector<std::pair<std::int64_t, int>> sent = {};
    std::pair<std::int64_t, std::int64_t> stopped = {never, never};
    landing lands = {};
    bool first_of_the_run = false;
    // What a caller gets: this many of the 512 bytes taken, the last write
    // ending this many ms after the first began, or up to `late` ms after
    // that; or held without bound, the limit of a sandbox without a timer.
    std::size_t taken = 0;
    std::int64_t ended_after = limit;
    std::int64_t late = 0;
    bool held = false;
};

void PrintTo(const stall_case& c, std::ostream* os) { *os << c.name; }

constexpr std::int64_t gap = 330;
constexpr std::int64_t first_tick = tick - gap % tick;  // after a later write's start

std::vector<std::pair<std::int64_t, int>> every(std::int64_t interval, int s)
{
    std::vector<std::pair<std::int64_t, int>> storm;
    for (std::int64_t at = interval; at < 2 * limit; at += interval)
        storm.emplace_back(at, s);
    return storm;
}

// A parent's timer that fires every microsecond from 100 ms on, and one
// under way since before the exec with SIGALRM blocked, its signal pending.
const parent_state storming = {.timer_first = 100'000, .timer_interval = 1};
const parent_state storming_since_before = {.blocked = {SIGALRM}, .timer_first = -1000, .timer_interval = 1};
const parent_state one_shot = {.timer_first = 1'500'000};

const std::set<std::string> no_timer = {"setitimer"};

struct run_result {
    std::vector<std::size_t> returns;
    std::size_t taken = 0;
    std::int64_t ended_after = 0;  // ms by the program's clock
    std::int64_t ended_at = 0;     // the simulated microsecond
};

// Runs the case as the core would: the first write of the run, then the
// judged one and, after a partial one, the writes of the rest; and, when
// asked, one more write once the reader has made room.
run_result run(const stall_case& c, bool then_with_room = false)
{
    sim::reset();
    sim::refused = c.refused;
    sim::blocked = c.parent.blocked;
    for (const int s : c.parent.ignored)
        sim::actions[s].taken = disposition::ignored;
    for (const int s : c.parent.sent)
        sim::generate(s);
    if (c.parent.timer_first != never) {
        sim::timer_at = sim::now + c.parent.timer_first;
        sim::timer_interval = c.parent.timer_interval;
    }
    sim::small_stack = c.small_stack;
    sim::events();
    write_loop out;
    char buffer[512] = {};
    if (!c.first_of_the_run) {
        EXPECT_EQ(out.write(buffer, 512), 512u) << "the first write of the run";
        sim::pass(gap * 1000);
    }
    const std::int64_t began = sim::judged_since = sim::now;
    sim::non_blocking = c.non_blocking;
    sim::room_bytes = c.room_bytes;
    sim::room_at = c.room_after == never ? never : began + c.room_after * 1000;
    for (const auto& [after, s] : c.sent)
        sim::sent.emplace_back(began + after * 1000, s);
    if (c.stopped.first != never)
        sim::stopped_at = began + c.stopped.first * 1000, sim::continued_at = began + c.stopped.second * 1000;
    sim::lands = c.lands;
    sim::counting = true;
    sim::taken = sim::writes = sim::waits = sim::naps = sim::calls = 0;

    run_result r;
    while (r.taken < 512) {
        const std::size_t n = out.write(buffer + r.taken, 512 - r.taken);
        r.returns.push_back(n);
        r.taken += n;
        if (n == 0)
            break;
    }
    r.ended_after = sim::now / 1000 - began / 1000;
    r.ended_at = sim::now;
    sim::counting = false;
    if (then_with_room) {
        sim::room_at = sim::now;
        out.write(buffer, 512);
    }
    return r;
}

std::string returns_of(const run_result& r)
{
    std::string s;
    for (const std::size_t n : r.returns)
        s += (s.empty() ? "" : ", ") + std::to_string(n);
    return "the writes returned " + s;
}

const stall_case stall_cases[] = {
    {.name = "room at once", .room_after = 0, .taken = 512, .ended_after = 0},
    {.name = "blocking, read late", .room_after = 1500, .taken = 512, .ended_after = 1500},
    {.name = "blocking, never read", .late = tick},
    {.name = "blocking, never read, the first write", .first_of_the_run = true, .late = tick},
    {.name = "non-blocking, read late", .non_blocking = true, .room_after = 1500, .taken = 512,
        .ended_after = 1500},
    // Each wait is at most what is left of the limit: the deadline exactly.
    {.name = "non-blocking, never read", .non_blocking = true},
    {.name = "SIGALRM from elsewhere every 10 ms", .sent = every(10, SIGALRM), .late = tick},
    {.name = "SIGALRM storm, read late", .room_after = 2000, .sent = every(10, SIGALRM), .taken = 512,
        .ended_after = 2000},
    // A tick that fell while the process was stopped is taken as it goes on.
    {.name = "stopped past the limit", .stopped = {500, limit + 9000}, .ended_after = limit + 9000},
    {.name = "stopped within the limit", .stopped = {500, limit - 500}, .late = tick},
    {.name = "no timer, read late", .refused = no_timer, .room_after = 1500, .taken = 512, .ended_after = 1500},
    // Nothing can wake a blocking write: it is held as the system holds it,
    // but a SIGHUP still ends it.
    {.name = "no timer, blocking, never read", .refused = no_timer, .held = true},
    {.name = "no timer, blocking, SIGHUP", .refused = no_timer, .sent = {{2000, SIGHUP}}, .ended_after = 2000},
    {.name = "no timer, non-blocking, never read", .refused = no_timer, .non_blocking = true},
    // A ppoll that the stop cut short goes on after it with the time it had
    // left: at most a tick, since no wait is longer.
    {.name = "no timer, non-blocking, stopped past the limit", .refused = no_timer, .non_blocking = true,
        .stopped = {500, limit + 9000}, .ended_after = limit + 9000, .late = tick},
    // A pipe of one page with 3,584 bytes in it: poll sees no room, but the
    // kernel takes a 512-byte write into the page's free end.
    {.name = "no timer, poll sees no room that a write has", .refused = no_timer, .room_bytes = 512, .taken = 512,
        .ended_after = 0},
    {.name = "no signal stack, never read", .refused = {"sigaltstack"}, .late = tick},
    {.name = "no signal stack, SIGHUP", .refused = {"sigaltstack"}, .sent = {{500, SIGHUP}}, .ended_after = 500},
    {.name = "a small stack limit, never read", .small_stack = true, .late = tick},
    {.name = "a small stack limit, SIGHUP", .small_stack = true, .sent = {{500, SIGHUP}}, .ended_after = 500},
    {.name = "no signal mask, never read", .refused = {"rt_sigprocmask"}, .late = tick},
    {.name = "no signal mask, SIGHUP", .refused = {"rt_sigprocmask"}, .sent = {{500, SIGHUP}}, .ended_after = 500},
    {.name = "ppoll refused, non-blocking, read late", .refused = {"ppoll"}, .non_blocking = true,
        .room_after = 1500, .taken = 512, .ended_after = 1500, .late = nap_milliseconds},
    // A nap is at most what is left of the limit, wherever a signal has
    // moved the naps' phase: the deadline exactly.
    {.name = "ppoll refused, non-blocking, never read", .refused = {"ppoll"}, .non_blocking = true},
    {.name = "ppoll refused, non-blocking, a SIGALRM just before the deadline", .refused = {"ppoll"},
        .non_blocking = true, .sent = {{limit - nap_milliseconds / 2, SIGALRM}}},
    {.name = "ppoll refused, no timer, blocking, read late", .refused = {"ppoll", "setitimer"}, .room_after = 1500,
        .taken = 512, .ended_after = 1500},
    // No bound can be had: the bytes still go, as a plain program's would.
    {.name = "no timer and no wait at all, read late", .refused = {"ppoll", "nap", "setitimer"},
        .room_after = 1500, .taken = 512, .ended_after = 1500},
    {.name = "no wait at all, non-blocking, full", .refused = {"ppoll", "nap"}, .non_blocking = true,
        .ended_after = 0},
    {.name = "no clock, read late", .refused = {"clock_gettime"}, .room_after = 1500, .taken = 512,
        .ended_after = 1500},
    {.name = "no clock and no timer, read late", .refused = {"clock_gettime", "setitimer"}, .room_after = 1500,
        .taken = 512, .ended_after = 1500},
    {.name = "no clock, non-blocking, read late", .refused = {"clock_gettime"}, .non_blocking = true,
        .room_after = 1500, .taken = 512, .ended_after = 1500},
    // A pty with room for 100 bytes that is then never read: the write
    // returns them at the next tick, and the rest ends by the limit after
    // the line took its last byte.
    {.name = "100 bytes of room, blocking", .room_bytes = 100, .taken = 100, .late = tick},
    {.name = "100 bytes of room, non-blocking", .non_blocking = true, .room_bytes = 100, .taken = 100},
    // A hangup ends the output at once, wherever it lands.
    {.name = "SIGHUP while it waits", .sent = {{2000, SIGHUP}}, .ended_after = 2000},
    {.name = "SIGHUP while it waits, non-blocking", .non_blocking = true, .sent = {{2000, SIGHUP}},
        .ended_after = 2000},
    {.name = "SIGHUP pending as the write is entered", .lands = {.kind = landing_kind::hangup, .call = "write",
        .where = boundary::at_entry}, .ended_after = 0},
    {.name = "SIGHUP pending as the wait is entered", .non_blocking = true, .lands = {.kind = landing_kind::hangup,
        .call = "ppoll", .where = boundary::at_entry}, .ended_after = 0},
    {.name = "SIGHUP just before the retry of a woken write", .lands = {.kind = landing_kind::hangup,
        .call = "write", .where = boundary::before_entry, .not_before = 1}, .ended_after = first_tick},
    {.name = "SIGHUP that cannot be caught is kept out", .refused = {"rt_sigaction SIGHUP"}, .room_after = 2500,
        .sent = {{2000, SIGHUP}}, .taken = 512, .ended_after = 2500},
    // Where the parent left it blocked and the mask cannot be changed, the
    // handler never runs: the deadline ends the stall.
    {.name = "SIGHUP blocked by the parent, no signal mask, SIGHUP while it waits", .refused = {"rt_sigprocmask"},
        .parent = {.blocked = {SIGHUP}}, .sent = {{500, SIGHUP}}, .late = tick},
    // A SIGHUP that the parent left ignored (nohup) stays ignored: it drops
    // nothing, even one pending at the exec.
    {.name = "SIGHUP ignored by the parent, SIGHUP while it waits", .parent = {.ignored = {SIGHUP}},
        .room_after = 2500, .sent = {{2000, SIGHUP}}, .taken = 512, .ended_after = 2500},
    {.name = "SIGHUP ignored by the parent, SIGHUP while it waits, never read", .parent = {.ignored = {SIGHUP}},
        .sent = {{2000, SIGHUP}}, .late = tick},
    {.name = "SIGHUP ignored, blocked and pending at the exec",
        .parent = {.blocked = {SIGHUP}, .ignored = {SIGHUP}, .sent = {SIGHUP}}, .room_after = 1500,
        .first_of_the_run = true, .taken = 512, .ended_after = 1500},
    // The last tick before the deadline lands just before the write that
    // follows it is entered: the write sleeps until the next.
    {.name = "the last tick just before the write is entered", .lands = {.kind = landing_kind::next_tick,
        .call = "write", .where = boundary::before_entry, .not_before = limit - tick}, .late = 2 * tick},
    // What the parent leaves: a timer that would storm its handler or kill.
    {.name = "a parent's storming timer, no timer, non-blocking", .refused = no_timer, .parent = storming,
        .non_blocking = true},
    {.name = "a parent's storming timer, no timer, read late", .refused = no_timer, .parent = storming,
        .room_after = 1500, .taken = 512, .ended_after = 1500},
    {.name = "a parent's storming timer, no timer, SIGHUP", .refused = no_timer, .parent = storming,
        .sent = {{2000, SIGHUP}}, .ended_after = 2000},
    {.name = "a parent's storming timer, never read", .parent = storming, .late = tick},
    {.name = "a storm under way since before the exec, never read", .parent = storming_since_before, .late = tick},
    {.name = "a storm under way since before the exec, no timer, non-blocking", .refused = no_timer,
        .parent = storming_since_before, .non_blocking = true},
    {.name = "a parent's one-shot timer, no actions and no mask, non-blocking",
        .refused = {"rt_sigaction", "rt_sigprocmask"}, .parent = one_shot, .non_blocking = true},
    {.name = "a parent's one-shot timer, no actions and no mask, read late",
        .refused = {"rt_sigaction", "rt_sigprocmask"}, .parent = one_shot, .room_after = 2000, .taken = 512,
        .ended_after = 2000},
    {.name = "a parent's one-shot timer, no actions and no timer, non-blocking",
        .refused = {"rt_sigaction", "setitimer"}, .parent = one_shot, .non_blocking = true},
};

class WriteLoop : public ::testing::TestWithParam<stall_case> {};

// Each case: the deadline is the limit after the call that took the last
// byte began, wherever a tick lands, whatever else comes.
TEST_P(WriteLoop, AWriteEndsWhenTheSystemTakesItsBytesOrByTheDeadline)
{
    const stall_case& c = GetParam();
    const run_result r = run(c);
    EXPECT_EQ(r.taken, c.taken) << returns_of(r);
    EXPECT_FALSE(sim::killed_by) << "killed by " << *sim::killed_by;
    EXPECT_EQ(sim::held_without_bound, c.held) << returns_of(r);
    if (!c.held) {
        EXPECT_GE(r.ended_after, c.ended_after) << returns_of(r);
        EXPECT_LE(r.ended_after, c.ended_after + c.late) << returns_of(r);
    }
    if (c.lands.kind != landing_kind::none) {
        EXPECT_TRUE(sim::landed_where) << "the landing never came";
    }
    // A cost guard: waiting costs calls only at the pace of what wakes it
    // (a tick, a nap, a signal from elsewhere), never a spin.
    EXPECT_LE(sim::calls, 20 + 10 * r.ended_after / nap_milliseconds) << "it spun";
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteLoop, ::testing::ValuesIn(stall_cases), name_of_case<stall_case>);

// A cost guard: a stall of the whole limit wakes at most once a tick (or a
// nap where ppoll is refused), and writes as often, whatever the units of a
// wait or a tick.
struct cost_case {
    const char* name;
    stall_case stall;
    long most_writes, most_waits;
};

void PrintTo(const cost_case& c, std::ostream* os) { *os << c.name; }

const cost_case cost_cases[] = {
    {"blocking", {.name = ""}, limit / tick + 3, 0},
    {"non-blocking", {.name = "", .non_blocking = true}, limit / tick + 3, limit / tick + 3},
    {"non-blocking, no timer", {.name = "", .refused = no_timer, .non_blocking = true}, limit / tick + 3,
        limit / tick + 3},
    // The ticks cut naps short too.
    {"non-blocking, ppoll refused", {.name = "", .refused = {"ppoll"}, .non_blocking = true},
        limit / nap_milliseconds + limit / tick + 3, limit / nap_milliseconds + limit / tick + 3},
};

class WriteLoopCost : public ::testing::TestWithParam<cost_case> {};

TEST_P(WriteLoopCost, AStallOfTheWholeLimitWakesAtMostOnceATick)
{
    const cost_case& c = GetParam();
    run(c.stall);
    EXPECT_LE(sim::writes, c.most_writes);
    EXPECT_LE(sim::waits + sim::naps, c.most_waits);
}

INSTANTIATE_TEST_SUITE_P(NeverRead, WriteLoopCost, ::testing::ValuesIn(cost_cases), name_of_case<cost_case>);

TEST(WriteLoopResults, AFailedWriteIsNotRetried)
{
    sim::reset();
    write_loop out;
    char buffer[512] = {};
    EXPECT_EQ(out.write(buffer, 512), 512u);
    sim::fails_for_good = true;
    sim::writes = 0;
    EXPECT_EQ(out.write(buffer, 512), 0u);
    EXPECT_LE(sim::writes, 1) << "a write that failed for good was tried again";
}

// The sweep: one run per boundary of every call the stalled writes make, a
// landing at each. A hangup ends the writes at once and nothing is written
// after it, though the reader then makes room; a tick, a stray signal or a
// hangup that the parent left ignored never moves the end before the
// deadline or past two ticks after it.
struct sweep_case {
    const char* name;
    stall_case stall;
    landing_kind kind;
    std::int64_t hangup_within = 0;  // ms
};

void PrintTo(const sweep_case& c, std::ostream* os) { *os << c.name; }

const stall_case blocking = {.name = "blocking"};
const stall_case non_blocking = {.name = "non-blocking", .non_blocking = true};
const stall_case little_room = {.name = "100 bytes of room", .room_bytes = 100};
const stall_case no_timer_non_blocking = {.name = "no timer, non-blocking", .refused = no_timer, .non_blocking = true};
const stall_case napping = {.name = "ppoll refused, non-blocking", .refused = {"ppoll"}, .non_blocking = true};
const stall_case no_timer_blocking = {.name = "no timer, blocking", .refused = no_timer, .held = true};
// The first write, its set-up calls swept too: with the parent's mask
// holding the signals until each has its disposition, no landing can kill.
const stall_case first_masked = {.name = "the first write, masked", .parent = {.blocked = {SIGHUP, SIGALRM, SIGPIPE}},
    .first_of_the_run = true};
// With SIGHUP ignored by the parent, and blocked too: no landing reaches the
// handler, wherever it falls among the set-up calls.
const parent_state nohup = {.ignored = {SIGHUP}};
const stall_case ignored_blocking = {.name = "SIGHUP ignored, blocking", .parent = nohup};
const stall_case ignored_non_blocking = {.name = "SIGHUP ignored, non-blocking", .parent = nohup, .non_blocking = true};
const stall_case first_ignored = {.name = "the first write, SIGHUP ignored", .parent = nohup, .first_of_the_run = true};
const stall_case first_ignored_masked = {.name = "the first write, SIGHUP ignored and masked",
    .parent = {.blocked = {SIGHUP, SIGALRM, SIGPIPE}, .ignored = {SIGHUP}}, .first_of_the_run = true};

const sweep_case sweep_cases[] = {
    {"blocking, SIGHUP", blocking, landing_kind::hangup},
    {"blocking, the next tick", blocking, landing_kind::next_tick},
    {"blocking, SIGALRM", blocking, landing_kind::stray_alarm},
    {"blocking, SIGPIPE", blocking, landing_kind::stray_pipe},
    {"non-blocking, SIGHUP", non_blocking, landing_kind::hangup},
    {"non-blocking, the next tick", non_blocking, landing_kind::next_tick},
    {"non-blocking, SIGALRM", non_blocking, landing_kind::stray_alarm},
    {"non-blocking, SIGPIPE", non_blocking, landing_kind::stray_pipe},
    {"100 bytes of room, SIGHUP", little_room, landing_kind::hangup},
    {"100 bytes of room, the next tick", little_room, landing_kind::next_tick},
    {"100 bytes of room, SIGALRM", little_room, landing_kind::stray_alarm},
    {"no timer, non-blocking, SIGHUP", no_timer_non_blocking, landing_kind::hangup},
    {"no timer, non-blocking, SIGALRM", no_timer_non_blocking, landing_kind::stray_alarm},
    // A nap looks at no descriptor: a hangup taken as the write that
    // precedes it returns waits it out.
    {"ppoll refused, SIGHUP", napping, landing_kind::hangup, nap_milliseconds},
    {"ppoll refused, the next tick", napping, landing_kind::next_tick},
    {"ppoll refused, SIGALRM", napping, landing_kind::stray_alarm},
    {"no timer, blocking, SIGHUP", no_timer_blocking, landing_kind::hangup},
    {"the first write, masked, SIGHUP", first_masked, landing_kind::hangup},
    {"the first write, masked, the next tick", first_masked, landing_kind::next_tick},
    {"the first write, masked, SIGALRM", first_masked, landing_kind::stray_alarm},
    {"the first write, masked, SIGPIPE", first_masked, landing_kind::stray_pipe},
    {"SIGHUP ignored, blocking, SIGHUP", ignored_blocking, landing_kind::hangup},
    {"SIGHUP ignored, non-blocking, SIGHUP", ignored_non_blocking, landing_kind::hangup},
    {"the first write, SIGHUP ignored, SIGHUP", first_ignored, landing_kind::hangup},
    {"the first write, SIGHUP ignored and masked, SIGHUP", first_ignored_masked, landing_kind::hangup},
};

class WriteLoopSweep : public ::testing::TestWithParam<sweep_case> {};

TEST_P(WriteLoopSweep, NoLandingOfASignalMovesTheEndOfAStall)
{
    const sweep_case& c = GetParam();
    run(c.stall);
    const long landings = sim::boundaries;
    ASSERT_GT(landings, 0);
    for (long index = 0; index < landings; ++index) {
        stall_case landed = c.stall;
        landed.lands = {.kind = c.kind, .index = index};
        const bool hangup_ends = c.kind == landing_kind::hangup && !c.stall.parent.ignored.contains(SIGHUP);
        const run_result r = run(landed, hangup_ends);
        if (!sim::landed_where) {
            ADD_FAILURE() << "no boundary " << index << " in a run like the first";
            continue;
        }
        const std::string where = *sim::landed_where + ": ";
        if (sim::killed_by)
            ADD_FAILURE() << where << "killed by " << *sim::killed_by;
        if (hangup_ends) {
            const std::int64_t after = r.ended_at - sim::landed_at;
            if (sim::held_without_bound || after / 1000 > c.hangup_within)
                ADD_FAILURE() << where << "ended " << after / 1000 << " ms after it";
            if (sim::taken != sim::taken_at_landing)
                ADD_FAILURE() << where << sim::taken - sim::taken_at_landing << " bytes taken after it";
            continue;
        }
        if (sim::held_without_bound != c.stall.held)
            ADD_FAILURE() << where << (sim::held_without_bound ? "held without bound" : "not held");
        else if (!c.stall.held && (r.ended_after < limit || r.ended_after > limit + 2 * tick))
            ADD_FAILURE() << where << "ended after " << r.ended_after << " ms; " << returns_of(r);
        if (r.taken != c.stall.room_bytes)
            ADD_FAILURE() << where << r.taken << " bytes taken; " << returns_of(r);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBoundary, WriteLoopSweep, ::testing::ValuesIn(sweep_cases), name_of_case<sweep_case>);

// What the set-up leaves in force, whatever the parent left and whatever is
// refused: no signal of the run can kill it where that can be had, a hangup
// ends the output where its handler can be set and let in, unless the
// parent left SIGHUP ignored, which then stays so, and the tick runs where
// it can; no timer runs whose signal could kill or storm.
struct set_up_case {
    const char* name;
    std::set<std::string> refused = {};
    parent_state parent = {};
    bool hangup_ends = true;
    bool ticks = true;
    bool signals_kept_out = true;  // none left to its default and let in
};

void PrintTo(const set_up_case& c, std::ostream* os) { *os << c.name; }

const set_up_case set_up_cases[] = {
    {.name = "nothing refused"},
    {.name = "the parent blocked and ignored them",
        .parent = {.blocked = {SIGHUP, SIGALRM, SIGPIPE}, .ignored = {SIGHUP, SIGALRM, SIGXFSZ}}, .hangup_ends = false},
    {.name = "the parent ignored SIGHUP", .parent = nohup, .hangup_ends = false},
    {.name = "the parent ignored SIGHUP, no timer", .refused = no_timer, .parent = nohup, .hangup_ends = false,
        .ticks = false},
    {.name = "no signal stack", .refused = {"sigaltstack"}},
    {.name = "no actions", .refused = {"rt_sigaction"}, .parent = one_shot, .hangup_ends = false, .ticks = false},
    {.name = "SIGHUP not caught", .refused = {"rt_sigaction SIGHUP"}, .hangup_ends = false},
    {.name = "SIGALRM not caught", .refused = {"rt_sigaction SIGALRM"}, .parent = storming, .ticks = false},
    {.name = "no signal mask", .refused = {"rt_sigprocmask"}},
    {.name = "no signal mask, the parent blocked them", .refused = {"rt_sigprocmask"},
        .parent = {.blocked = {SIGHUP, SIGALRM}}, .hangup_ends = false, .ticks = false},
    {.name = "no unblocking", .refused = {"rt_sigprocmask SIG_UNBLOCK"}, .parent = {.blocked = {SIGHUP, SIGALRM}},
        .hangup_ends = false, .ticks = false},
    {.name = "no timer, a parent's storming timer", .refused = no_timer, .parent = storming, .ticks = false},
    {.name = "no timer, a storm under way since before the exec", .refused = no_timer,
        .parent = storming_since_before, .ticks = false},
    {.name = "a storm under way since before the exec", .parent = storming_since_before},
    {.name = "no actions and no mask, a parent's one-shot timer", .refused = {"rt_sigaction", "rt_sigprocmask"},
        .parent = one_shot, .hangup_ends = false, .ticks = false, .signals_kept_out = false},
};

class WriteLoopSetUp : public ::testing::TestWithParam<set_up_case> {};

TEST_P(WriteLoopSetUp, LeavesNoSignalOfTheRunThatCanKillIt)
{
    const set_up_case& c = GetParam();
    run({.name = "", .refused = c.refused, .parent = c.parent, .room_after = 0, .first_of_the_run = true});
    EXPECT_FALSE(sim::killed_by) << "killed by " << *sim::killed_by;
    EXPECT_EQ(sim::taken, 512u);
    const auto let_in = [](int s) { return sim::caught(s) && !sim::blocked.contains(s); };
    EXPECT_EQ(let_in(SIGHUP), c.hangup_ends);
    const bool timer_runs = sim::timer_at != never || sim::timer_waits;
    EXPECT_EQ(timer_runs && sim::timer_interval == tick * 1000 && let_in(SIGALRM), c.ticks);
    if (timer_runs && !c.ticks) {
        EXPECT_FALSE(sim::can_kill(SIGALRM) || let_in(SIGALRM)) << "a timer runs whose signal can kill or storm";
    }
    for (const int s : {SIGPIPE, SIGXFSZ, SIGHUP, SIGALRM}) {
        if (c.signals_kept_out) {
            EXPECT_FALSE(sim::can_kill(s)) << name_of(s) << " can kill the run";
        }
    }
    if (c.parent.ignored.contains(SIGHUP)) {
        EXPECT_EQ(sim::actions[SIGHUP].taken, disposition::ignored) << "SIGHUP, left ignored, is no longer";
    }
}

INSTANTIATE_TEST_SUITE_P(Parents, WriteLoopSetUp, ::testing::ValuesIn(set_up_cases), name_of_case<set_up_case>);

}  // namespace
