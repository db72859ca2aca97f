#include "stall_cases.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

#include <sys/resource.h>
#include <sys/syscall.h>

#include "qemu_rows.hpp"

namespace child {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

using row = qemu_row<stall_case>;

constexpr bool host_only = false;

std::vector<std::string> refused(long call, int error = EPERM)
{
    return {"--refuse", number(call), number(error)};
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// A timer left running that fires every 2 us from 1 s on, and one that
// fires once at 1.5 s: late enough that qemu, loaded, has set up its guest.
const std::vector<std::string> storming_timer = {"--timer", "1000000", "2"};
const std::vector<std::string> one_shot_timer = {"--timer", "1500000", "0"};

// Each row twice, where marked: read from a moment, and never read.
row read_from(row r, milliseconds from)
{
    r.c.read_from = from;
    return r;
}

// A row whose write no tick can wake: the system holds it until the reader
// reads, past the limit.
row held(row r, std::chrono::seconds stall_limit)
{
    r.c.read_from = stall_limit + 1s;
    r.c.how = ends::once_read;
    return r;
}

// Each row read from a moment and never read.
std::vector<row> read_and_never(const std::vector<row>& rows, milliseconds from)
{
    std::vector<row> both;
    for (const row& r : rows) {
        both.push_back(read_from(r, from));
        both.push_back(r);
    }
    return both;
}

std::vector<row> and_then(std::vector<row> rows, const std::vector<row>& more)
{
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

}  // namespace

bool refuses_a_call(const std::vector<std::string>& parent_state)
{
    return std::any_of(parent_state.begin(), parent_state.end(),
        [](const std::string& option) { return option == "--refuse" || option == "--refuse-for"; });
}

std::vector<stall_case> stall_tables::busy_connections() const
{
    std::vector<row> rows;
    for (const full_connection kind : {full_connection::pipe, full_connection::non_blocking_pipe,
             full_connection::non_blocking_pty, full_connection::non_blocking_pty_with_a_key_typed,
             full_connection::socket_with_send_timeout, full_connection::pty_with_little_room})
        rows.push_back({{"", {}, kind}});
    return shown(rows, under_qemu);
}

std::vector<stall_case> stall_tables::second_write() const
{
    return shown(and_then(read_and_never({{{"", {}, full_connection::one_block_pipe}}}, 1500ms),
                     {
                         // The block goes as a plain program's would, and the
                         // second write is held.
                         held({{"setitimer refused", refused(SYS_setitimer), full_connection::one_block_pipe}},
                             stall_limit),
                     }),
        under_qemu);
}

std::vector<stall_case> stall_tables::hangups() const
{
    const signals_from_elsewhere hangup{.hangup_at = 500ms};
    const auto at_once = [&](std::string name, std::vector<std::string> state, full_connection on, bool qemu_shows = true) {
        return row{{std::move(name), std::move(state), on, {}, hangup, ends::by_the_hangup}, qemu_shows};
    };
    const std::vector<std::string> ignored_hangup = {"--ignore", number(SIGHUP)};
    const std::vector<std::string> ignored_blocked_and_pending
        = joined(ignored_hangup, {"--block", number(SIGHUP), "--pending", number(SIGHUP)});
    // Read after the hangup, where the line tells what it held then, or
    // never. A SIGHUP that the parent left ignored (nohup) stays ignored:
    // it drops nothing, and only the reader or the minute ends the run.
    return shown(and_then(read_and_never({
                                              at_once("SIGHUP at 0.5 s", {}, full_connection::pipe),
                                              at_once("SIGHUP at 0.5 s", {}, full_connection::non_blocking_pipe),
                                              at_once("SIGHUP at 0.5 s", {}, full_connection::paused_pty),
                                              {{"SIGHUP ignored by the parent, SIGHUP at 0.5 s", ignored_hangup,
                                                  full_connection::pipe, {}, hangup}},
                                              {{"SIGHUP ignored, blocked and pending at the exec",
                                                  ignored_blocked_and_pending, full_connection::pipe}},
                                          },
                              1500ms),
                     {
                         at_once("SIGHUP at 0.5 s", {}, full_connection::controlling_pty),
                         {{"its line closed at 0.5 s", {}, full_connection::controlling_pty, {}, {.line_closed_at = 500ms},
                             ends::by_the_hangup}},
                         at_once("SIGHUP blocked by the parent, SIGHUP at 0.5 s", {"--block", number(SIGHUP)},
                             full_connection::pipe),
                         // The handler is set and can be neither unblocked
                         // nor taken on a stack of its own: it still ends
                         // the run.
                         at_once("rt_sigprocmask refused, SIGHUP at 0.5 s", refused(SYS_rt_sigprocmask),
                             full_connection::pipe, host_only),
                         at_once("sigaltstack refused, SIGHUP at 0.5 s", refused(SYS_sigaltstack), full_connection::pipe,
                             host_only),
                         // But where the parent left SIGHUP blocked too, the
                         // handler never runs, and the minute ends the run.
                         {{"SIGHUP blocked by the parent, rt_sigprocmask refused, SIGHUP at 0.5 s",
                              joined({"--block", number(SIGHUP)}, refused(SYS_rt_sigprocmask)), full_connection::pipe,
                              {}, hangup},
                             host_only},
                         {{"a timer left every 2 us from 1 s, setitimer refused, SIGHUP at 1.5 s",
                             joined(storming_timer, refused(SYS_setitimer)), full_connection::pipe, {},
                             {.hangup_at = 1500ms}, ends::by_the_hangup}},
                         // Where the handler cannot be set, SIGHUP is kept
                         // out, and the stall limit ends the run.
                         {{"rt_sigaction refused for SIGHUP, SIGHUP at 0.5 s",
                             {"--refuse-for", number(SYS_rt_sigaction), number(SIGHUP), number(EPERM)},
                             full_connection::pipe, {}, hangup}},
                     }),
        under_qemu);
}

std::vector<stall_case> stall_tables::parent_states() const
{
    const std::vector<std::string> no_signal_calls
        = joined(refused(SYS_rt_sigaction), refused(SYS_rt_sigprocmask));
    const std::vector<std::string> blocked_alarm_and_no_mask_change
        = joined({"--block", number(SIGALRM)}, refused(SYS_rt_sigprocmask));
    const std::vector<std::string> no_descriptors = {"--limit", number(RLIMIT_NOFILE), "0"};
    const std::vector<std::string> storm_and_no_timer = joined(storming_timer, refused(SYS_setitimer));
    const std::vector<std::string> one_shot_and_no_signal_calls = joined(one_shot_timer, no_signal_calls);
    // Where no tick can be had, a blocking write goes as a plain program's
    // does, and the system holds it until the reader reads; a non-blocking
    // one still waits within the limit.
    const std::vector<row> without_a_tick = {
        {{"setitimer refused with EPERM", refused(SYS_setitimer)}},
        {{"setitimer refused with ENOSYS", refused(SYS_setitimer, ENOSYS)}},
        {{"rt_sigaction refused", refused(SYS_rt_sigaction)}, host_only},
        {{"SIGALRM blocked and rt_sigprocmask refused", blocked_alarm_and_no_mask_change}, host_only},
        {{"a timer left every 2 us from 1 s, setitimer refused", storm_and_no_timer}},
        {{"a one-shot timer left at 1.5 s, rt_sigaction and rt_sigprocmask refused", one_shot_and_no_signal_calls},
            host_only},
    };
    std::vector<row> rows = read_and_never(
        {
            {{"SIGALRM blocked", {"--block", number(SIGALRM)}}},
            {{"a timer left every 2 us from 1 s", storming_timer}},
            {{"a one-shot timer left at 1.5 s", one_shot_timer}},
            {{"sigaltstack refused", refused(SYS_sigaltstack)}, host_only},
            {{"RLIMIT_NOFILE 0", no_descriptors, full_connection::non_blocking_pipe}, host_only},
            {{"RLIMIT_NOFILE 0", no_descriptors, full_connection::pipe}, host_only},
        },
        2s);
    for (const row& r : without_a_tick) {
        rows.push_back(read_from(r, 2s));
        rows.push_back(held(r, stall_limit));
        row non_blocking = r;
        non_blocking.c.connection = full_connection::non_blocking_pipe;
        rows.push_back(non_blocking);
    }
    // A caller's XOFF that no tick can outlast.
    rows.push_back(held({{"setitimer refused", refused(SYS_setitimer), full_connection::paused_pty}}, stall_limit));
    return shown(rows, under_qemu);
}

std::vector<stall_case> stall_tables::signals_from_other_processes() const
{
    const signals_from_elsewhere storm{.alarm_storm = true};
    const signals_from_elsewhere stopped_briefly{.stop_at = 500ms, .continue_at = 1500ms};
    const signals_from_elsewhere stopped_past_the_limit{.stop_at = 500ms, .continue_at = 5s};
    return shown(and_then(read_and_never(
                              {
                                  {{"a SIGALRM storm at 100 Hz", {}, full_connection::pipe, {}, storm}},
                                  {{"a SIGALRM storm at 100 Hz", {}, full_connection::non_blocking_pipe, {}, storm}},
                              },
                              2s),
                     {
                         {{"stopped from 0.5 s to 1.5 s", {}, full_connection::pipe, 2500ms, stopped_briefly}},
                         {{"stopped from 0.5 s to 5 s", {}, full_connection::pipe, {}, stopped_past_the_limit}},
                         {{"stopped from 0.5 s to 5 s", {}, full_connection::non_blocking_pipe, {}, stopped_past_the_limit}},
                         {{"stopped from 0.5 s to 5 s, setitimer refused", refused(SYS_setitimer),
                             full_connection::non_blocking_pipe, {}, stopped_past_the_limit}},
                     }),
        under_qemu);
}

}  // namespace child
