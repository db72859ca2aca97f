#include "output_cases.hpp"

#include <cerrno>
#include <ctime>

#include <sys/syscall.h>

#include "qemu_rows.hpp"

namespace child {

std::vector<output_case> output_cases(bool under_qemu)
{
    const std::vector<std::string> no_signal_set_up = {"--refuse", number(SYS_rt_sigaction), number(EPERM)};
    // Where neither a tick nor a bounded wait can be had, the bytes still go
    // as a plain program writes them.
    const std::vector<std::string> no_timer_and_no_wait = {"--refuse", number(SYS_setitimer), number(EPERM), "--refuse",
        number(SYS_ppoll), number(EPERM), "--refuse", number(SYS_poll), number(EPERM)};
    // The monotonic clock only: the calendar's tells the run its second.
    const std::vector<std::string> no_timer_and_no_clock = {"--refuse", number(SYS_setitimer), number(EPERM),
        "--refuse-for", number(SYS_clock_gettime), number(CLOCK_MONOTONIC), number(EPERM)};
    // Where a signal set-up is refused, the signals that a failing output
    // raises must still fail the write rather than kill the run.
    const std::vector<qemu_row<output_case>> rows = {
        {{"a pipe", output::pipe, {}, gives::the_run_of_its_second}},
        {{"a file", output::file, {}, gives::the_run_of_its_second}},
        {{"a pty", output::pty, {}, gives::the_run_of_its_second}},
        {{"a closed descriptor", output::closed, {}, gives::nothing}},
        {{"/dev/full", output::full_device, {}, gives::nothing}},
        {{"a pipe without a reader", output::pipe_without_reader, {}, gives::nothing}},
        {{"a pipe without a reader, rt_sigaction refused", output::pipe_without_reader, no_signal_set_up, gives::nothing},
            false},
        {{"a closed descriptor, rt_sigaction refused", output::closed, no_signal_set_up, gives::nothing}, false},
        {{"/dev/full, rt_sigaction refused", output::full_device, no_signal_set_up, gives::nothing}, false},
        {{"a pipe, setitimer, ppoll and poll refused", output::pipe, no_timer_and_no_wait, gives::the_run_of_its_second}},
        {{"a pty, setitimer, ppoll and poll refused", output::pty, no_timer_and_no_wait, gives::the_run_of_its_second}},
        {{"a pipe, setitimer and the monotonic clock refused", output::pipe, no_timer_and_no_clock,
             gives::the_run_of_its_second},
            false},
        {{"a pty, setitimer and the monotonic clock refused", output::pty, no_timer_and_no_clock,
             gives::the_run_of_its_second},
            false},
    };
    return shown(rows, under_qemu);
}

void PrintTo(const output_case& c, std::ostream* out) { *out << c.what; }

}  // namespace child
