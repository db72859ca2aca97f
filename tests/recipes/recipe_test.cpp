// The README's recipes, run as a sysop would run them, against the real
// binary: socat and inetd on the loopback interface, telnetd started by inetd
// with a logon script, each BBS package's door wrapper on a pty as its
// package starts it, a login profile for callers on a UTF-8 terminal, and
// quote.exe in a new Wine prefix.
// A caller must get the exact bytes of the run of a second between the clock
// read before it connects and the clock read after the last byte, and a
// caller who hangs up must leave no process behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "child_process.hpp"
#include "generator.hpp"
#include "recording_platform.hpp"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for a loaded machine, and well short of the minute for which
// quote waits on a stalled write: a run held by its connection shows as a
// process left behind.
constexpr auto patience = 20s;

class scratch_folder {
public:
    scratch_folder()
    {
        char name[] = "/tmp/quote-recipe-XXXXXX";
        if (::mkdtemp(name) != nullptr)
            path_ = name;
    }
    ~scratch_folder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    std::string file(const std::string& name, const std::string& contents, bool executable = false) const
    {
        const std::filesystem::path file = path_ / name;
        std::ofstream(file, std::ios::binary) << contents;
        if (executable)
            std::filesystem::permissions(file, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
        return file.string();
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// A listener (socat, inetd) of the test's own, with its standard error in a
// file for the failure message, ended when the test ends.
class listener {
public:
    listener(const std::vector<std::string>& command, const scratch_folder& scratch) : log_(scratch.path() + "/log")
    {
        const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = child::start(command, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}, log, log);
        ::close(log);
    }
    ~listener()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    pid_t pid() const { return pid_; }
    std::string log() const { return child::read_file(log_); }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// A port of the loopback interface that nothing listens on now.
int free_port()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

// A caller's connection, made once the listener has begun to listen.
int call(int port)
{
    const auto deadline = steady::now() + patience;
    do {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return s;
        ::close(s);
        std::this_thread::sleep_for(20ms);
    } while (steady::now() < deadline);
    return -1;
}

// A caller who hangs up at once: the connection is reset, not closed in
// order, as when a modem drops the line.
void hang_up(int connection)
{
    const linger reset{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(connection);
}

// The test's living descendants but one, found through their parents in
// /proc. The test is a subreaper, so a process orphaned on the way (a
// program whose daemon has gone) comes back to it, and it reaps those that
// have ended.
std::vector<pid_t> living_descendants_but(pid_t kept)
{
    std::vector<std::pair<pid_t, pid_t>> parents;
    std::vector<pid_t> zombies;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            const std::string stat = child::read_file("/proc/" + std::string(entry->d_name) + "/stat");
            const std::size_t after_name = stat.rfind(')');
            if (pid <= 0 || after_name == std::string::npos)
                continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(stat.c_str() + after_name + 1, " %c %d", &state, &parent) != 2)
                continue;
            if (state == 'Z')
                zombies.push_back(pid);
            else
                parents.emplace_back(pid, parent);
        }
        ::closedir(proc);
    }
    for (const pid_t zombie : zombies)
        if (zombie != kept)
            ::waitpid(zombie, nullptr, WNOHANG);
    std::vector<pid_t> found = {::getpid()};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == found[i] && std::find(found.begin(), found.end(), pid) == found.end())
                found.push_back(pid);
    found.erase(found.begin());
    std::erase(found, kept);
    return found;
}

// Whether the test's descendants but one (a listener, which lives on) have
// all ended before the test's patience runs out.
bool every_descendant_but_ends(pid_t kept)
{
    const auto deadline = steady::now() + patience;
    while (!living_descendants_but(kept).empty()) {
        if (steady::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Whether the processes that a listener started for its callers have all
// ended in time.
bool every_caller_process_ends(const listener& daemon) { return every_descendant_but_ends(daemon.pid()); }

std::string process_list(const listener& daemon)
{
    std::string list;
    for (const pid_t pid : living_descendants_but(daemon.pid())) {
        std::string command = child::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        list += std::to_string(pid) + ": " + command + "\n";
    }
    return list;
}

class Recipe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno); }
};

struct plain_call {
    std::string bytes;
    std::time_t before = 0, after = 0;
};

// A caller of a listener that runs quote straight on the connection: all
// the bytes, up to the listener's close.
plain_call call_and_read_to_the_end(int port)
{
    plain_call c;
    c.before = child::clock_before_a_run();
    const int connection = call(port);
    if (connection >= 0) {
        c.bytes = child::read_all(connection);
        ::close(connection);
    }
    c.after = child::clock_after_a_run();
    return c;
}

// socat TCP-LISTEN:PORT,bind=127.0.0.1,reuseaddr,fork EXEC:quote, and a
// super-server line PORT stream tcp nowait USER quote quote: for each caller,
// quote with the connection as its standard output.
struct plain_listener {
    const char* name;
    std::vector<std::string> (*command)(int port, const scratch_folder& scratch);
};

const plain_listener plain_listeners[] = {
    {"socat",
        [](int port, const scratch_folder&) {
            return std::vector<std::string>{SOCAT,
                "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:" QUOTE_BINARY};
        }},
    {"inetd",
        [](int port, const scratch_folder& scratch) {
            const std::string line =
                "127.0.0.1:" + std::to_string(port) + " stream tcp nowait root " QUOTE_BINARY " quote\n";
            return std::vector<std::string>{
                INETD, "-d", "--pidfile=" + scratch.path() + "/inetd.pid", scratch.file("inetd.conf", line)};
        }},
};

TEST_F(Recipe, EachCallerOfSocatOrInetdGetsTheRunOfItsSecondAndAHangUpLeavesNoProcess)
{
    for (const plain_listener& recipe : plain_listeners) {
        SCOPED_TRACE(recipe.name);
        const scratch_folder scratch;
        const int port = free_port();
        const listener daemon(recipe.command(port, scratch), scratch);
        for (int caller = 0; caller < 2; ++caller) {
            const plain_call c = call_and_read_to_the_end(port);
            EXPECT_TRUE(child::is_the_output_of_a_second_in(c.bytes, c.before, c.after))
                << "caller " << caller << " got " << testing::PrintToString(c.bytes) << "\n"
                << daemon.log();
        }
        hang_up(call(port));
        EXPECT_TRUE(every_caller_process_ends(daemon)) << "left behind:\n" << process_list(daemon) << daemon.log();
    }
}

// A telnet caller: it asks for binary both ways, as a CP437 terminal does, or
// leaves the connection as the network virtual terminal; refuses every other
// option, and takes out the protocol's own bytes (a doubled IAC, and the NUL
// that follows a bare CR outside binary).
class telnet_caller {
public:
    telnet_caller(int port, bool binary) : binary_(binary)
    {
        before_ = child::clock_before_a_run();
        connection_ = call(port);
        if (binary_ && connection_ >= 0)
            send({iac, do_, binary_option, iac, will, binary_option});
    }
    ~telnet_caller()
    {
        if (connection_ >= 0)
            ::close(connection_);
    }
    telnet_caller(const telnet_caller&) = delete;
    telnet_caller& operator=(const telnet_caller&) = delete;

    // Reads until what has come is the run of a second since the caller
    // connected and the line break that the logon script sends after it.
    bool reads_the_run_of_its_second()
    {
        const auto deadline = steady::now() + patience;
        while (steady::now() < deadline) {
            pollfd ready = {connection_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            unsigned char block[4096];
            const ssize_t n = ::read(connection_, block, sizeof block);
            if (n <= 0)
                return false;
            for (ssize_t i = 0; i < n; ++i)
                take(block[i]);
            if (text_.ends_with("\r\n") &&
                child::is_the_output_of_a_second_in(
                    text_.substr(0, text_.size() - 2), before_, child::clock_after_a_run()))
                return true;
        }
        return false;
    }
    const std::string& text() const { return text_; }
    void hang_up()
    {
        ::close(connection_);
        connection_ = -1;
    }

private:
    static constexpr unsigned char iac = 255, dont = 254, do_ = 253, wont = 252, will = 251, sb = 250, se = 240;
    static constexpr unsigned char binary_option = 0;

    void send(std::initializer_list<unsigned char> bytes)
    {
        const std::vector<unsigned char> block(bytes);
        const ssize_t sent [[maybe_unused]] = ::write(connection_, block.data(), block.size());
    }

    void take(unsigned char byte)
    {
        switch (state_) {
        case state::text:
            if (byte == iac)
                state_ = state::command;
            else if (byte == '\0' && !binary_ && text_.ends_with('\r'))
                break;
            else
                text_ += static_cast<char>(byte);
            break;
        case state::command:
            if (byte == iac) {
                text_ += static_cast<char>(byte);
                state_ = state::text;
            } else if (byte == do_ || byte == dont || byte == will || byte == wont) {
                verb_ = byte;
                state_ = state::option;
            } else {
                state_ = byte == sb ? state::subnegotiation : state::text;
            }
            break;
        case state::option: {
            const bool wanted = binary_ && byte == binary_option;
            if (verb_ == do_)
                send({iac, wanted ? will : wont, byte});
            else if (verb_ == will)
                send({iac, wanted ? do_ : dont, byte});
            state_ = state::text;
            break;
        }
        case state::subnegotiation:
            if (byte == iac)
                state_ = state::subnegotiation_end;
            break;
        case state::subnegotiation_end:
            state_ = byte == se ? state::text : state::subnegotiation;
            break;
        }
    }

    enum class state { text, command, option, subnegotiation, subnegotiation_end };
    bool binary_;
    int connection_ = -1;
    std::time_t before_ = 0;
    std::string text_;
    state state_ = state::text;
    unsigned char verb_ = 0;
};

void replace_all(std::string& text, const std::string& what, const std::string& with)
{
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
}

// The README's block of shell around a place in it, as it prints it, with
// the built quote in the place of /usr/bin/quote; empty when there is none.
std::string shell_of_the_readme_around(const std::string& readme, std::size_t at)
{
    const std::size_t start = readme.rfind("```sh\n", at);
    const std::size_t end = readme.find("```", at);
    if (at == std::string::npos || start == std::string::npos || end == std::string::npos)
        return "";
    std::string script = readme.substr(start + 6, end - start - 6);
    replace_all(script, "/usr/bin/quote", QUOTE_BINARY);
    return script;
}

// The README's logon script, with a stand-in for the BBS: the block of shell
// that ends in the BBS.
std::string logon_script(const std::string& bbs)
{
    const std::string readme = child::read_file(README);
    std::string script = shell_of_the_readme_around(readme, readme.find("exec /usr/local/bin/bbs"));
    replace_all(script, "/usr/local/bin/bbs", bbs);
    return script;
}

// The README's block of shell after the first mention of a file: a door's
// wrapper, named as "`/usr/local/bin/quote-door` (executable)", or the line
// for "`~/.bash_profile`".
std::string shell_of_the_readme_after(const std::string& mention)
{
    const std::string readme = child::read_file(README);
    const std::size_t named = readme.find(mention);
    const std::size_t block = named == std::string::npos ? named : readme.find("```sh\n", named);
    return shell_of_the_readme_around(readme, block == std::string::npos ? block : block + 6);
}

TEST_F(Recipe, TelnetdUnderInetdShowsTheRunOfItsSecondAndAHangUpLeavesNoProcess)
{
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "network virtual terminal");
        const scratch_folder scratch;
        const int port = free_port();
        // cat stands in for the BBS, which reads the caller's keys until the
        // caller hangs up.
        const std::string script_text = logon_script("/bin/cat");
        ASSERT_TRUE(script_text.starts_with("#!/bin/sh\n")) << "no logon script in " README;
        const std::string script = scratch.file("bbs-logon", script_text, true);
        const std::string line =
            "127.0.0.1:" + std::to_string(port) + " stream tcp nowait root " TELNETD " telnetd -h -E " + script + "\n";
        const listener inetd(
            {INETD, "-d", "--pidfile=" + scratch.path() + "/inetd.pid", scratch.file("inetd.conf", line)}, scratch);
        telnet_caller caller(port, binary);
        EXPECT_TRUE(caller.reads_the_run_of_its_second())
            << "got " << testing::PrintToString(caller.text()) << "\n"
            << inetd.log();
        caller.hang_up();
        EXPECT_TRUE(every_caller_process_ends(inetd)) << "left behind:\n" << process_list(inetd) << inetd.log();
    }
}

// A BBS that stands in for the real one after the logon script's exec: it
// says which signals it was handed ignored, as /proc shows them in hex, and
// ends with a mark that no run of quote writes.
const std::string bbs_has_started = "[the BBS has started]";
const std::string bbs_stand_in = "#!/bin/sh\n"
                                 "printf 'the BBS ignores %s\\n' "
                                 "\"$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\"\n"
                                 "printf '" + bbs_has_started + "'\n";

// A logon script started for a caller as telnetd or sshd starts it: the
// leader of a session of its own, with standard input and output on the
// caller's line, a pty whose master the caller holds (cooked, as a pty is
// made, or raw, as a BBS that runs the script leaves its line), or on two
// pipes, as `ssh -T` gives them; its standard error on a pipe of its own. Or
// a door's wrapper as a BBS package starts it on a pty of its own: its
// standard error on the pty too, and the pty its controlling terminal (as
// forkpty makes it) or not. Or a login shell with its input on a terminal
// and its output into a pipe (`sudo -iu bbs cmd > file`), or the other way
// round. INT, QUIT and TERM come at their defaults, as a daemon hands them
// on, whatever the test runner does with them (a shell's background job has
// INT and QUIT ignored), or ignored where the test says; a QUIT makes no core
// file.
class logon_session {
public:
    enum class line { terminal, raw_terminal, pipes, keys_on_a_terminal_output_into_a_pipe,
        no_keys_output_on_a_terminal };

    explicit logon_session(line kind)
    {
        const bool pty = kind != line::pipes;
        if (pty && ::openpty(&master_, &line_, nullptr, nullptr, nullptr) == 0) {
            ::fcntl(master_, F_SETFD, FD_CLOEXEC);
            ::fcntl(line_, F_SETFD, FD_CLOEXEC);
            if (kind == line::raw_terminal) {
                termios raw{};
                ::tcgetattr(line_, &raw);
                ::cfmakeraw(&raw);
                ::tcsetattr(line_, TCSANOW, &raw);
            }
            ::tcgetattr(line_, &as_found_);
        }
        int ends[2];
        if ((kind == line::pipes || kind == line::keys_on_a_terminal_output_into_a_pipe) &&
            ::pipe2(ends, O_CLOEXEC) == 0) {
            screen_ = ends[0];
            script_output_ = ends[1];
        } else if (pty) {
            screen_ = ::dup(master_);
            script_output_ = ::dup(line_);
        }
        if (kind == line::pipes && ::pipe2(ends, O_CLOEXEC) == 0) {
            keys_ = ends[1];
            script_input_ = ends[0];
        } else if (kind == line::no_keys_output_on_a_terminal) {
            script_input_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        } else if (pty) {
            keys_ = ::dup(master_);
            script_input_ = ::dup(line_);
        }
        for (const int fd : {screen_, script_output_, keys_, script_input_})
            if (fd >= 0)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ~logon_session()
    {
        if (pid_ > 0 && status_ == -1) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {master_, line_, screen_, keys_, script_input_, script_output_, errors_})
            if (fd >= 0)
                ::close(fd);
    }
    logon_session(const logon_session&) = delete;
    logon_session& operator=(const logon_session&) = delete;

    enum class started { as_a_logon, as_a_door, as_a_door_of_no_controlling_terminal };

    void start(const std::vector<std::string>& command, started as = started::as_a_logon,
        const std::vector<int>& ignored_by_the_parent = {},
        const std::vector<std::string>& environment = child::inherited_environment())
    {
        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> args = command, env = environment;
        std::vector<char*> argv, envp;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        for (std::string& variable : env)
            envp.push_back(variable.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        began_ = steady::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            if (line_ >= 0 && as != started::as_a_door_of_no_controlling_terminal)
                ::ioctl(line_, TIOCSCTTY, 0);
            ::dup2(script_input_, STDIN_FILENO);
            ::dup2(script_output_, STDOUT_FILENO);
            ::dup2(as == started::as_a_logon ? errors[1] : script_output_, STDERR_FILENO);
            for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ, SIGHUP, SIGALRM})
                std::signal(signal, SIG_DFL);
            for (const int signal : ignored_by_the_parent)
                std::signal(signal, SIG_IGN);
            const rlimit no_core = {0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(errors[1]);
        errors_ = errors[0];
        for (int* script_end : {&script_input_, &script_output_})
            if (*script_end >= 0) {
                ::close(*script_end);
                *script_end = -1;
            }
    }
    // The logon script as telnetd starts it, by the shell.
    void start(const std::string& script) { start({"/bin/sh", script}); }

    pid_t pid() const { return pid_; }

    // The caller's terminal line as it was made, and as it is now.
    const termios& line_as_found() const { return as_found_; }
    termios line_now() const
    {
        termios settings{};
        ::tcgetattr(line_, &settings);
        return settings;
    }

    // The key the line knows as this control character (VINTR, VSTOP, ...).
    void caller_presses(int control) const
    {
        const cc_t key = as_found_.c_cc[control];
        const ssize_t sent [[maybe_unused]] = ::write(keys_, &key, 1);
    }

    // The caller sends XOFF. The line takes it in a moment of its own, so
    // this waits until it holds the output: until a write to the line that
    // must not wait is refused (each byte that still went out is read away).
    bool caller_pauses_the_output()
    {
        caller_presses(VSTOP);
        const int probe = ::open(::ptsname(master_), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const auto deadline = steady::now() + patience;
        bool held = false;
        while (probe >= 0 && !held && steady::now() < deadline) {
            held = ::write(probe, "?", 1) < 0 && errno == EAGAIN;
            for (char away; !held && steady::now() < deadline;) {
                pollfd ready = {screen_, POLLIN, 0};
                if (::poll(&ready, 1, 100) > 0 && ::read(screen_, &away, 1) == 1)
                    break;
            }
        }
        if (probe >= 0)
            ::close(probe);
        return held;
    }

    // A caller who has stopped reading: the line is full, so that a write
    // to it waits for room, whether it processes its output or not. It is
    // filled with its processing off: a pty takes bytes as they are beyond
    // the room it offers for bytes to process.
    bool caller_stops_reading() const
    {
        const termios as_is = line_now();
        termios plain = as_is;
        plain.c_oflag &= ~OPOST;
        const bool filled = ::tcsetattr(line_, TCSANOW, &plain) == 0 && !child::fill(line_).empty();
        return ::tcsetattr(line_, TCSANOW, &as_is) == 0 && filled;
    }

    // The caller types a line, and the line discipline takes it whole.
    bool caller_types_a_line(const std::string& keys) const
    {
        const std::string line = keys + "\r";
        if (::write(keys_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return false;
        const auto deadline = steady::now() + patience;
        for (int taken = 0; steady::now() < deadline; std::this_thread::sleep_for(10ms))
            if (::ioctl(line_, TIOCINQ, &taken) == 0 && taken > 0)
                return true;
        return false;
    }

    // Writes on the line as the program on it would, where the line takes
    // the bytes at once: a line that the caller has stopped takes none.
    void line_writes(const std::string& bytes) const
    {
        const int writer = ::open(::ptsname(master_), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const ssize_t written [[maybe_unused]] = ::write(writer, bytes.data(), bytes.size());
        if (writer >= 0)
            ::close(writer);
    }

    // The caller hangs up: on a pty, the kernel hangs up the line.
    void caller_hangs_up()
    {
        for (int* end : {&master_, &screen_, &keys_})
            if (*end >= 0) {
                ::close(*end);
                *end = -1;
            }
    }

    // What the caller gets until the BBS has started, the script has ended
    // and left nothing more on the line, the connection ends or the test's
    // patience runs out.
    std::string caller_reads()
    {
        const auto deadline = steady::now() + patience;
        while (!received_.ends_with(bbs_has_started) && steady::now() < deadline) {
            pollfd ready = {screen_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                if (has_ended())
                    break;
                continue;
            }
            char block[4096];
            const ssize_t n = ::read(screen_, block, sizeof block);
            if (n > 0)
                received_.append(block, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        return received_;
    }

    // Everything the caller gets once the program has ended: the test lets
    // go of the line, and the caller reads until it is closed.
    std::string caller_reads_to_the_end()
    {
        status();
        if (line_ >= 0) {
            ::close(line_);
            line_ = -1;
        }
        received_ += child::drain_for(screen_, patience);
        return received_;
    }

    // The script's exit status as waitpid gives it; a script that outlasts
    // the test's patience is killed.
    int status()
    {
        const auto deadline = steady::now() + patience;
        while (!has_ended()) {
            if (steady::now() > deadline)
                ::kill(-pid_, SIGKILL);
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }
    // How long it ran, from its start to when it was found ended.
    steady::duration ran_for()
    {
        status();
        return ended_ - began_;
    }
    // All it wrote on standard error, once it has ended.
    std::string errors()
    {
        status();
        return errors_ < 0 ? std::string() : child::read_all(errors_);
    }

private:
    // Whether it has ended, reaping it if so; the moment it was found so.
    bool has_ended()
    {
        int status = 0;
        if (status_ == -1 && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            ended_ = steady::now();
        }
        return status_ != -1 || pid_ <= 0;
    }

    termios as_found_{};
    pid_t pid_ = -1;
    int status_ = -1;
    steady::time_point began_, ended_;
    int master_ = -1, line_ = -1, screen_ = -1, keys_ = -1, script_input_ = -1, script_output_ = -1, errors_ = -1;
    std::string received_;
};

// Whether the process, or a child of it, is quote, asleep, before the test's
// patience runs out: on a line whose output is held, it sleeps only to wait
// for room for its bytes.
bool quote_waits_to_write(pid_t script)
{
    const std::filesystem::path quote = std::filesystem::canonical(QUOTE_BINARY);
    const std::string children = "/proc/" + std::to_string(script) + "/task/" + std::to_string(script) + "/children";
    const auto deadline = steady::now() + patience;
    do {
        std::istringstream pids(std::to_string(script) + " " + child::read_file(children));
        for (pid_t pid; pids >> pid;) {
            const std::string proc = "/proc/" + std::to_string(pid);
            std::error_code unreadable;
            if (std::filesystem::read_symlink(proc + "/exe", unreadable) != quote)
                continue;
            const std::string stat = child::read_file(proc + "/stat");
            const std::size_t after_name = stat.rfind(") ");
            if (after_name != std::string::npos && stat.compare(after_name + 2, 1, "S") == 0)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    } while (steady::now() < deadline);
    return false;
}

bool exited_zero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// What the caller got: the run of a second from `first` to `last` and the
// script's line break after it, then the stand-in BBS's line, which ends in
// `line_feed` as the line hands it on and says that the BBS has INT and QUIT
// at their defaults.
bool is_the_run_then_the_bbs_with_its_signals(
    const std::string& received, std::time_t first, std::time_t last, const std::string& line_feed)
{
    const std::string says = "the BBS ignores ";
    const std::size_t bbs = received.rfind(says);
    if (bbs == std::string::npos || bbs < 2 || received.compare(bbs - 2, 2, "\r\n") != 0 ||
        !child::is_the_output_of_a_second_in(received.substr(0, bbs - 2), first, last))
        return false;
    const std::string mask = received.substr(bbs + says.size(), 16);
    if (mask.size() != 16 || mask.find_first_not_of("0123456789abcdef") != std::string::npos ||
        received.substr(bbs + says.size() + 16) != line_feed + bbs_has_started)
        return false;
    const unsigned long long ignored = std::stoull(mask, nullptr, 16);
    return (ignored & (1ULL << (SIGINT - 1))) == 0 && (ignored & (1ULL << (SIGQUIT - 1))) == 0;
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

// The README's logon script in a scratch folder, with the stand-in BBS.
class LogonScript : public Recipe {
protected:
    void SetUp() override
    {
        Recipe::SetUp();
        const std::string text = logon_script(scratch.file("bbs", bbs_stand_in, true));
        ASSERT_TRUE(text.starts_with("#!/bin/sh\n")) << "no logon script in " README;
        script = scratch.file("bbs-logon", text, true);
    }
    const scratch_folder scratch;
    std::string script;
};

// As telnetd and an SSH forced command with a pty run it, and as a BBS that
// has made its line raw: quote's bytes as they are, then the BBS on its line
// with every setting as it was (what `stty -g` shows), opost above all: on
// the cooked line it makes the BBS's bare line feeds CR LF, on the raw line
// it must stay off. And INT and QUIT back.
TEST_F(LogonScript, OnATerminalWritesTheRunAsItIsAndHandsTheBbsTheLineAndSignalsAsItFoundThem)
{
    const struct {
        const char* name;
        logon_session::line line;
        bool opost;
        const char* bbs_line_feed;
    } lines[] = {
        {"cooked, as telnetd gives it", logon_session::line::terminal, true, "\r\n"},
        {"raw, as a BBS leaves it", logon_session::line::raw_terminal, false, "\n"},
    };
    for (const auto& [name, kind, opost, bbs_line_feed] : lines) {
        SCOPED_TRACE(name);
        logon_session session(kind);
        ASSERT_EQ((session.line_as_found().c_oflag & OPOST) != 0, opost);
        const std::time_t before = child::clock_before_a_run();
        session.start(script);
        const std::string received = session.caller_reads();
        const std::time_t after = child::clock_after_a_run();

        EXPECT_TRUE(exited_zero(session.status())) << session.errors();
        EXPECT_TRUE(is_the_run_then_the_bbs_with_its_signals(received, before, after, bbs_line_feed))
            << testing::PrintToString(received);
        EXPECT_TRUE(same_settings(session.line_now(), session.line_as_found()));
        EXPECT_EQ(session.errors(), "");
    }
}

// A caller who pauses the banner with XOFF and presses Ctrl-C or Ctrl-\ while
// quote waits to write it, then resumes: the line may drop what it held, and
// the BBS starts all the same.
TEST_F(LogonScript, SurvivesACallersInterruptOrQuitKeyWhileQuoteWrites)
{
    for (const auto& [name, key] : {std::pair{"Ctrl-C", VINTR}, std::pair{"Ctrl-\\", VQUIT}}) {
        SCOPED_TRACE(name);
        logon_session session(logon_session::line::terminal);
        ASSERT_NE(session.line_as_found().c_lflag & ISIG, 0u);
        ASSERT_TRUE(session.caller_pauses_the_output());
        session.start(script);
        ASSERT_TRUE(quote_waits_to_write(session.pid())) << session.errors();
        session.caller_presses(key);
        session.caller_presses(VSTART);

        const std::string received = session.caller_reads();
        EXPECT_TRUE(received.ends_with(bbs_has_started)) << testing::PrintToString(received);
        EXPECT_TRUE(exited_zero(session.status())) << "status " << session.status() << ", " << session.errors();
    }
}

// As an SSH forced command runs it for a client that asks for no terminal
// (ssh -T): standard input and output are pipes, and no line is set.
TEST_F(LogonScript, WithNoTerminalWritesTheRunAndNothingOnStandardError)
{
    logon_session session(logon_session::line::pipes);
    const std::time_t before = child::clock_before_a_run();
    session.start(script);
    const std::string received = session.caller_reads();
    const std::time_t after = child::clock_after_a_run();

    EXPECT_TRUE(exited_zero(session.status())) << session.errors();
    EXPECT_TRUE(is_the_run_then_the_bbs_with_its_signals(received, before, after, "\n"))
        << testing::PrintToString(received);
    EXPECT_EQ(session.errors(), "");
}

// A BBS package's door as its package starts it: the wrapper, read from the
// README, on a pty of the door's own, cooked (opost onlcr icanon echo isig
// ixon, as a pty is made), all three descriptors on it and the pty its
// controlling terminal, as forkpty and node-pty make it; the file itself
// started, or `/bin/bash -c FILE`, as WWIV starts a chain. The caller gets
// the wrapper's own line breaks around the run, each as the line hands it on
// (a cooked line sends LF as CR LF), and the run as it is or cooked. Where
// the package throws away what is still in the pty when the door exits, the
// wrapper waits that long after the run.
struct door {
    const char* package;
    const char* wrapper;
    bool started_by_bash_c;
    const char* before;
    bool run_cooked;
    const char* after;
    std::chrono::seconds waits;
};

const door doors[] = {
    {"ENiGMA", "/usr/local/bin/quote-door", false, "\r\r\n\r\r\n", true, "", 0s},
    {"Magicka", "/usr/local/bin/quote-magicka", false, "", false, "", 0s},
    {"Synchronet", "/usr/local/bin/quote-synchronet", false, "", false, "\r\n", 1s},
    {"WWIV", "/usr/local/bin/quote-wwiv", true, "", true, "\r\r\n", 2s},
};

// A door names its test by its package.
void PrintTo(const door& d, std::ostream* out) { *out << d.package; }

const door& door_of(std::string_view package)
{
    return *std::find_if(std::begin(doors), std::end(doors), [&](const door& d) { return d.package == package; });
}

// The wrapper in a scratch folder, and the command that starts it.
std::vector<std::string> door_command(const door& d, const scratch_folder& scratch)
{
    const std::string text = shell_of_the_readme_after(std::string("`") + d.wrapper + "` (executable)");
    if (!text.starts_with("#!/bin/sh\n")) {
        ADD_FAILURE() << "no wrapper " << d.wrapper << " in " README;
        return {"/bin/false"};
    }
    const std::string file = scratch.file(std::filesystem::path(d.wrapper).filename(), text, true);
    return d.started_by_bash_c ? std::vector<std::string>{"/bin/bash", "-c", file} : std::vector<std::string>{file};
}

// A cooked line's output: each LF sent as CR LF.
std::string cooked(std::string bytes)
{
    replace_all(bytes, "\n", "\r\n");
    return bytes;
}

// Whether the caller got what the door shows for the run of a second from
// `first` to `last`.
bool is_what_the_door_shows(const door& d, const std::string& received, std::time_t first, std::time_t last)
{
    for (std::time_t t = first; t <= last; ++t) {
        const std::string run = recording::output_for_seed(quote::randomize(t));
        if (received == d.before + (d.run_cooked ? cooked(run) : run) + d.after)
            return true;
    }
    return false;
}

class DoorWrapper : public Recipe, public ::testing::WithParamInterface<door> {
protected:
    // Starts the door on the caller's line and judges what the caller gets,
    // its exit and its wait.
    void expect_what_its_package_shows(logon_session& session)
    {
        const door& d = GetParam();
        const std::time_t before = child::clock_before_a_run();
        session.start(door_command(d, scratch), logon_session::started::as_a_door);
        const std::string received = session.caller_reads_to_the_end();
        const std::time_t after = child::clock_after_a_run();

        EXPECT_TRUE(exited_zero(session.status())) << "status " << session.status();
        EXPECT_TRUE(is_what_the_door_shows(d, received, before, after)) << testing::PrintToString(received);
        EXPECT_GE(session.ran_for(), d.waits) << "it exits before its package has read the pty";
    }

    const scratch_folder scratch;
};

std::string package_of(const ::testing::TestParamInfo<door>& info) { return info.param.package; }

TEST_P(DoorWrapper, OnACookedPtyWritesWhatItsPackageShowsAndExitsZeroAfterItsWait)
{
    logon_session session(logon_session::line::terminal);
    expect_what_its_package_shows(session);
}

INSTANTIATE_TEST_SUITE_P(Packages, DoorWrapper, ::testing::ValuesIn(doors), package_of);

// A wrapper that writes on the line itself turns flow control off first: a
// caller who sent XOFF (with the key that started the door, say) and never
// XON would hold the shell's write for good, where quote keeps its minute.
using DoorWrapperThatWrites = DoorWrapper;

TEST_P(DoorWrapperThatWrites, IsNotHeldByACallersXoff)
{
    logon_session session(logon_session::line::terminal);
    ASSERT_TRUE(session.caller_pauses_the_output());
    expect_what_its_package_shows(session);
}

INSTANTIATE_TEST_SUITE_P(Packages, DoorWrapperThatWrites,
    ::testing::Values(door_of("ENiGMA"), door_of("Synchronet")), package_of);

// ENiGMA's wrapper leaves the caller's keys plain and unshown on the line it
// set: a Ctrl-S that the caller holds down, as he would to pause the banner,
// neither stops the line nor shows as ^S after the joke. The caller types it
// once the door has ended, on the line as the wrapper left it; what the line
// sends after it, the test's own mark, must follow the run at once.
TEST_F(Recipe, EnigmasWrapperLeavesACallersCtrlSNeitherHoldingTheLineNorShown)
{
    const door& enigma = door_of("ENiGMA");
    const scratch_folder scratch;
    logon_session session(logon_session::line::terminal);
    const std::time_t before = child::clock_before_a_run();
    session.start(door_command(enigma, scratch), logon_session::started::as_a_door);
    ASSERT_TRUE(exited_zero(session.status())) << "status " << session.status();
    const std::time_t after = child::clock_after_a_run();
    const std::string ctrl_s(1, static_cast<char>(session.line_as_found().c_cc[VSTOP]));
    ASSERT_TRUE(session.caller_types_a_line(ctrl_s));
    const std::string mark = "[the mark of the line]";
    session.line_writes(mark);

    const std::string received = session.caller_reads_to_the_end();
    EXPECT_TRUE(received.ends_with(mark) &&
                is_what_the_door_shows(enigma, received.substr(0, received.size() - mark.size()), before, after))
        << testing::PrintToString(received);
}

// Magicka's wrapper keeps its flow control, so a caller's XOFF holds quote;
// his Ctrl-C on the held line then restarts it, with the key's echo, and
// must not end the banner: the whole run follows.
TEST_F(Recipe, MagickasWrapperKeepsTheRunWhenTheCallerPausesItAndPressesCtrlC)
{
    const door& magicka = door_of("Magicka");
    const scratch_folder scratch;
    logon_session session(logon_session::line::terminal);
    ASSERT_TRUE(session.caller_pauses_the_output());
    const std::time_t before = child::clock_before_a_run();
    session.start(door_command(magicka, scratch), logon_session::started::as_a_door);
    ASSERT_TRUE(quote_waits_to_write(session.pid()));
    session.caller_presses(VINTR);
    std::string received = session.caller_reads_to_the_end();
    const std::time_t after = child::clock_after_a_run();

    EXPECT_TRUE(exited_zero(session.status())) << "status " << session.status();
    const std::size_t echo = received.find("^C");
    EXPECT_NE(echo, std::string::npos) << testing::PrintToString(received);
    if (echo != std::string::npos)
        received.erase(echo, 2);
    EXPECT_TRUE(is_what_the_door_shows(magicka, received, before, after)) << testing::PrintToString(received);
}

// The wrapper ends by itself within the test's patience, well short of
// quote's minute, and so does every process it started.
void expect_it_ends_with_nothing_left(logon_session& session)
{
    const int status = session.status();
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the wrapper was held";
    EXPECT_TRUE(every_descendant_but_ends(0)) << "quote is left behind";
}

// A caller who hangs up while quote waits for room on a line he no longer
// reads: Synchronet signals its door, the wrapper, and no other process
// (SIGHUP, then SIGTERM 5 s later). The wrapper must pass the signal on, so
// that quote ends at once rather than at its minute, and end without a word
// on the full line. On a pty that is its controlling terminal, the kernel
// hangs up quote too once the wrapper ends; on one that is not, only the
// wrapper can. A parent that left SIGTERM ignored leaves it ignored in quote
// too: a hang-up must still reach it, as SIGHUP.
TEST_F(Recipe, SynchronetsWrapperPassesAHangUpOrAnEndOnToQuoteWaitingOnAFullLineAndEnds)
{
    using started = logon_session::started;
    const struct {
        const char* name;
        int signal;
        started as;
        std::vector<int> ignored_by_the_parent;
    } rows[] = {
        {"SIGHUP, its controlling terminal", SIGHUP, started::as_a_door, {}},
        {"SIGHUP, not its controlling terminal", SIGHUP, started::as_a_door_of_no_controlling_terminal, {}},
        {"SIGTERM, its controlling terminal", SIGTERM, started::as_a_door, {}},
        {"SIGTERM, not its controlling terminal", SIGTERM, started::as_a_door_of_no_controlling_terminal, {}},
        {"SIGHUP, SIGTERM ignored by the parent", SIGHUP, started::as_a_door, {SIGTERM}},
    };
    const scratch_folder scratch;
    const std::vector<std::string> wrapper = door_command(door_of("Synchronet"), scratch);
    for (const auto& [name, signal, as, ignored_by_the_parent] : rows) {
        SCOPED_TRACE(name);
        logon_session session(logon_session::line::terminal);
        ASSERT_TRUE(session.caller_stops_reading());
        session.start(wrapper, as, ignored_by_the_parent);
        ASSERT_TRUE(quote_waits_to_write(session.pid()));
        ::kill(session.pid(), signal);

        expect_it_ends_with_nothing_left(session);
    }
}

// WWIV's script writes on the line with its flow control on, so a caller's
// XOFF holds it; a caller who then hangs up closes the chain's pty, and the
// script and quote end at once.
TEST_F(Recipe, WwivsScriptHeldByACallersXoffEndsWhenHeHangsUp)
{
    const scratch_folder scratch;
    logon_session session(logon_session::line::terminal);
    ASSERT_TRUE(session.caller_pauses_the_output());
    session.start(door_command(door_of("WWIV"), scratch), logon_session::started::as_a_door);
    ASSERT_TRUE(quote_waits_to_write(session.pid()));
    session.caller_hangs_up();

    expect_it_ends_with_nothing_left(session);
}

// quote(6) prints the same logon script, without the README's comments.
TEST_F(Recipe, TheManualPageGivesTheLogonScriptOfTheReadme)
{
    std::string readme;
    std::istringstream lines(logon_script("/usr/local/bin/bbs"));
    for (std::string line; std::getline(lines, line);)
        readme += line.substr(0, line.find_last_not_of(' ', line.find(" #")) + 1) + "\n";
    replace_all(readme, QUOTE_BINARY, "/usr/bin/quote");

    const std::string manual = child::read_file(MANUAL);
    const std::size_t start = manual.find(".EX\n#!/bin/sh\n");
    const std::size_t end = manual.find(".EE\n", start);
    ASSERT_NE(end, std::string::npos) << "no logon script in " MANUAL;
    std::string script = manual.substr(start + 4, end - start - 4);
    replace_all(script, "\\(aq", "'");
    replace_all(script, "\\e", "\\");
    replace_all(script, "\\-", "-");
    EXPECT_EQ(script, readme);
}

std::string utf8_from_cp437(const std::string& cp437)
{
    const iconv_t converter = ::iconv_open("UTF-8", "CP437");
    std::string utf8(cp437.size() * 3, '\0');
    char* in = const_cast<char*>(cp437.data());
    char* out = utf8.data();
    std::size_t in_left = cp437.size(), out_left = utf8.size();
    const bool converted = ::iconv(converter, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1);
    ::iconv_close(converter);
    utf8.resize(converted ? utf8.size() - out_left : 0);
    return utf8;
}

// The README's line for ~/.bash_profile, read from the README, which shows
// the run to a caller on a UTF-8 terminal, and nothing where the login's
// output is no terminal (scp, rsync, a command over ssh, `sudo -iu bbs cmd >
// file`), whatever its input is.
TEST_F(Recipe, TheLoginProfileLineShowsTheRunInUtf8WhereTheOutputIsATerminalOnly)
{
    using line = logon_session::line;
    const struct {
        const char* name;
        line kind;
        bool shows_the_run;
    } logins[] = {
        {"input and output on a terminal", line::terminal, true},
        {"no input, output on a terminal", line::no_keys_output_on_a_terminal, true},
        {"input on a terminal, output into a pipe", line::keys_on_a_terminal_output_into_a_pipe, false},
        {"input and output on pipes", line::pipes, false},
    };
    const std::string profile_line = shell_of_the_readme_after("`~/.bash_profile`");
    ASSERT_NE(profile_line.find("quote"), std::string::npos) << "no line for ~/.bash_profile in " README;
    // /etc/profile sets the PATH; the built quote stands in for the one
    // installed in it.
    const scratch_folder home;
    const std::string quote_folder = std::filesystem::path(QUOTE_BINARY).parent_path().string();
    home.file(".bash_profile", "PATH=" + quote_folder + ":$PATH\n" + profile_line);
    const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home.path()};

    for (const auto& [name, kind, shows_the_run] : logins) {
        SCOPED_TRACE(name);
        logon_session session(kind);
        const std::time_t before = child::clock_before_a_run();
        session.start({"/bin/bash", "--login", "-c", "true"}, logon_session::started::as_a_logon, {}, environment);
        const std::string received = session.caller_reads_to_the_end();
        const std::time_t after = child::clock_after_a_run();

        EXPECT_TRUE(exited_zero(session.status())) << "status " << session.status() << ", " << session.errors();
        EXPECT_EQ(session.errors(), "");
        bool is_the_run = false;
        for (std::time_t t = before; t <= after; ++t)
            is_the_run = is_the_run ||
                         received == cooked(utf8_from_cp437(recording::output_for_seed(quote::randomize(t))) + "\n");
        EXPECT_TRUE(shows_the_run ? is_the_run : received.empty()) << testing::PrintToString(received);
    }
}

// The README's lines for a look at quote.exe, in a Wine prefix that the
// first run makes. The recipe's promise is the second run's silence: with
// WINEDEBUG=-all, nothing at all on standard error. While it makes the
// prefix, Wine says what it will (that it made it, and under load now and
// then a complaint of its client's): of the first run, only the bytes count,
// and that what it wrote on standard error is Wine's own.
TEST_F(Recipe, WineWithItsDebugChannelsOffWritesTheRunAndNothingMoreOnceItHasMadeItsPrefix)
{
    if (std::string(QUOTE_EXE).empty())
        GTEST_SKIP() << "quote.exe is not built (-DQUOTE_WINDOWS_TESTS=OFF)";
    const scratch_folder home;
    const std::string prefix = home.path() + "/.wine";
    const std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin", "HOME=" + home.path(), "WINEPREFIX=" + prefix, "WINEDEBUG=-all"};
    const child::result first = child::run({"wine", QUOTE_EXE}, child::output::file, environment);
    const bool prefix_made = std::filesystem::exists(prefix + "/system.reg");
    const child::result second = child::run({"wine", QUOTE_EXE}, child::output::file, environment);
    child::run({"wineserver", "-k"}, child::output::file, environment);

    EXPECT_TRUE(child::exited_zero(first)) << child::describe(first);
    EXPECT_TRUE(child::matches_a_seed_of_its_time(first)) << testing::PrintToString(first.stdout_bytes);
    std::istringstream lines(first.stderr_bytes);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.starts_with("wine")) << "not a line of Wine's own: " << line;
    EXPECT_TRUE(prefix_made) << "the first run made no prefix in " << prefix;

    EXPECT_TRUE(child::exited_zero(second)) << child::describe(second);
    EXPECT_TRUE(child::matches_a_seed_of_its_time(second)) << testing::PrintToString(second.stdout_bytes);
    EXPECT_EQ(second.stderr_bytes, "");
}

}  // namespace
