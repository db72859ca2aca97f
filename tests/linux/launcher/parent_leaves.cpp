// Starts a program in a state that a parent can leave behind for it, since
// signal masks, ignored signals, resource limits, an interval timer, a
// seccomp filter and the personality all survive exec:
//   parent_leaves [--block SIGNAL] [--ignore SIGNAL] [--pending SIGNAL]
//                 [--limit RESOURCE VALUE] [--refuse SYSCALL ERRNO]
//                 [--refuse-for SYSCALL FIRST_ARGUMENT ERRNO]
//                 [--timer FIRST INTERVAL] [--no-randomize] -- PROGRAM ARGS...
// each as many times as wanted, signals, resources, system calls, arguments
// and errnos by number. --pending sends the launcher the signal once the
// mask is set, so that a blocked one is still pending at the exec, whatever
// its disposition (the kernel discards an ignored signal only where it is
// let in). --refuse sets a seccomp filter, in raw BPF, that
// fails the call with that errno; --refuse-for fails it only where its first
// argument is that one (a signal's number, say); --timer leaves ITIMER_REAL
// running, its first expiry and its interval in microseconds (0 for a
// one-shot timer), set just before the exec so that the program, not the
// launcher, meets its SIGALRM; --no-randomize turns
// address-space randomization off, so that the stack at entry lies at the
// same place in each run.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "parent_leaves: %s: %s\n", what, std::strerror(errno));
    std::exit(126);
}

long number(const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 0);
    if (end == text || *end != '\0') {
        std::fprintf(stderr, "parent_leaves: not a number: %s\n", text);
        std::exit(126);
    }
    return value;
}

// The processor whose system call numbers the filter knows.
#if defined(__x86_64__)
constexpr unsigned this_processor = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_processor = AUDIT_ARCH_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned this_processor = AUDIT_ARCH_RISCV64;
#elif defined(__s390x__)
constexpr unsigned this_processor = AUDIT_ARCH_S390X;
#else
#error "no seccomp architecture named for this processor"
#endif

struct refusal {
    long call;
    std::optional<long> first_argument;  // of any when empty
    long error;
};

// The 32 bits of the first argument that an int argument fills.
constexpr unsigned first_argument_low_word =
    offsetof(seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);

// Allows every call of this processor but the refused ones. Each refusal
// leaves the call's number loaded again for the next.
void refuse(const std::vector<refusal>& refusals)
{
    const sock_filter load_the_call = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_processor, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        load_the_call,
    };
    for (const refusal& r : refusals) {
        const sock_filter fail_it = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(r.error) & SECCOMP_RET_DATA));
        if (r.first_argument) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(r.call), 0, 3));
            filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_argument_low_word));
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(*r.first_argument), 0, 1));
            filter.push_back(fail_it);
            filter.push_back(load_the_call);
        } else {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(r.call), 0, 1));
            filter.push_back(fail_it);
        }
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        fail("seccomp");
}

}  // namespace

int main(int argc, char** argv)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    std::vector<int> pending;
    std::vector<refusal> refused;
    std::optional<itimerval> timer;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const bool has_one = i + 1 < argc, has_two = i + 2 < argc, has_three = i + 3 < argc;
        if (std::strcmp(argv[i], "--block") == 0 && has_one) {
            sigaddset(&blocked, static_cast<int>(number(argv[++i])));
        } else if (std::strcmp(argv[i], "--ignore") == 0 && has_one) {
            if (std::signal(static_cast<int>(number(argv[++i])), SIG_IGN) == SIG_ERR)
                fail("signal");
        } else if (std::strcmp(argv[i], "--pending") == 0 && has_one) {
            pending.push_back(static_cast<int>(number(argv[++i])));
        } else if (std::strcmp(argv[i], "--limit") == 0 && has_two) {
            const auto resource = static_cast<__rlimit_resource>(number(argv[i + 1]));
            const auto value = static_cast<rlim_t>(number(argv[i + 2]));
            const rlimit limit{value, value};
            i += 2;
            if (::setrlimit(resource, &limit) != 0)
                fail("setrlimit");
        } else if (std::strcmp(argv[i], "--refuse") == 0 && has_two) {
            refused.push_back({number(argv[i + 1]), std::nullopt, number(argv[i + 2])});
            i += 2;
        } else if (std::strcmp(argv[i], "--refuse-for") == 0 && has_three) {
            refused.push_back({number(argv[i + 1]), number(argv[i + 2]), number(argv[i + 3])});
            i += 3;
        } else if (std::strcmp(argv[i], "--timer") == 0 && has_two) {
            const auto microseconds = [](long us) { return timeval{us / 1'000'000, us % 1'000'000}; };
            timer = itimerval{microseconds(number(argv[i + 2])), microseconds(number(argv[i + 1]))};
            i += 2;
        } else if (std::strcmp(argv[i], "--no-randomize") == 0) {
            if (::personality(ADDR_NO_RANDOMIZE) < 0)
                fail("personality");
        } else {
            std::fprintf(stderr, "parent_leaves: unknown option %s\n", argv[i]);
            return 126;
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "parent_leaves: no program after --\n");
        return 126;
    }
    if (::sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0)
        fail("sigprocmask");
    for (const int signal : pending)
        if (::kill(::getpid(), signal) != 0)
            fail("kill");
    // Before the filter, which may refuse setitimer to the program.
    if (timer && ::setitimer(ITIMER_REAL, &*timer, nullptr) != 0)
        fail("setitimer");
    if (!refused.empty())
        refuse(refused);
    ::execv(argv[i + 1], argv + i + 1);
    fail(argv[i + 1]);
}
