// QUOTE.COM, the MS-DOS build, run in DOSBox with no window and no sound.
// It is judged by the clock it reads: WATCH.COM (launcher/watch.s) runs it
// and reads the DOS clock right before and right after, in the same DOSBox
// run. What it writes to a DOS file or to a COM port must be the host core's
// bytes for a second of that window, which are the bytes that the Linux build
// writes in that second, handed to DOS as the core hands them to a file, or
// a byte at a time to a device; every run must end with exit code 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.hpp"
#include "generator.hpp"
#include "platform/calendar.hpp"
#include "recording_platform.hpp"

namespace {

namespace fs = std::filesystem;

// The batch line after each program echoes this word into a file of its
// own when the exit code is 0. DOSBox's shell opens a line's redirection
// before it weighs the IF, so the file is made either way, and is empty
// for any other exit code.
const std::string exit_code_0 = "zero";

// A date and a time as DOS functions 2Ah and 2Ch give them:
//   date: CX the year, DH the month, DL the day
//   time: CH the hour, CL the minute, DH the second, DL the hundredths
struct dos_clock {
    std::uint16_t date_cx, date_dx, time_cx, time_dx;
};

dos_clock dos_clock_at(const calendar::civil_time& at, int hundredths)
{
    return {static_cast<std::uint16_t>(at.year), static_cast<std::uint16_t>(at.month << 8 | at.day),
        static_cast<std::uint16_t>(at.hour << 8 | at.minute), static_cast<std::uint16_t>(at.second << 8 | hundredths)};
}

std::int64_t seconds_of(const dos_clock& clock)
{
    return calendar::seconds_since_1970({
        .year = clock.date_cx,
        .month = clock.date_dx >> 8,
        .day = clock.date_dx & 0xFF,
        .hour = clock.time_cx >> 8,
        .minute = clock.time_cx & 0xFF,
        .second = clock.time_dx >> 8,
    });
}

std::string shown(std::int64_t seconds_since_1970)
{
    const std::time_t t = seconds_since_1970;
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

// What WATCH.COM does around a run of QUOTE.COM.
struct watch {
    // Start the run in the first half of a second of the DOS clock, so that
    // it ends in that second too.
    bool early_in_a_second = true;
    // A clock of the test's own: QUOTE.COM's first date or time calls get
    // the first reading, the rest the second.
    struct script {
        int calls_on_the_first;
        dos_clock first, second;
    };
    std::optional<script> scripted_clock = std::nullopt;
    // A device that fails, as a modem that dropped its line would: from this
    // write to handle 1 on, counting from 1, each raises a critical error
    // with this code: as MS-DOS does, once, and the write fails; or as
    // FreeDOS does, once for each byte, and the write is reported done.
    enum class dos { ms_dos, freedos };
    struct failure {
        int from_write;
        std::uint8_t error;
        dos failing_as = dos::ms_dos;
    };
    std::optional<failure> failing_device = std::nullopt;
    // Handle 1 on a write-protected disk: DOS takes each write into its
    // buffers, and their write-out raises a critical error when handle 1 is
    // committed or closed, or, once the program has ended with it open, to
    // the shell's handler.
    bool write_protected_disk = false;
};

// Error codes of a critical error, as DOS gives them in DI.
constexpr std::uint8_t not_ready = 0x02, write_fault = 0x0A;

// What WATCH.COM noted of a run.
struct watch_log {
    // The DOS clock before and after it, in seconds since 1970.
    std::int64_t earliest = 0, latest = 0;
    std::size_t writes = 0;  // to handle 1
    std::vector<std::size_t> write_sizes;  // what each of them offered
    std::size_t critical_errors = 0;  // raised for the failing device
    std::size_t answered_fail = 0;  // of those, by the program's own handler or the shell's
    std::size_t prompts = 0;  // how often the shell's handler was asked
    bool shells_handler_after = false;  // INT 24h was the shell's again after the run
};

// One line of the batch file: a program and its redirections, run by
// DOSBox's shell or by WATCH.COM.
struct batch_line {
    batch_line(std::string command, std::optional<watch> watched = std::nullopt)
        : command(std::move(command)), watched(std::move(watched))
    {
    }
    batch_line(const char* command) : batch_line(std::string(command)) {}
    std::string command;
    std::optional<watch> watched;
};

// One DOSBox run, from start to exit, over a drive C: of its own in a
// temporary folder that holds QUOTE.COM, WATCH.COM and whatever the programs
// write. Each program is followed by a line that notes whether its exit code
// was 0.
class dosbox_run {
public:
    explicit dosbox_run(const std::vector<batch_line>& lines, const std::string& serial1 = "disabled",
        const std::vector<std::pair<std::string, std::string>>& more_files = {})
    {
        char folder[] = "/tmp/quote-dosbox-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            failure_ = "cannot make a temporary folder for DOSBox";
            return;
        }
        folder_ = folder;
        fs::create_directory(folder_ / "c");
        fs::create_directory(folder_ / "home");
        fs::copy_file(QUOTE_COM, folder_ / "c" / "QUOTE.COM");
        fs::copy_file(WATCH_COM, folder_ / "c" / "WATCH.COM");
        for (const auto& [name, bytes] : more_files)
            std::ofstream(folder_ / "c" / name, std::ios::binary) << bytes;

        std::string autoexec = "mount c " + (folder_ / "c").string() + "\nc:\n";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string command = lines[i].command;
            if (lines[i].watched) {
                std::ofstream(folder_ / "c" / watch_settings(i), std::ios::binary)
                    << settings_for(*lines[i].watched, watch_log_name(i));
                // The settings come on standard input, the tail names the program.
                command = "WATCH.COM " + command + " < " + watch_settings(i);
            }
            autoexec += command + "\nIF NOT ERRORLEVEL 1 ECHO " + exit_code_0 + "> " + marker(i) + "\n";
        }
        std::ofstream(folder_ / "dosbox.conf") << "[sdl]\nfullscreen=false\n"
                                                  "[mixer]\nnosound=true\n"
                                                  "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
                                                  "[sblaster]\nsbtype=none\n"
                                                  "[gus]\ngus=false\n"
                                                  "[midi]\nmpu401=none\nmididevice=none\n"
                                                  "[serial]\nserial1="
                                               << serial1
                                               << "\nserial2=disabled\nserial3=disabled\nserial4=disabled\n"
                                                  "[autoexec]\n"
                                               << autoexec << "exit\n";

        // SDL's dummy drivers: no display and no sound device needed. DOSBox
        // sets the DOS date and time once, at start-up, from the host's local
        // time; DOS keeps no zone and QUOTE.COM takes its clock as UTC, so
        // DOSBox's local time is made UTC here. HOME keeps it out of ours.
        // A program that hangs would keep DOSBox running for ever: timeout
        // stops it after a minute, far longer than any run here takes.
        dosbox_ = child::run({"timeout", "--foreground", "--kill-after=5", std::to_string(deadline_seconds), DOSBOX,
                                 "-conf", (folder_ / "dosbox.conf").string()},
            child::output::pipe,
            {"PATH=/usr/bin:/bin", "HOME=" + (folder_ / "home").string(), "TZ=UTC0", "SDL_VIDEODRIVER=dummy",
                "SDL_AUDIODRIVER=dummy"});
        const bool stopped = WIFEXITED(dosbox_.status) && WEXITSTATUS(dosbox_.status) == timed_out;
        if (stopped)
            failure_ = "DOSBox did not end within " + std::to_string(deadline_seconds) +
                       " seconds: a program in it hangs\nits log:\n" + dosbox_.stdout_bytes;
        else if (!child::exited_zero(dosbox_))
            failure_ = "DOSBox failed: " + child::describe(dosbox_) + "\nits log:\n" + dosbox_.stdout_bytes;
    }

    ~dosbox_run()
    {
        std::error_code ignored;
        if (!folder_.empty())
            fs::remove_all(folder_, ignored);
    }

    dosbox_run(const dosbox_run&) = delete;
    dosbox_run& operator=(const dosbox_run&) = delete;

    // Empty when DOSBox ran to its end; otherwise why not.
    const std::string& failure() const { return failure_; }

    bool has_file(const std::string& name) const { return fs::exists(folder_ / "c" / name); }
    std::string file(const std::string& name) const { return child::read_file(folder_ / "c" / name); }
    bool exited_zero(std::size_t line) const { return file(marker(line)) == exit_code_0 + "\r\n"; }

    // What WATCH.COM noted of the run on this line; nothing when it left no
    // whole log.
    std::optional<watch_log> watched(std::size_t line) const
    {
        const std::string log = file(watch_log_name(line));
        if (log.size() != 2 * (log_clock_words + 1 + most_writes_noted + log_critical_error_words))
            return std::nullopt;
        const auto word = [&](std::size_t i) {
            return static_cast<std::uint16_t>(static_cast<std::uint8_t>(log[2 * i]) |
                                              static_cast<std::uint8_t>(log[2 * i + 1]) << 8);
        };
        // Before the run and after it, the date, the time and the date once
        // more. Should midnight fall between the two dates, the time belongs
        // to either: the earlier one before the run, the later one after.
        watch_log noted;
        noted.earliest = seconds_of({word(0), word(1), word(2), word(3)});
        noted.latest = seconds_of({word(10), word(11), word(8), word(9)});
        noted.writes = word(log_clock_words);
        for (std::size_t i = 0; i < std::min(noted.writes, most_writes_noted); ++i)
            noted.write_sizes.push_back(word(log_clock_words + 1 + i));
        const std::size_t critical_error_words = log_clock_words + 1 + most_writes_noted;
        noted.critical_errors = word(critical_error_words);
        noted.answered_fail = word(critical_error_words + 1);
        noted.prompts = word(critical_error_words + 2);
        noted.shells_handler_after = word(critical_error_words + 3) == 1;
        return noted;
    }

    std::string log() const { return dosbox_.stdout_bytes + dosbox_.stderr_bytes; }

private:
    static constexpr int deadline_seconds = 60;
    static constexpr int timed_out = 124;  // timeout's exit status when it stopped the command
    static constexpr std::size_t log_clock_words = 12;
    static constexpr std::size_t most_writes_noted = 1024;
    static constexpr std::size_t log_critical_error_words = 4;

    static std::string marker(std::size_t line) { return "EXIT" + std::to_string(line + 1) + ".TXT"; }
    static std::string watch_settings(std::size_t line) { return "WATCH" + std::to_string(line + 1) + ".IN"; }
    static std::string watch_log_name(std::size_t line) { return "WATCH" + std::to_string(line + 1) + ".LOG"; }

    // The settings as WATCH.COM reads them: the log's name in 13 bytes, the
    // flags, the number of calls that get the first reading, the two
    // readings, the first write that fails (0 for none) and its error code;
    // words with the low byte first.
    static std::string settings_for(const watch& how, const std::string& log_name)
    {
        constexpr char early_in_a_second = 1, scripted = 2, failing_as_freedos = 4, write_protected = 8;
        std::string settings = log_name;
        settings.resize(13, '\0');
        const watch::failure failing = how.failing_device.value_or(watch::failure{0, 0});
        settings += static_cast<char>((how.early_in_a_second ? early_in_a_second : 0) |
                                      (how.scripted_clock ? scripted : 0) |
                                      (failing.failing_as == watch::dos::freedos ? failing_as_freedos : 0) |
                                      (how.write_protected_disk ? write_protected : 0));
        const watch::script script = how.scripted_clock.value_or(watch::script{});
        settings += static_cast<char>(script.calls_on_the_first);
        const auto add_word = [&](std::uint16_t word) {
            settings += static_cast<char>(word & 0xFF);
            settings += static_cast<char>(word >> 8);
        };
        for (const dos_clock& reading : {script.first, script.second})
            for (const std::uint16_t word : {reading.date_cx, reading.date_dx, reading.time_cx, reading.time_dx})
                add_word(word);
        add_word(static_cast<std::uint16_t>(failing.from_write));
        settings += static_cast<char>(failing.error);
        return settings;
    }

    fs::path folder_;
    child::result dosbox_;
    std::string failure_;
};

enum class destination { file, character_device };

// What QUOTE.COM hands DOS, write by write, in the run of this second: the
// core's blocks of 512 into a file, and each byte on its own to a device.
std::vector<std::string> dos_writes_of_the_run(std::int64_t second, destination to)
{
    const std::uint16_t seed = quote::randomize(second);
    if (to == destination::file)
        return recording::hand_overs_for_seed(seed, false);
    std::vector<std::string> bytes;
    for (const char byte : recording::output_for_seed(seed))
        bytes.emplace_back(1, byte);
    return bytes;
}

std::vector<std::size_t> sizes_of(const std::vector<std::string>& writes)
{
    std::vector<std::size_t> sizes;
    for (const std::string& write : writes)
        sizes.push_back(write.size());
    return sizes;
}

// Write sizes as a failure message shows them, a run of one size once:
// "512, 37" or "1 (x 560)".
std::string shown(const std::vector<std::size_t>& sizes)
{
    std::string text;
    for (std::size_t i = 0; i < sizes.size();) {
        std::size_t same = 1;
        while (i + same < sizes.size() && sizes[i + same] == sizes[i])
            ++same;
        text += (text.empty() ? "" : ", ") + std::to_string(sizes[i]) +
                (same > 1 ? " (x " + std::to_string(same) + ")" : "");
        i += same;
    }
    return "[" + text + "]";
}

// For a failure message: what QUOTE.COM handed DOS, and what the core does
// for the last second it may have read.
std::string what_it_wrote_and_the_core_writes(
    const watch_log& noted, const std::optional<std::string>& bytes, destination to, std::int64_t last)
{
    std::string text = ": it made " + std::to_string(noted.writes) + " writes of " + shown(noted.write_sizes);
    if (bytes)
        text += " and wrote " + ::testing::PrintToString(*bytes);
    return text + "\n  the core for the last second hands DOS writes of " +
           shown(sizes_of(dos_writes_of_the_run(last, to))) + " and writes " +
           ::testing::PrintToString(recording::output_for_seed(quote::randomize(last)));
}

// Whether the run on this line of a DOSBox run handed DOS the core's run for
// a second from `first` to `last`: the host core's bytes for that second, in
// the writes that QUOTE.COM makes of them to a file or to a character device.
// `bytes` is what reached the file or the line, or nothing where the test
// cannot see it (NUL, the screen).
::testing::AssertionResult is_the_core_run_of_a_second_in(const dosbox_run& run, std::size_t line,
    std::int64_t first, std::int64_t last, const std::optional<std::string>& bytes, destination to)
{
    const std::optional<watch_log> noted = run.watched(line);
    if (!noted)
        return ::testing::AssertionFailure() << "WATCH.COM left no log of line " << line + 1 << "; DOSBox's log:\n"
                                             << run.log();
    // The log holds the sizes of the first 1024 writes alone.
    for (std::int64_t second = first; second <= last; ++second)
        if (noted->writes == noted->write_sizes.size() &&
            noted->write_sizes == sizes_of(dos_writes_of_the_run(second, to)) &&
            (!bytes || *bytes == recording::output_for_seed(quote::randomize(second))))
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "QUOTE.COM's run is the core's for no second from " << shown(first)
                                         << " to " << shown(last)
                                         << what_it_wrote_and_the_core_writes(*noted, bytes, to, last);
}

// The same, for a second of the DOS clock that WATCH.COM read around the run.
::testing::AssertionResult is_the_core_run_of_its_dos_clock(const dosbox_run& run, std::size_t line,
    const std::optional<std::string>& bytes, destination to)
{
    const std::optional<watch_log> noted = run.watched(line);
    if (!noted)
        return ::testing::AssertionFailure() << "WATCH.COM left no log of line " << line + 1 << "; DOSBox's log:\n"
                                             << run.log();
    return is_the_core_run_of_a_second_in(run, line, noted->earliest, noted->latest, bytes, to);
}

// Whether the run on this line handed DOS the start of the core's run for a
// second of its DOS clock, up to the write from which the device failed:
// the writes up to that one offered, those before it arrived (`bytes`,
// where the test can see them), and none after it.
::testing::AssertionResult is_the_core_run_up_to_write(const dosbox_run& run, std::size_t line,
    std::size_t failing_write, const std::optional<std::string>& bytes, destination to)
{
    const std::optional<watch_log> noted = run.watched(line);
    if (!noted)
        return ::testing::AssertionFailure() << "WATCH.COM left no log of line " << line + 1 << "; DOSBox's log:\n"
                                             << run.log();
    for (std::int64_t second = noted->earliest; second <= noted->latest; ++second) {
        const std::vector<std::string> writes = dos_writes_of_the_run(second, to);
        std::vector<std::size_t> offered;
        std::string arrived;
        for (std::size_t i = 0; i < std::min(failing_write, writes.size()); ++i) {
            offered.push_back(writes[i].size());
            if (i + 1 < failing_write)
                arrived += writes[i];
        }
        if (noted->writes == offered.size() && noted->write_sizes == offered && (!bytes || *bytes == arrived))
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "QUOTE.COM's run up to write " << failing_write
                                         << " is the core's for no second from " << shown(noted->earliest) << " to "
                                         << shown(noted->latest)
                                         << what_it_wrote_and_the_core_writes(*noted, bytes, to, noted->latest);
}

// PROBE.COM: it writes a byte to handle 1 and ends with exit code 0 only
// when DOS refused it with this error, 1 when DOS took it.
//   mov ah, 40h; mov bx, 1; mov cx, 1; mov dx, 100h; int 21h
//   jnc taken; sub al, ERROR; mov ah, 4Ch; int 21h
//   taken: mov ax, 4C01h; int 21h
// The literals hold NUL bytes: they are std::string literals, whose size
// is all of them, where a C string would end at the first.
std::string probe_refused_with(std::uint8_t error)
{
    using namespace std::string_literals;
    return "\xB4\x40\xBB\x01\x00\xB9\x01\x00\xBA\x00\x01\xCD\x21\x73\x06\x2C"s + static_cast<char>(error) +
           "\xB4\x4C\xCD\x21\xB8\x01\x4C\xCD\x21"s;
}

// Sleeps into the first moments of the next second of the host clock.
void wait_for_the_next_second()
{
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(5));
}

TEST(QuoteComInDosbox, WritesTheCoreBytesOfItsSecondToAFileInEachOfThreeSeconds)
{
    // DOSBox sets the DOS clock from the host's as it starts, so each run
    // here, started in a second of the host clock after the one before,
    // shows QUOTE.COM a second and a seed of its own.
    for (int run_number = 1; run_number <= 3; ++run_number) {
        SCOPED_TRACE("DOSBox run " + std::to_string(run_number));
        wait_for_the_next_second();
        const dosbox_run run({{"QUOTE.COM > OUT.TXT", watch{}}});
        ASSERT_EQ(run.failure(), "");
        ASSERT_TRUE(run.has_file("OUT.TXT")) << run.log();
        EXPECT_TRUE(is_the_core_run_of_its_dos_clock(run, 0, run.file("OUT.TXT"), destination::file));
        EXPECT_TRUE(run.exited_zero(0)) << run.log();
    }
}

// Every build type links, and what it builds writes the same bytes: the
// debug builds as the shipped one.
TEST(QuoteComInDosbox, EachBuildTypeWritesTheCoreBytesOfItsSecond)
{
    const std::vector<std::pair<std::string, std::string>> builds = {
        {"QUOTEDBG.COM", child::read_file(QUOTE_COM_DEBUG)}, {"QUOTERDI.COM", child::read_file(QUOTE_COM_RELWITHDEBINFO)}};
    for (const auto& [name, bytes] : builds)
        ASSERT_FALSE(bytes.empty()) << name << " was not built";
    const dosbox_run run({{builds[0].first + " > DBG.TXT", watch{}}, {builds[1].first + " > RDI.TXT", watch{}}},
        "disabled", builds);
    ASSERT_EQ(run.failure(), "");
    for (std::size_t line = 0; line < 2; ++line) {
        const std::string output = line == 0 ? "DBG.TXT" : "RDI.TXT";
        SCOPED_TRACE(builds[line].first);
        ASSERT_TRUE(run.has_file(output)) << run.log();
        EXPECT_TRUE(is_the_core_run_of_its_dos_clock(run, line, run.file(output), destination::file));
        EXPECT_TRUE(run.exited_zero(line)) << run.log();
    }
}

// Listens on a port of the loopback interface for DOSBox's COM1, which
// connects to it as a null-modem cable would.
class serial_line {
public:
    serial_line()
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(socket_, 1) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }

    ~serial_line()
    {
        if (socket_ >= 0)
            ::close(socket_);
    }

    serial_line(const serial_line&) = delete;
    serial_line& operator=(const serial_line&) = delete;

    int port() const { return port_; }  // 0 when the line could not be laid

    // Once DOSBox has ended: what it sent, all of it waiting in the
    // kernel. False when it never connected.
    bool received(std::string& bytes) const
    {
        pollfd waiting{socket_, POLLIN, 0};
        if (::poll(&waiting, 1, 0) != 1)
            return false;
        const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return false;
        bytes += child::read_all(connection);
        ::close(connection);
        return true;
    }

private:
    int socket_ = -1;
    int port_ = 0;
};

TEST(QuoteComInDosbox, WritesToTheCharacterDevicesComNulAndConAndExitsZero)
{
    const serial_line line;
    ASSERT_NE(line.port(), 0) << "cannot listen on the loopback interface";
    // transparent: the bytes as they are, with no escapes for the modem
    // lines. txdelay 0: each byte leaves at once, where DOSBox would
    // otherwise gather them and drop what it still holds when it exits.
    const std::string null_modem =
        "nullmodem server:127.0.0.1 port:" + std::to_string(line.port()) + " transparent:1 txdelay:0";
    // The first run starts early in a second of the DOS clock; the others
    // follow it at once, within a few emulated milliseconds.
    const watch right_after{.early_in_a_second = false};
    const dosbox_run run({{"QUOTE.COM > COM1", watch{}}, {"QUOTE.COM > NUL", right_after}, {"QUOTE.COM", right_after}},
        null_modem);
    ASSERT_EQ(run.failure(), "");

    std::string sent;
    ASSERT_TRUE(line.received(sent)) << "DOSBox never connected its COM1; its log:\n" << run.log();
    EXPECT_TRUE(is_the_core_run_of_its_dos_clock(run, 0, sent, destination::character_device)) << "to COM1";
    EXPECT_TRUE(is_the_core_run_of_its_dos_clock(run, 1, std::nullopt, destination::character_device)) << "to NUL";
    EXPECT_TRUE(is_the_core_run_of_its_dos_clock(run, 2, std::nullopt, destination::character_device))
        << "to CON, the screen";
    EXPECT_TRUE(run.exited_zero(0)) << "to COM1\n" << run.log();
    EXPECT_TRUE(run.exited_zero(1)) << "to NUL\n" << run.log();
    EXPECT_TRUE(run.exited_zero(2)) << "to CON, the screen\n" << run.log();
}

TEST(QuoteComInDosbox, TakesTheTimeWithItsOwnDateWhenMidnightFallsBetweenItsClockCalls)
{
    // DOSBox's own clock never passes midnight: its date stays the one it
    // started with, and its time counts on past 24:00. So WATCH.COM stands in
    // for it with a clock that turns from the last hundredth of a day to the
    // next day between two of QUOTE.COM's date or time calls: after the
    // first, or after the second. The seed may come from either side of
    // midnight; the date of the one with the time of the other is a day off.
    const struct {
        calendar::civil_time last_second, next_day;
        int calls_before_midnight;
    } cases[] = {
        {{1999, 12, 31, 23, 59, 59}, {2000, 1, 1, 0, 0, 0}, 1},
        {{1999, 12, 31, 23, 59, 59}, {2000, 1, 1, 0, 0, 0}, 2},
        {{2000, 2, 29, 23, 59, 59}, {2000, 3, 1, 0, 0, 0}, 1},  // the leap day of a 400th year
        {{2038, 1, 19, 23, 59, 59}, {2038, 1, 20, 0, 0, 0}, 2},  // past a signed 32-bit count of seconds
    };
    std::vector<batch_line> lines;
    for (const auto& c : cases) {
        ASSERT_EQ(calendar::seconds_since_1970(c.next_day), calendar::seconds_since_1970(c.last_second) + 1);
        lines.push_back({"QUOTE.COM > NIGHT" + std::to_string(lines.size() + 1) + ".TXT",
            watch{.early_in_a_second = false,
                .scripted_clock = watch::script{c.calls_before_midnight, dos_clock_at(c.last_second, 99),
                    dos_clock_at(c.next_day, 0)}}});
    }
    const dosbox_run run(lines);
    ASSERT_EQ(run.failure(), "");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("midnight after " + shown(calendar::seconds_since_1970(cases[i].last_second)) + ", after call " +
                     std::to_string(cases[i].calls_before_midnight));
        EXPECT_TRUE(is_the_core_run_of_a_second_in(run, i, calendar::seconds_since_1970(cases[i].last_second),
            calendar::seconds_since_1970(cases[i].next_day), run.file("NIGHT" + std::to_string(i + 1) + ".TXT"),
            destination::file));
        EXPECT_TRUE(run.exited_zero(i)) << run.log();
    }
}

TEST(QuoteComInDosbox, TheExitCodeCheckTellsAFailingProgram)
{
    // EXIT3.COM: mov ax, 4C03h; int 21h. It ends with exit code 3.
    const dosbox_run run({"EXIT3.COM"}, "disabled", {{"EXIT3.COM", "\xB8\x03\x4C\xCD\x21"}});
    ASSERT_EQ(run.failure(), "");
    EXPECT_FALSE(run.exited_zero(0)) << run.log();
}

TEST(QuoteComInDosbox, DropsItsOutputAndExitsZeroWhenDosRefusesEveryWrite)
{
    // NOSTDOUT.COM closes handle 1 and runs the program named after it, so
    // that DOS refuses each of that program's writes with error 6 (invalid
    // handle), and ends with the program's exit code; when it cannot run the
    // program, or the program does not end normally, with one of its own.
    // PROBE.COM shows that the program run gets the handle closed: DOS
    // refuses its write with error 6.
    const std::string probe = probe_refused_with(6);
    // Should QUOTE.COM hang, DOSBox is stopped, and the run has failed.
    const dosbox_run run({"NOSTDOUT.COM QUOTE.COM", "NOSTDOUT.COM PROBE.COM", "PROBE.COM", "NOSTDOUT.COM MISSING.COM"},
        "disabled", {{"NOSTDOUT.COM", child::read_file(NOSTDOUT_COM)}, {"PROBE.COM", probe}});
    ASSERT_EQ(run.failure(), "");
    EXPECT_TRUE(run.exited_zero(0)) << "QUOTE.COM with every write refused\n" << run.log();
    EXPECT_TRUE(run.exited_zero(1)) << "DOS took a write to the handle closed by NOSTDOUT.COM\n" << run.log();
    EXPECT_FALSE(run.exited_zero(2)) << "PROBE.COM ended with code 0 with its write taken\n" << run.log();
    EXPECT_FALSE(run.exited_zero(3)) << "NOSTDOUT.COM ended with code 0 with nothing to run\n" << run.log();
}

TEST(QuoteComInDosbox, AnswersACriticalErrorWithFailDropsTheRestAndExitsZero)
{
    // WATCH.COM stands in for a device that fails a write, and for the
    // shell's INT 24h, which would ask the local console "Abort, Retry,
    // Ignore, Fail?" and hold the node until someone answers: QUOTE.COM must
    // answer the critical error itself, with Fail, and drop the rest, after
    // one error, whether DOS then fails the write (as MS-DOS does) or raises
    // the error for each byte of it and reports it done (as FreeDOS does).
    // The last lines show that a program with no handler of its own reaches
    // the shell's, and that the write it answers with Fail comes back
    // refused with error 53h, or done.
    const serial_line line;
    ASSERT_NE(line.port(), 0) << "cannot listen on the loopback interface";
    using enum watch::dos;
    const struct {
        std::string output;
        destination to;
        watch::failure failing;
        const char* what;
    } cases[] = {
        {"COM1", destination::character_device, {100, not_ready, freedos}, "the modem on COM1 drops at byte 100"},
        {"NUL", destination::character_device, {1, write_fault, ms_dos}, "a device that fails at once, refused"},
        {"NUL", destination::character_device, {1, write_fault, freedos}, "a device that fails at once, done"},
        {"CUT.TXT", destination::file, {1, write_fault, ms_dos}, "into a file, at its first block"},
    };
    std::vector<batch_line> lines;
    for (const auto& c : cases)
        lines.push_back(
            {"QUOTE.COM > " + c.output, watch{.early_in_a_second = lines.empty(), .failing_device = c.failing}});
    const std::size_t probe_refused = lines.size(), probe_done = lines.size() + 1;
    lines.push_back({"PROBE.COM > NUL", watch{.early_in_a_second = false, .failing_device = {{1, write_fault, ms_dos}}}});
    lines.push_back({"PROBE.COM > NUL", watch{.early_in_a_second = false, .failing_device = {{1, write_fault, freedos}}}});
    const dosbox_run run(lines,
        "nullmodem server:127.0.0.1 port:" + std::to_string(line.port()) + " transparent:1 txdelay:0",
        {{"PROBE.COM", probe_refused_with(0x53)}});
    ASSERT_EQ(run.failure(), "");

    std::string sent;
    ASSERT_TRUE(line.received(sent)) << "DOSBox never connected its COM1; its log:\n" << run.log();
    const auto arrived = [&](const std::string& output) -> std::optional<std::string> {
        if (output == "COM1")
            return sent;
        if (output == "NUL")
            return std::nullopt;
        return run.file(output);
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::optional<watch_log> noted = run.watched(i);
        ASSERT_TRUE(noted) << "WATCH.COM left no log; DOSBox's log:\n" << run.log();
        EXPECT_EQ(noted->prompts, 0u) << "the critical error reached the shell's prompt";
        EXPECT_EQ(noted->critical_errors, 1u);
        EXPECT_EQ(noted->answered_fail, noted->critical_errors) << "QUOTE.COM answered other than Fail";
        EXPECT_TRUE(
            is_the_core_run_up_to_write(run, i, cases[i].failing.from_write, arrived(cases[i].output), cases[i].to));
        EXPECT_TRUE(noted->shells_handler_after) << "INT 24h is still QUOTE.COM's after its run";
        EXPECT_TRUE(run.exited_zero(i)) << run.log();
    }
    for (const std::size_t probe : {probe_refused, probe_done}) {
        const std::optional<watch_log> probed = run.watched(probe);
        ASSERT_TRUE(probed) << "WATCH.COM left no log of PROBE.COM; DOSBox's log:\n" << run.log();
        EXPECT_EQ(probed->prompts, 1u) << "a program with no handler of its own never reached the shell's";
        EXPECT_EQ(probed->critical_errors, 1u);
    }
    EXPECT_TRUE(run.exited_zero(probe_refused)) << "PROBE.COM's write was not refused with error 53h\n" << run.log();
    EXPECT_FALSE(run.exited_zero(probe_done)) << "PROBE.COM's write was not reported done\n" << run.log();
}

TEST(QuoteComInDosbox, HasItsOutputWrittenOutToAWriteProtectedDiskWhileItsHandlerIsSet)
{
    // On a write-protected disk, QUOTE.COM >> FILE writes into DOS's buffers,
    // and the write-out fails later. WATCH.COM stands in for that disk: the
    // write-out raises a critical error when handle 1 is committed or closed,
    // and when the program ends with it open, to the shell's handler, whose
    // prompt would hold the node. QUOTE.COM must have it written out (and
    // failed) while its own handler is set: no prompt, and exit code 0. The
    // bytes reach DOSBox's file, which is not write-protected. A probe that
    // writes a byte and ends with handle 1 open shows the prompt it would
    // meet.
    const std::string before = "an older run\r\n";
    const dosbox_run run({{"QUOTE.COM >> LOCKED.TXT", watch{.write_protected_disk = true}},
                             {"PROBE.COM >> LOCKED2.TXT", watch{.early_in_a_second = false, .write_protected_disk = true}}},
        "disabled", {{"LOCKED.TXT", before}, {"PROBE.COM", probe_refused_with(0x53)}});
    ASSERT_EQ(run.failure(), "");

    const std::optional<watch_log> noted = run.watched(0);
    ASSERT_TRUE(noted) << "WATCH.COM left no log; DOSBox's log:\n" << run.log();
    EXPECT_EQ(noted->prompts, 0u) << "the write-out failed to the shell's prompt";
    EXPECT_GE(noted->critical_errors, 1u) << "nothing was written out while QUOTE.COM ran";
    EXPECT_EQ(noted->answered_fail, noted->critical_errors) << "QUOTE.COM answered other than Fail";
    const std::string file = run.file("LOCKED.TXT");
    ASSERT_TRUE(file.starts_with(before)) << ::testing::PrintToString(file);
    EXPECT_TRUE(is_the_core_run_of_its_dos_clock(run, 0, file.substr(before.size()), destination::file));
    EXPECT_TRUE(noted->shells_handler_after) << "INT 24h is still QUOTE.COM's after its run";
    EXPECT_TRUE(run.exited_zero(0)) << run.log();

    const std::optional<watch_log> probed = run.watched(1);
    ASSERT_TRUE(probed) << "WATCH.COM left no log of PROBE.COM; DOSBox's log:\n" << run.log();
    EXPECT_EQ(probed->prompts, 1u) << "a program that ends with its output held never met the shell's prompt";
}

}  // namespace
