// What a run of the real binary gives each output, in the state a parent
// leaves: one table, which the host's builds run and the cross builds under
// qemu-user run too, each case where qemu can show it. A refusal of
// rt_sigaction is the host's only, since qemu makes that call for itself
// too, and so is a refused clock, which qemu reads through the host's vDSO.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace child {

struct output_case {
    const char* what;  // the output and what the parent refuses, for the test's name
    output to;
    std::vector<std::string> parent_state;  // the options of parent_leaves
    gives expected;
};

// The table, each case that qemu can show only when asked.
std::vector<output_case> output_cases(bool under_qemu);

void PrintTo(const output_case& c, std::ostream* out);

}  // namespace child
