// QUOTE.COM, the MS-DOS build, run in DOSBox with no window and no sound.
// What it writes to a DOS file or to a COM port must be the host core's
// bytes for a second of the DOSBox run's clock, and the bytes that the Linux
// build writes in that second; every run must end with exit code 0.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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

namespace {

namespace fs = std::filesystem;

// The batch line after each program echoes this word into a file of its
// own when the exit code is 0. DOSBox's shell opens a line's redirection
// before it weighs the IF, so the file is made either way, and is empty
// for any other exit code.
const std::string exit_code_0 = "zero";

// One DOSBox run, from start to exit, over a drive C: of its own in a
// temporary folder that holds QUOTE.COM and whatever the programs write.
// Each program is followed by a line that notes whether its exit code was 0.
class dosbox_run {
public:
    explicit dosbox_run(const std::vector<std::string>& programs, const std::string& serial1 = "disabled",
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
        for (const auto& [name, bytes] : more_files)
            std::ofstream(folder_ / "c" / name, std::ios::binary) << bytes;

        std::string autoexec = "mount c " + (folder_ / "c").string() + "\nc:\n";
        for (std::size_t i = 0; i < programs.size(); ++i)
            autoexec += programs[i] + "\nIF NOT ERRORLEVEL 1 ECHO " + exit_code_0 + "> " + marker(i) + "\n";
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
    bool exited_zero(std::size_t program) const { return file(marker(program)) == exit_code_0 + "\r\n"; }

    // The bytes, with the host clock read (in UTC) before DOSBox started
    // and after it ended.
    child::result as_written(const std::string& bytes) const
    {
        child::result written = dosbox_;
        written.stdout_bytes = bytes;
        return written;
    }

    std::string log() const { return dosbox_.stdout_bytes + dosbox_.stderr_bytes; }

private:
    static constexpr int deadline_seconds = 60;
    static constexpr int timed_out = 124;  // timeout's exit status when it stopped the command

    static std::string marker(std::size_t program) { return "EXIT" + std::to_string(program + 1) + ".TXT"; }

    fs::path folder_;
    child::result dosbox_;
    std::string failure_;
};

::testing::AssertionResult is_core_output_of_its_clock(const dosbox_run& run, const std::string& file)
{
    if (!run.has_file(file))
        return ::testing::AssertionFailure() << "DOSBox left no " << file << "; its log:\n" << run.log();
    const child::result written = run.as_written(run.file(file));
    if (child::matches_a_seed_of_its_time(written))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << file << " is the core's output for no second from " << written.started
                                         << " to " << written.ended << ": "
                                         << ::testing::PrintToString(written.stdout_bytes);
}

// Sleeps into the first moments of the next second of the host clock.
void wait_for_the_next_second()
{
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(5));
}

TEST(QuoteComInDosbox, WritesTheCoreBytesOfItsSecondToAFileInEachOfThreeSeconds)
{
    // DOSBox reads the host clock once, while it starts, so one DOSBox run
    // shows one second to every program in it. Each run here starts after
    // the second in which the one before ended, so each has a seed of its own.
    for (int run_number = 1; run_number <= 3; ++run_number) {
        SCOPED_TRACE("DOSBox run " + std::to_string(run_number));
        wait_for_the_next_second();
        const dosbox_run run({"QUOTE.COM > OUT.TXT"});
        ASSERT_EQ(run.failure(), "");
        EXPECT_TRUE(is_core_output_of_its_clock(run, "OUT.TXT"));
        EXPECT_TRUE(run.exited_zero(0)) << run.log();
    }
}

TEST(QuoteComInDosbox, WritesTheBytesOfTheLinuxBuildInTheSameSecond)
{
    // The Linux build runs again and again while DOSBox runs, from before it
    // starts to after it ends, so each second that DOSBox may have shown has
    // a Linux run of its own.
    const auto linux_run = [] { return child::run({QUOTE_BINARY}, child::output::file).stdout_bytes; };
    std::vector<std::string> linux_outputs{linux_run()};
    std::atomic<bool> dosbox_ended = false;
    std::thread while_dosbox_runs([&] {
        while (!dosbox_ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            linux_outputs.push_back(linux_run());
        }
    });
    const dosbox_run run({"QUOTE.COM > OUT.TXT"});
    dosbox_ended = true;
    while_dosbox_runs.join();
    linux_outputs.push_back(linux_run());

    ASSERT_EQ(run.failure(), "");
    ASSERT_TRUE(run.has_file("OUT.TXT")) << run.log();
    const std::string dos_output = run.file("OUT.TXT");
    bool found = false;
    for (const std::string& linux_output : linux_outputs)
        found = found || linux_output == dos_output;
    EXPECT_TRUE(found) << "QUOTE.COM wrote " << ::testing::PrintToString(dos_output) << "\nand none of the "
                       << linux_outputs.size() << " runs of the Linux build around it wrote that; the first: "
                       << ::testing::PrintToString(linux_outputs.front());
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
    const dosbox_run run({"QUOTE.COM > COM1", "QUOTE.COM > NUL", "QUOTE.COM"}, null_modem);
    ASSERT_EQ(run.failure(), "");

    std::string sent;
    ASSERT_TRUE(line.received(sent)) << "DOSBox never connected its COM1; its log:\n" << run.log();
    EXPECT_TRUE(child::matches_a_seed_of_its_time(run.as_written(sent)))
        << "COM1 got " << ::testing::PrintToString(sent);
    EXPECT_TRUE(run.exited_zero(0)) << "to COM1\n" << run.log();
    EXPECT_TRUE(run.exited_zero(1)) << "to NUL\n" << run.log();
    EXPECT_TRUE(run.exited_zero(2)) << "to CON, the screen\n" << run.log();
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
    // PROBE.COM shows that the program run gets the handle closed: it writes
    // a byte to handle 1 and ends with exit code 0 only when DOS refused it
    // with error 6, 1 when DOS took it.
    //   mov ah, 40h; mov bx, 1; mov cx, 1; mov dx, 100h; int 21h
    //   jnc taken; sub al, 6; mov ah, 4Ch; int 21h
    //   taken: mov ax, 4C01h; int 21h
    const std::string probe = "\xB4\x40\xBB\x01\x00\xB9\x01\x00\xBA\x00\x01\xCD\x21"
                              "\x73\x06\x2C\x06\xB4\x4C\xCD\x21\xB8\x01\x4C\xCD\x21";
    // Should QUOTE.COM hang, DOSBox is stopped, and the run has failed.
    const dosbox_run run({"NOSTDOUT.COM QUOTE.COM", "NOSTDOUT.COM PROBE.COM", "PROBE.COM", "NOSTDOUT.COM MISSING.COM"},
        "disabled", {{"NOSTDOUT.COM", child::read_file(NOSTDOUT_COM)}, {"PROBE.COM", probe}});
    ASSERT_EQ(run.failure(), "");
    EXPECT_TRUE(run.exited_zero(0)) << "QUOTE.COM with every write refused\n" << run.log();
    EXPECT_TRUE(run.exited_zero(1)) << "DOS took a write to the handle closed by NOSTDOUT.COM\n" << run.log();
    EXPECT_FALSE(run.exited_zero(2)) << "PROBE.COM ended with code 0 with its write taken\n" << run.log();
    EXPECT_FALSE(run.exited_zero(3)) << "NOSTDOUT.COM ended with code 0 with nothing to run\n" << run.log();
}

}  // namespace
