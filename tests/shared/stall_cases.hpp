// The stall cases of the real binary, one table of each kind, which the
// host's builds run and the cross builds under qemu-user run too, each case
// where qemu can show it: a case that needs the host's own process is left
// to the host's builds. That is a refusal of the signal calls, which qemu
// answers for its guest on its own (the guest's signal stack and mask are
// qemu's to keep), a descriptor limit of 0, which stops qemu, and a small
// stack, which is qemu's.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace child {

// Each table for a program whose stall limit is `stall_limit`, the cases
// that qemu can show only when asked.
struct stall_tables {
    std::chrono::seconds stall_limit;
    bool under_qemu;

    // Each connection that a BBS may hand over full, never read.
    std::vector<stall_case> busy_connections() const;
    // A stall in the run's second write, on a pipe with room for one block.
    std::vector<stall_case> second_write() const;
    // A BBS's SIGHUP, and a hangup of the caller's line.
    std::vector<stall_case> hangups() const;
    // What a parent or a sandbox leaves: masks, dispositions, timers, limits
    // and refused calls.
    std::vector<stall_case> parent_states() const;
    // What another process sends: a SIGALRM storm, a stop and a continue.
    std::vector<stall_case> signals_from_other_processes() const;
};

// Whether a parent's state refuses a call through the launcher's seccomp
// filter, as the tables do, by this machine's own numbers: a binary of
// another processor that this machine runs natively makes calls of other
// numbers.
bool refuses_a_call(const std::vector<std::string>& parent_state);

}  // namespace child
