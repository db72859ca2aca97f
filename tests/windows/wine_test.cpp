// quote.exe, both MinGW-w64 cross builds (i686 and x64), run under Wine in a
// prefix that the test makes for itself. What it writes to a file or a pipe
// must be the host core's bytes for a second of the run's clock, handed to
// WriteFile as the core hands them to a file or a pipe, and to a console or
// NUL as it hands them to a character device; when standard output fails in
// any way, it must still exit 0 and write nothing to standard error. Each
// case shows that quote.exe ran: by its bytes, by how long it was held, or
// by its calls in Wine's relay trace, found by the process id that the
// launcher reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "child_process.hpp"
#include "generator.hpp"
#include "recording_platform.hpp"
#include "windows_builds.hpp"

namespace {

using namespace std::chrono_literals;

enum class output { file, pipe, closed, full_device, pipe_without_reader, no_handle, null_device, terminal, paused_terminal };

struct run_result {
    std::string failure;  // why Wine could not be run at all; empty when it ran
    int exit_status = -1;
    std::string output;
    std::string errors;  // with Wine's trace, when one was asked for
    // child::clock_before_a_run() and child::clock_after_a_run().
    std::time_t clock_before = 0;
    std::time_t clock_after = 0;
};

// The Wine prefix of the tests, which the test Wine.Prefix made for all of
// them at once (tests/windows/CMakeLists.txt: some 1.3 GB and seconds of work
// with Wine's 32-bit part, too much to make for each case), and a temporary
// folder of the test's own for its files. Wine gets no other environment: no
// display, no debug channels unless a run asks for them, and a time zone 5:45
// hours from UTC, as the prefix was made with, so that a clock read in local
// time misses the window.
class wine_prefix {
public:
    wine_prefix()
    {
        char folder[] = "/tmp/quote-wine-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            failure_ = "cannot make a temporary folder for the test's files";
            return;
        }
        folder_ = folder;
        const char* path = std::getenv("PATH");
        environment_ = {
            "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
            "HOME=" + folder_.string(),
            "WINEPREFIX=" WINE_PREFIX,
            "TZ=" WINE_TIME_ZONE,
        };
        if (!std::filesystem::exists(std::filesystem::path(WINE_PREFIX) / "drive_c"))
            failure_ = "no Wine prefix in " WINE_PREFIX ": ctest makes it (the test Wine.Prefix)";
    }

    ~wine_prefix()
    {
        if (folder_.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    wine_prefix(const wine_prefix&) = delete;
    wine_prefix& operator=(const wine_prefix&) = delete;

    // Empty when Wine is ready; otherwise why it is not.
    const std::string& failure() const { return failure_; }

    // A file of the prefix's folder, for Unix and for Windows.
    std::filesystem::path file(const std::string& name) const { return folder_ / name; }

    // Runs a program in this prefix with standard input from /dev/null,
    // standard output as asked and standard error into a file, and waits.
    // Wine's debug channels (WINEDEBUG) write their trace to standard error.
    // Now and then, with many Wine processes at once, Wine fails to start one
    // at all (its loader cannot map the page it shares with the server): no
    // Windows code ran, so the run is made again, at most twice more. With
    // Wine's messages off (-all) that shows only as exit status 1 with
    // nothing written, which neither quote.exe (always 0) nor the launcher
    // (0, or 2 when it fails) gives.
    run_result run(const std::vector<std::string>& command, output to, const std::string& debug_channels = "-all") const
    {
        const auto did_not_start = [](const run_result& run) {
            return run.errors.find("failed to map the shared user data") != std::string::npos ||
                   (run.exit_status == 1 && run.output.empty() && run.errors.empty());
        };
        run_result result = run_once(command, to, debug_channels);
        for (int retry = 0; retry < 2 && did_not_start(result); ++retry)
            result = run_once(command, to, debug_channels);
        return result;
    }

private:
    run_result run_once(const std::vector<std::string>& command, output to, const std::string& debug_channels) const
    {
        run_result result;
        const std::filesystem::path output_file = folder_ / "stdout";
        const std::filesystem::path error_file = folder_ / "stderr";
        const int errors = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int out[2] = {-1, -1};  // what the test reads, what the program writes to
        switch (to) {
        case output::file:
            out[1] = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            break;
        case output::pipe:
        case output::pipe_without_reader:
            if (::pipe2(out, O_CLOEXEC) != 0)
                out[0] = out[1] = -1;
            break;
        case output::full_device:
            out[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
            break;
        case output::null_device:
            out[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            break;
        case output::terminal:
        case output::paused_terminal: {
            // Raw, so that nothing the terminal does to the bytes can stall
            // it; paused, a caller's line with XON/XOFF that has sent XOFF.
            termios raw{};
            ::cfmakeraw(&raw);
            if (to == output::paused_terminal) {
                raw.c_iflag |= IXON;
                raw.c_cc[VSTOP] = xoff;
                raw.c_cc[VSTART] = xon;
            }
            if (::openpty(&out[0], &out[1], nullptr, &raw, nullptr) != 0)
                out[0] = out[1] = -1;
            else if (to == output::paused_terminal && !pause(out[0], out[1]))
                out[1] = -1;
            break;
        }
        case output::closed:
        case output::no_handle:
            break;
        }
        if (to == output::pipe_without_reader) {
            ::close(out[0]);
            out[0] = -1;
        }
        const bool needs_output = to != output::closed && to != output::no_handle;
        if (errors < 0 || (needs_output && out[1] < 0)) {
            result.failure = "cannot open the files or pipes for a run";
            return result;
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (needs_output)
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        else
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
        // An inherited SIG_IGN would hide a death by SIGPIPE.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t default_signals;
        sigemptyset(&default_signals);
        sigaddset(&default_signals, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &default_signals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> arguments = command;
        std::vector<char*> argv, envp;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = environment_;
        environment.push_back("WINEDEBUG=" + debug_channels);
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        result.clock_before = child::clock_before_a_run();
        const auto started = std::chrono::steady_clock::now();
        pid_t child = -1;
        const int spawn_error = ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(errors);
        if (out[1] >= 0)
            ::close(out[1]);
        if (spawn_error != 0) {
            if (out[0] >= 0)
                ::close(out[0]);
            result.failure = "cannot start " + command[0] + " (" + std::strerror(spawn_error) +
                             "): the Windows tests need Debian's wine and wine64";
            return result;
        }
        // Wine's console holds a paused terminal for as long as the pause
        // lasts, after the program too: the caller goes on (XON) once the
        // program has ended, and what the console had taken comes out. A
        // program still running after 30 seconds is ended.
        int status = 0;
        const auto wait_for_the_program = [&] {
            while (::waitpid(child, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() - started > 30s)
                    ::kill(child, SIGKILL);
                ::usleep(10'000);
            }
            result.clock_after = child::clock_after_a_run();
        };
        if (to == output::paused_terminal) {
            wait_for_the_program();
            if (::write(out[0], &xon, 1) != 1)
                result.failure = "cannot end the pause";
        }
        if (out[0] >= 0) {
            result.output = child::read_all(out[0]);
            ::close(out[0]);
        }
        if (to != output::paused_terminal)
            wait_for_the_program();
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (to == output::file)
            result.output = child::read_file(output_file);
        result.errors = child::read_file(error_file);
        return result;
    }

    static constexpr char xoff = '\x13', xon = '\x11';

    // XOFF from the caller's side, and then until the line discipline has
    // read it and the terminal takes no more; the test's own bytes that got
    // through before wait behind the pause. False when it never stops.
    static bool pause(int caller, int line)
    {
        if (::write(caller, &xoff, 1) != 1)
            return false;
        ::fcntl(line, F_SETFL, ::fcntl(line, F_GETFL) | O_NONBLOCK);
        int went_through = 0;
        while (::write(line, "f", 1) == 1 && ++went_through < 1000)
            ::usleep(1000);
        ::fcntl(line, F_SETFL, ::fcntl(line, F_GETFL) & ~O_NONBLOCK);
        return went_through < 1000;
    }

    std::filesystem::path folder_;
    std::vector<std::string> environment_;
    std::string failure_;
};

// quote.exe as Wine runs it from the Unix file system, through drive Z:.
std::string windows_path(std::string unix_path)
{
    for (char& c : unix_path)
        if (c == '/')
            c = '\\';
    return "Z:" + unix_path;
}

// quote.exe as the launcher of the tests starts it, on a handle of the
// launcher's making or on its own standard output
// (tests/windows/launcher/start_on_handle.cpp).
struct launched_run {
    run_result launcher;  // its output is what the reader read after its filler
    std::string exit_code;  // quote.exe's, or "held" when the launcher had to end it
    std::chrono::milliseconds ran{};  // from when quote.exe was let run to its end
    std::string process;  // quote.exe's, as Wine's trace numbers it
    // From the reader's first read to the first of quote.exe's bytes there
    // to be read; negative when none came while it ran.
    std::chrono::milliseconds first_byte_after_reading{-1};
    // The packets that the completion port the launcher tied the handle to
    // got, once quote.exe had ended; negative when there was none.
    long long completion_packets = -1;
};

// One Wine prefix for the tests of a suite, made before its first test.
template <typename Param>
class UnderWine : public ::testing::TestWithParam<Param> {
protected:
    static void SetUpTestSuite() { prefix = new wine_prefix; }
    static void TearDownTestSuite()
    {
        delete prefix;
        prefix = nullptr;
    }

    void SetUp() override { ASSERT_EQ(prefix->failure(), "") << "Wine cannot start"; }

    // The launcher's handle and reader as it names them, the launcher's own
    // standard output as given; quote.exe let run at the start of a second,
    // when one is given. The launcher is a 64-bit program.
    static launched_run launch(const char* exe, const std::string& handle, const std::string& reader,
        const std::string& debug_channels = "-all", std::optional<std::time_t> at_second = std::nullopt,
        output launcher_output = output::pipe)
    {
        std::vector<std::string> command = {WINE64, START_ON_HANDLE_EXE, handle, reader,
            windows_path(prefix->file("report")), windows_path(exe)};
        if (at_second)
            command.push_back(std::to_string(*at_second));
        // quote.exe's exit code 1 is Wine's failure to start it, as above.
        launched_run launched;
        for (int tries = 0; tries < 3 && (tries == 0 || launched.exit_code == "1"); ++tries) {
            std::filesystem::remove(prefix->file("report"));
            launched = {};
            launched.launcher = prefix->run(command, launcher_output, debug_channels);
            std::istringstream report(child::read_file(prefix->file("report")));
            long long ran_ms = -1, first_byte_ms = -1;
            if (!(report >> launched.exit_code >> ran_ms >> launched.process >> first_byte_ms >>
                    launched.completion_packets) &&
                launched.launcher.failure.empty())
                launched.launcher.failure = "the launcher made no report: " + launched.launcher.errors;
            launched.ran = std::chrono::milliseconds(ran_ms);
            launched.first_byte_after_reading = std::chrono::milliseconds(first_byte_ms);
        }
        return launched;
    }

    static wine_prefix* prefix;
};

template <typename Param>
wine_prefix* UnderWine<Param>::prefix = nullptr;

std::string build_name(const ::testing::TestParamInfo<windows_build>& build) { return build.param.name; }

// The quick cases of each build, in one prefix.
class QuoteExeUnderWine : public UnderWine<windows_build> {
protected:
    // quote.exe started by the launcher on the launcher's own standard
    // output as given, or with none.
    static launched_run run_quote(output to, const std::string& debug_channels)
    {
        if (to == output::no_handle)
            return launch(GetParam().exe, "none", "never", debug_channels, std::nullopt, output::no_handle);
        return launch(GetParam().exe, "inherited", "never", debug_channels, std::nullopt, to);
    }
};

INSTANTIATE_TEST_SUITE_P(Builds, QuoteExeUnderWine, ::testing::ValuesIn(windows_builds), build_name);

// The run's bytes are those of the core for a seed that the clock gave
// between the start and the end of the run.
::testing::AssertionResult is_core_output_of_its_clock(const run_result& run)
{
    if (child::is_the_output_of_a_second_in(run.output, run.clock_before, run.clock_after))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the output is the core's for no second from " << run.clock_before << " to " << run.clock_after
           << "\n  quote.exe wrote: " << ::testing::PrintToString(run.output)
           << "\n  the core writes: " << ::testing::PrintToString(recording::output_for_seed(quote::randomize(run.clock_before)));
}

// The calls in Wine's relay trace (WINEDEBUG=-all,+timestamp,+pid,+relay),
// which notes each call a program makes into a DLL on a line of its own that
// begins with the time in seconds and the numbers of the process and of the
// thread that made it:
//   2588.634:0020:0024:Call KERNEL32.WriteFile(0000000c,140008a6d,000001ba,0021f9bc,00000000) ret=140001580
// (for WriteFile: the handle, the bytes and how many, in hexadecimal), and
// each return on a line whose text begins "Ret  ". Every other channel is
// off, so any other line is Wine's own message or what a program wrote.
const std::string relay_channels = "-all,+timestamp,+pid,+relay";

struct relay_line {
    std::chrono::milliseconds time{};
    std::string process;
    std::string thread;
    std::string text;  // after the numbers
};

// A line of the trace, or nothing when it does not begin with a time and
// the numbers of a process and a thread.
std::optional<relay_line> relay_line_of(const std::string& line)
{
    const std::size_t point = line.find('.');
    const std::size_t after_time = line.find(':');
    const std::size_t between = line.find(':', after_time + 1);
    const std::size_t end = line.find(':', between + 1);
    const auto digits_between = [&](std::size_t from, std::size_t to, const char* allowed) {
        return from < to && line.find_first_not_of(allowed, from) == to;
    };
    if (after_time == std::string::npos || between == std::string::npos || end == std::string::npos ||
        !digits_between(0, point, "0123456789") || !digits_between(point + 1, after_time, "0123456789") ||
        !digits_between(after_time + 1, between, "0123456789abcdef") ||
        !digits_between(between + 1, end, "0123456789abcdef"))
        return std::nullopt;
    const long long ms = std::stoll(line.substr(0, point)) * 1000 + std::stoll(line.substr(point + 1, 3));
    return relay_line{std::chrono::milliseconds(ms), line.substr(after_time + 1, between - after_time - 1),
                      line.substr(between + 1, end - between - 1), line.substr(end + 1)};
}

struct relay_call {
    std::string process;
    std::string thread;
    std::string function;  // e.g. KERNEL32.WriteFile
    std::vector<std::string> arguments;
};

std::vector<relay_call> relay_calls_in(const std::string& trace)
{
    std::vector<relay_call> calls;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::optional<relay_line> noted = relay_line_of(line);
        if (!noted || !noted->text.starts_with("Call "))
            continue;
        const std::string& text = noted->text;
        const std::size_t open = text.find('(');
        const std::size_t close = text.find(") ret=", open);
        if (open == std::string::npos || close == std::string::npos)
            continue;
        relay_call call{noted->process, noted->thread, text.substr(5, open - 5), {}};
        std::istringstream arguments(text.substr(open + 1, close - open - 1));
        for (std::string argument; std::getline(arguments, argument, ',');)
            call.arguments.push_back(argument);
        calls.push_back(call);
    }
    return calls;
}

// What each call of a function in a process returned, as the trace shows it
// in hexadecimal on the call's "Ret  " line.
std::vector<std::string> returns_in(const std::string& trace, const std::string& process, const std::string& function)
{
    std::vector<std::string> returned;
    const std::string ret = "Ret  " + function + "() retval=";
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::optional<relay_line> noted = relay_line_of(line);
        if (noted && noted->process == process && noted->text.starts_with(ret))
            returned.push_back(noted->text.substr(ret.size(), noted->text.find(' ', ret.size()) - ret.size()));
    }
    return returned;
}

// The timeout that a call asked for, in milliseconds: Sleep's, and
// WaitForSingleObject's unless it is INFINITE, which ends only on what it
// waits for; nothing for any other call.
std::optional<std::chrono::milliseconds> timeout_asked_by(const relay_call& call)
{
    const std::size_t timeout_at = call.function == "KERNEL32.Sleep"                 ? 0
                                   : call.function == "KERNEL32.WaitForSingleObject" ? 1
                                                                                     : call.arguments.size();
    if (timeout_at >= call.arguments.size())
        return std::nullopt;
    const unsigned long long ms = std::stoull(call.arguments[timeout_at], nullptr, 16);
    if (ms == 0xffffffff)
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

// What a process itself asked to wait, as its calls show it, whatever a busy
// machine adds: the longest that one of its threads asked to wait in all, and
// the longest pause (Sleep) of a thread that writes, between two tries.
std::chrono::milliseconds longest_wait_asked_by_a_thread(const std::vector<relay_call>& calls)
{
    std::map<std::string, std::chrono::milliseconds> by_thread;
    for (const relay_call& call : calls)
        if (const std::optional<std::chrono::milliseconds> timeout = timeout_asked_by(call))
            by_thread[call.thread] += *timeout;
    std::chrono::milliseconds longest{0};
    for (const auto& [thread, asked] : by_thread)
        longest = std::max(longest, asked);
    return longest;
}

std::chrono::milliseconds longest_pause_between_tries(const std::vector<relay_call>& calls)
{
    std::set<std::string> writers;
    for (const relay_call& call : calls)
        if (call.function == "KERNEL32.WriteFile")
            writers.insert(call.thread);
    std::chrono::milliseconds longest{0};
    for (const relay_call& call : calls)
        if (call.function == "KERNEL32.Sleep" && writers.contains(call.thread))
            longest = std::max(longest, *timeout_asked_by(call));
    return longest;
}

// What standard error held beside the relay trace: its calls and returns,
// the relay channel's own notes (its settings, each thread's start) left out.
std::string beside_the_relay_trace(const std::string& errors)
{
    std::string rest;
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        const std::optional<relay_line> noted = relay_line_of(line);
        if (noted && (noted->text.starts_with("Call ") || noted->text.starts_with("Ret  ") ||
                      noted->text.starts_with("trace:relay:") || noted->text.starts_with("Starting thread proc")))
            continue;
        rest += line + "\n";
    }
    return rest;
}

// The calls of one process, by its number in the trace.
std::vector<relay_call> calls_of(const std::vector<relay_call>& calls, const std::string& process)
{
    std::vector<relay_call> its;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(its),
                 [&](const relay_call& call) { return call.process == process; });
    return its;
}

// How many bytes each WriteFile call of a process offered.
std::vector<std::size_t> write_sizes_in(const std::vector<relay_call>& calls)
{
    std::vector<std::size_t> sizes;
    for (const relay_call& call : calls)
        if (call.function == "KERNEL32.WriteFile" && call.arguments.size() == 5)
            sizes.push_back(std::stoul(call.arguments[2], nullptr, 16));
    return sizes;
}

// Whether quote.exe's process, as the launcher reported it, ran to its end
// and asked for exit code 0 there.
::testing::AssertionResult ran_to_exit_code_0(const launched_run& run)
{
    const std::vector<relay_call> calls = calls_of(relay_calls_in(run.launcher.errors), run.process);
    const bool exits_0 = std::any_of(calls.begin(), calls.end(), [](const relay_call& call) {
        return call.function == "KERNEL32.ExitProcess" && call.arguments.size() == 1 &&
               std::stoul(call.arguments[0], nullptr, 16) == 0;
    });
    if (exits_0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the trace shows no ExitProcess(0) of quote.exe's process " << run.process
                                         << " among its " << calls.size() << " calls";
}

constexpr auto short_stall_limit = std::chrono::seconds(SHORT_STALL_SECONDS);
// The longest pause between two tries on a full PIPE_NOWAIT pipe (windows.cpp).
constexpr auto longest_pause = 50ms;

// Whether a stall held the short-stall build for its limit and no longer,
// and it then exited 0 in silence: no sooner than the limit by the clock,
// and no later by what it asked to wait, but for the last pause of a thread
// that tries again and again. How much later a busy machine lets it end is
// no concern of the program's.
::testing::AssertionResult held_for_the_short_limit_and_no_longer(const launched_run& run)
{
    if (run.exit_code != "0")
        return ::testing::AssertionFailure() << "quote.exe's exit code after " << run.ran.count() << " ms: " << run.exit_code;
    if (const std::string beside = beside_the_relay_trace(run.launcher.errors); !beside.empty())
        return ::testing::AssertionFailure() << "beside the relay trace: " << beside;
    if (run.ran < short_stall_limit)
        return ::testing::AssertionFailure() << "quote.exe ended after " << run.ran.count() << " ms";
    const std::chrono::milliseconds asked =
        longest_wait_asked_by_a_thread(calls_of(relay_calls_in(run.launcher.errors), run.process));
    if (asked > short_stall_limit + longest_pause)
        return ::testing::AssertionFailure() << "a thread of quote.exe asked to wait " << asked.count() << " ms in all";
    return ::testing::AssertionSuccess();
}

// Whether quote.exe offered its bytes no more often than the run's writes
// and one more every 10 ms: a full PIPE_NOWAIT pipe answers each try at
// once, and tried again at once, the tries would number thousands where
// pauses of even 10 ms allow 100 a second. A busy machine makes them fewer.
::testing::AssertionResult tries_no_more_often_than_every_10_ms(const launched_run& run)
{
    const std::size_t tries = write_sizes_in(calls_of(relay_calls_in(run.launcher.errors), run.process)).size();
    const std::size_t writes_of_a_run = 2;
    if (tries >= 1 && tries <= writes_of_a_run + static_cast<std::size_t>(run.ran / 10ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "quote.exe offered its bytes " << tries << " times in " << run.ran.count()
                                         << " ms";
}

// Whether quote.exe handed WriteFile the core's run for a second of its
// clock, in the writes that the core makes to a character device (each string
// at once) or to a file or a pipe (blocks of 512); and, where its output can be
// read as it wrote it, with the core's bytes for that second.
::testing::AssertionResult hands_over_the_core_run_of_its_clock(const launched_run& run, bool character_device,
    bool output_as_written)
{
    const std::vector<std::size_t> sizes = write_sizes_in(calls_of(relay_calls_in(run.launcher.errors), run.process));
    const std::optional<std::string> bytes =
        output_as_written ? std::optional<std::string>(run.launcher.output) : std::nullopt;
    const run_result& clock = run.launcher;
    if (child::are_the_writes_of_a_second_in(sizes, bytes, character_device, clock.clock_before, clock.clock_after))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "quote.exe's writes are the core's for no second from " << clock.clock_before << " to "
           << clock.clock_after << ": it offered WriteFile " << ::testing::PrintToString(sizes) << " bytes"
           << (bytes ? " and wrote " + ::testing::PrintToString(*bytes) : "")
           << "\n  the core for the last second offers "
           << ::testing::PrintToString(child::write_sizes_of_the_run(clock.clock_after, character_device));
}

TEST_P(QuoteExeUnderWine, RunsToExitZeroInSilenceAndWritesTheCoreBytesWhereTheyCanGo)
{
    const struct {
        output to;
        const char* what;
        bool gets_the_run;
    } cases[] = {
        {output::file, "standard output redirected to a file", true},
        {output::pipe, "standard output into a pipe", true},
        {output::closed, "descriptor 1 closed", false},
        {output::full_device, "/dev/full, a device that is always full", false},
        {output::pipe_without_reader, "a pipe whose reader has gone", false},
        {output::no_handle, "started with no standard output handle", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const launched_run run = run_quote(c.to, relay_channels);
        ASSERT_EQ(run.launcher.failure, "");
        EXPECT_EQ(run.exit_code, "0");
        EXPECT_TRUE(ran_to_exit_code_0(run));
        EXPECT_EQ(beside_the_relay_trace(run.launcher.errors), "");
        if (c.gets_the_run) {
            EXPECT_TRUE(is_core_output_of_its_clock(run.launcher));
        }
    }
}

TEST_P(QuoteExeUnderWine, HandsEachStringToAConsoleOrNulAtOnceAndBlocksOf512ToAFileOrAPipe)
{
    const struct {
        output to;
        const char* what;
        bool character_device;
        bool output_as_written;
    } cases[] = {
        {output::file, "a file", false, true},
        {output::pipe, "a pipe", false, true},
        {output::null_device, "/dev/null, which Wine gives as the NUL device", true, false},
        // Wine's console writes to the terminal in its own words.
        {output::terminal, "a terminal, which Wine makes a console", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const launched_run run = run_quote(c.to, relay_channels);
        ASSERT_EQ(run.launcher.failure, "");
        EXPECT_EQ(run.exit_code, "0");
        EXPECT_TRUE(hands_over_the_core_run_of_its_clock(run, c.character_device, c.output_as_written));
    }
}

// Started with no standard output handle, or with INVALID_HANDLE_VALUE (the
// pseudo handle of the process itself), it writes nothing and starts no
// thread to watch the writes, and the handle reaches no other call.
TEST_P(QuoteExeUnderWine, CallsNoWriteFileAndStartsNoThreadWithoutAStandardOutputHandle)
{
    for (const char* handle : {"none", "invalid"}) {
        SCOPED_TRACE(handle);
        const launched_run run =
            launch(GetParam().exe, handle, "never", relay_channels, std::nullopt, output::no_handle);
        ASSERT_EQ(run.launcher.failure, "");
        EXPECT_EQ(run.exit_code, "0");
        const std::vector<relay_call> calls = calls_of(relay_calls_in(run.launcher.errors), run.process);
        const auto asks_for_standard_output = [](const relay_call& call) {
            return call.function == "KERNEL32.GetStdHandle" && call.arguments == std::vector<std::string>{"fffffff5"};
        };
        ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), asks_for_standard_output))
            << "the trace shows no run of quote.exe:\n" << run.launcher.errors;
        for (const relay_call& call : calls) {
            EXPECT_NE(call.function, "KERNEL32.WriteFile") << "in thread " << call.thread;
            EXPECT_NE(call.function, "KERNEL32.CreateThread") << "in thread " << call.thread;
            EXPECT_NE(call.function, "KERNEL32.GetFileType") << "in thread " << call.thread;
        }
    }
}

// A cost guard: a run of several writes (onto NUL, each string at once)
// starts at most one thread, the watch, and makes at most two events, the
// watch's and one for its writes.
TEST_P(QuoteExeUnderWine, StartsAtMostOneThreadInARunOfSeveralWrites)
{
    const launched_run run = run_quote(output::null_device, relay_channels);
    ASSERT_EQ(run.launcher.failure, "");
    EXPECT_EQ(run.exit_code, "0");
    const std::vector<relay_call> calls = calls_of(relay_calls_in(run.launcher.errors), run.process);
    ASSERT_GE(write_sizes_in(calls).size(), 2u) << "the run was not several writes";
    const auto made = [&](const char* function) {
        return std::count_if(calls.begin(), calls.end(), [&](const relay_call& call) { return call.function == function; });
    };
    EXPECT_LE(made("KERNEL32.CreateThread"), 1);
    EXPECT_LE(made("KERNEL32.CreateEventW"), 2);
}

// Under Wine, a process that ends while a thread it has just made is still
// starting now and then crashes (32-bit) or has Wine write an error (64-bit):
// some 2 runs in 100 of quote.exe, when it does not wait for its watch to
// start. A hundred runs in a row, each whole.
TEST_P(QuoteExeUnderWine, EndsWholeInEachOfAHundredRunsInARow)
{
    for (int run_number = 1; run_number <= 100; ++run_number) {
        const run_result run = prefix->run({GetParam().wine, GetParam().exe}, output::pipe);
        ASSERT_EQ(run.failure, "");
        ASSERT_EQ(run.exit_status, 0) << "run " << run_number << ": " << run.errors;
        ASSERT_EQ(run.errors, "") << "run " << run_number;
        ASSERT_TRUE(is_core_output_of_its_clock(run)) << "run " << run_number;
    }
}

// quote.exe on the handles a BBS hands a door: a pipe, the same pipe in
// PIPE_NOWAIT mode, a named pipe opened for overlapped I/O (alone, shared
// with the launcher's own read on it, or tied to the launcher's completion
// port, as a BBS ties the sockets it serves), a socket made without
// overlapped I/O and with it, each full when it starts, a file opened for
// overlapped I/O or not, and a serial port opened for overlapped I/O. The
// names are the launcher's.
using build_and_handle = std::tuple<windows_build, const char*>;

std::string build_and_handle_name(const ::testing::TestParamInfo<build_and_handle>& param)
{
    return child::test_name(std::string(std::get<0>(param.param).name) + " " + std::get<1>(param.param));
}

class OnAHandle : public UnderWine<build_and_handle> {
protected:
    static const windows_build& build() { return std::get<0>(GetParam()); }
    static std::string handle() { return std::get<1>(GetParam()); }

    // A packet on the BBS's port names an OVERLAPPED in quote.exe's stack,
    // which the BBS would take for one of its own requests.
    static ::testing::AssertionResult posted_nothing_to_a_port_it_has(const launched_run& run)
    {
        if (!handle().ends_with("+port") || run.completion_packets == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the BBS's completion port got " << run.completion_packets << " packets";
    }
};

// A reader who never reads holds the short-stall build for its limit, no
// less and, by what it asks to wait, no longer, and then it exits 0 in
// silence. The write that
// the limit cut short is dropped, not held: the reader who reads once the
// program has gone finds nothing of it, and a completion port that the
// handle is tied to no end of it either.
class AReaderWhoNeverReads : public OnAHandle {};

INSTANTIATE_TEST_SUITE_P(FullHandles, AReaderWhoNeverReads,
    ::testing::Combine(::testing::ValuesIn(windows_builds),
        ::testing::Values("pipe", "nowait-pipe", "overlapped-pipe", "overlapped-pipe+port", "socket",
            "overlapped-socket")),
    build_and_handle_name);

TEST_P(AReaderWhoNeverReads, HoldsTheShortStallBuildForItsLimitAndNoLonger)
{
    const launched_run run = launch(build().short_stall_exe, handle(), "never", relay_channels);
    ASSERT_EQ(run.launcher.failure, "");
    EXPECT_TRUE(held_for_the_short_limit_and_no_longer(run));
    EXPECT_TRUE(tries_no_more_often_than_every_10_ms(run));
    EXPECT_EQ(run.launcher.output, "");
    EXPECT_TRUE(posted_nothing_to_a_port_it_has(run));
}

// A caller who pauses the output with XOFF for good holds the short-stall
// build, through the console that Wine makes of the terminal (the
// launcher's, which quote.exe inherits), for its limit, no less and, by what
// it asks to wait, no longer.
class ACallerWhoPausesForGood : public UnderWine<windows_build> {};

INSTANTIATE_TEST_SUITE_P(Builds, ACallerWhoPausesForGood, ::testing::ValuesIn(windows_builds), build_name);

TEST_P(ACallerWhoPausesForGood, HoldsTheShortStallBuildForItsLimitAndNoLonger)
{
    const launched_run run =
        launch(GetParam().short_stall_exe, "inherited", "never", relay_channels, std::nullopt, output::paused_terminal);
    ASSERT_EQ(run.launcher.failure, "");
    EXPECT_TRUE(held_for_the_short_limit_and_no_longer(run));
}

// A reader who comes late gets every byte, on a pipe, a PIPE_NOWAIT pipe and
// a pipe opened for overlapped I/O alike, and on one whose end the launcher
// keeps and reads on too, as a BBS doing its own I/O: its read, with no
// event, ends a second in and signals the handle, two seconds before the
// reader makes room; on one tied to a completion port, the port gets no
// packet of its writes. Wine cannot show it for a socket: it never wakes a
// WriteFile that waits on a full socket, overlapped or not, once the reader
// has made room.
class AReaderWhoReadsLate : public OnAHandle {};

INSTANTIATE_TEST_SUITE_P(FullHandles, AReaderWhoReadsLate,
    ::testing::Combine(::testing::ValuesIn(windows_builds),
        ::testing::Values("pipe", "nowait-pipe", "overlapped-pipe", "shared-overlapped-pipe", "overlapped-pipe+port")),
    build_and_handle_name);

TEST_P(AReaderWhoReadsLate, GetsEveryByteSoonAfterWaitingThreeSecondsWithoutSpinning)
{
    // The program's own build, with its minute.
    const launched_run run = launch(build().exe, handle(), "3000:65536", relay_channels);
    ASSERT_EQ(run.launcher.failure, "");
    ASSERT_NE(run.exit_code, "held") << "quote.exe still waited after " << run.ran.count() << " ms";
    EXPECT_EQ(run.exit_code, "0");
    EXPECT_GE(run.ran, 3s) << "the handle was not full";
    EXPECT_TRUE(is_core_output_of_its_clock(run.launcher));
    EXPECT_TRUE(posted_nothing_to_a_port_it_has(run));
    EXPECT_GE(run.first_byte_after_reading, 0ms) << "no byte came while quote.exe ran";
    // Soon: the reader who has made room waits no longer than the longest
    // pause that quote.exe asks for, and whatever a busy machine adds.
    EXPECT_LE(longest_pause_between_tries(calls_of(relay_calls_in(run.launcher.errors), run.process)), longest_pause);
    EXPECT_TRUE(tries_no_more_often_than_every_10_ms(run));
}

// A file that holds the launcher's bytes gets the run after them: from the
// position of a handle that has one, and at the end of one opened for
// overlapped I/O, which has none.
class AFileWithBytesInIt : public OnAHandle {};

INSTANTIATE_TEST_SUITE_P(Files, AFileWithBytesInIt,
    ::testing::Combine(::testing::ValuesIn(windows_builds), ::testing::Values("file", "overlapped-file")),
    build_and_handle_name);

TEST_P(AFileWithBytesInIt, GetsTheRunAfterThem)
{
    const launched_run run = launch(build().exe, handle(), "never");
    ASSERT_EQ(run.launcher.failure, "");
    EXPECT_EQ(run.exit_code, "0");
    EXPECT_EQ(run.launcher.errors, "");
    EXPECT_TRUE(is_core_output_of_its_clock(run.launcher));
}

// A pty pair whose one end the Wine prefix names as a COM port, by a link in
// its dosdevices under the first number from 100 up that no case beside this
// one has taken; the link goes with the pty. The caller's end is the test's.
// Wine's server opens the line itself and, having no terminal, takes it for
// its own: it gets SIGHUP when the pty goes, and lives through it.
class linked_serial_port {
public:
    linked_serial_port()
    {
        termios raw{};
        ::cfmakeraw(&raw);
        char line_name[256] = {};
        if (::openpty(&caller_, &line_, line_name, &raw, nullptr) != 0)
            return;
        ::fcntl(caller_, F_SETFD, FD_CLOEXEC);
        ::fcntl(line_, F_SETFD, FD_CLOEXEC);
        for (int number = 100; number < 256 && name_.empty(); ++number) {
            const std::string com = "com" + std::to_string(number);
            const std::filesystem::path link = std::filesystem::path(WINE_PREFIX) / "dosdevices" / com;
            if (::symlink(line_name, link.c_str()) == 0) {
                link_ = link;
                name_ = "COM" + std::to_string(number);
            }
        }
    }

    ~linked_serial_port()
    {
        if (!link_.empty())
            ::unlink(link_.c_str());
        for (int fd : {caller_, line_})
            if (fd >= 0)
                ::close(fd);
    }

    linked_serial_port(const linked_serial_port&) = delete;
    linked_serial_port& operator=(const linked_serial_port&) = delete;

    // As Windows names it; empty when there is none.
    const std::string& name() const { return name_; }

    // Once every Windows process has let go of the port: all that came
    // through it, to the end that the pty shows once the line is closed.
    std::string everything_written()
    {
        ::close(line_);
        line_ = -1;
        return child::read_all(caller_);
    }

private:
    int caller_ = -1;
    int line_ = -1;
    std::filesystem::path link_;
    std::string name_;
};

// A serial port that the BBS opened for overlapped I/O, alone or with the
// BBS's own read of the caller's keys pending on it, gets every byte of the
// run, though it refuses a WriteFile with no OVERLAPPED, as a file opened so
// does.
class AnOverlappedSerialPort : public OnAHandle {};

INSTANTIATE_TEST_SUITE_P(SerialPorts, AnOverlappedSerialPort,
    ::testing::Combine(::testing::ValuesIn(windows_builds),
        ::testing::Values("overlapped-serial", "shared-overlapped-serial")),
    build_and_handle_name);

TEST_P(AnOverlappedSerialPort, GetsEveryByte)
{
    linked_serial_port port;
    ASSERT_NE(port.name(), "") << "no pty, or no free COM port number in the prefix";
    launched_run run = launch(build().exe, handle() + ":" + port.name(), "never");
    ASSERT_EQ(run.launcher.failure, "");
    EXPECT_EQ(run.exit_code, "0");
    EXPECT_EQ(run.launcher.errors, "");
    run.launcher.output = port.everything_written();
    EXPECT_TRUE(is_core_output_of_its_clock(run.launcher));
}

// Where no thread can be had (the launcher reserves all the free address
// space before quote.exe's own code runs), a write that waits on its own
// event, on a pipe opened for overlapped I/O or a socket from socket(), and
// one offered again and again to a full PIPE_NOWAIT pipe still end at the
// limit: the short-stall build exits 0 no sooner and, by what it asks to
// wait, no later, with nothing of the cut write at the reader. A write that blocks inside WriteFile, on a
// synchronous pipe, cannot be cut short then.
class WithNoThreadToBeHad : public OnAHandle {};

INSTANTIATE_TEST_SUITE_P(FullHandles, WithNoThreadToBeHad,
    ::testing::Combine(::testing::ValuesIn(windows_builds),
        ::testing::Values("nowait-pipe", "overlapped-pipe", "overlapped-socket")),
    build_and_handle_name);

TEST_P(WithNoThreadToBeHad, AReaderWhoNeverReadsHoldsTheShortStallBuildForItsLimitAndNoLonger)
{
    if (std::string_view(build().name) == "x64")
        GTEST_SKIP() << "Wine takes minutes to reserve a 64-bit process's address space";
    const launched_run run = launch(build().short_stall_exe, handle() + "+no-thread", "never", relay_channels);
    ASSERT_EQ(run.launcher.failure, "");
    const std::vector<std::string> threads = returns_in(run.launcher.errors, run.process, "KERNEL32.CreateThread");
    ASSERT_EQ(threads.size(), 1u) << "the trace shows no CreateThread of quote.exe";
    ASSERT_EQ(std::stoull(threads.front(), nullptr, 16), 0u) << "quote.exe had its thread";
    EXPECT_TRUE(held_for_the_short_limit_and_no_longer(run));
    EXPECT_TRUE(tries_no_more_often_than_every_10_ms(run));
    EXPECT_EQ(run.launcher.output, "");
}

// Each case waits for a second whose run is two writes, at worst 92 seconds
// away (8 for Wine to start, and 84 more): the two kinds of anonymous pipe,
// where the writer differs.
class AReaderWhoReadsSlowly : public OnAHandle {};

INSTANTIATE_TEST_SUITE_P(FullHandles, AReaderWhoReadsSlowly,
    ::testing::Combine(::testing::ValuesIn(windows_builds), ::testing::Values("pipe", "nowait-pipe")),
    build_and_handle_name);

TEST_P(AReaderWhoReadsSlowly, GetsEveryByteWhenEachReadComesSoonerThanTheLimitThoughAllTakeLonger)
{
    // Each read makes room for one write of 512 bytes: each of the run's two
    // writes waits for a little more than half the limit, both together for
    // longer than the limit, and a read that a busy machine holds back by
    // almost half the limit still comes in time.
    const auto between_reads = std::chrono::milliseconds(short_stall_limit) / 2 + 100ms;
    // A busy machine can hold the reader, or quote.exe's return from a
    // write, back for longer still, or start the run past its second: then
    // the run tells nothing, and is made once more. What it cannot do is
    // make the run end sooner: the first block is taken no sooner than the
    // first read, and a limit started anew there ends no sooner than the
    // limit after it.
    for (int attempt = 1;; ++attempt) {
        const launched_run run = launch(build().short_stall_exe, handle(),
            std::to_string(between_reads.count()) + ":512", "-all",
            // some seconds from now: time for Wine to start the launcher on
            // a busy machine
            child::next_second_with_two_writes(child::clock_before_a_run() + 8));
        ASSERT_EQ(run.launcher.failure, "");
        ASSERT_NE(run.exit_code, "held") << "quote.exe still waited after " << run.ran.count() << " ms";
        EXPECT_EQ(run.exit_code, "0");
        EXPECT_EQ(run.launcher.errors, "");
        EXPECT_GT(run.ran, short_stall_limit) << "the reader was not slower than the limit";
        const std::string& got = run.launcher.output;
        const bool whole = is_core_output_of_its_clock(run.launcher);
        if (whole && got.size() > 512)
            return;
        if (!whole && !got.empty()) {
            ASSERT_GE(run.ran, between_reads + short_stall_limit)
                << "quote.exe dropped the rest sooner than the limit after its first block was taken: "
                << ::testing::PrintToString(got);
        }
        if (attempt == 2)
            GTEST_SKIP() << "twice the machine held the reader or quote.exe back past the limit, or started the "
                            "run past its second: it wrote "
                         << got.size() << " bytes in " << run.ran.count() << " ms";
    }
}

}  // namespace
