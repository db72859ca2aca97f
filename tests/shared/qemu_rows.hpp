// A row of a table of cases that the host's builds run and the cross builds
// under qemu-user run too: the case, and whether qemu can show it.
#pragma once

#include <vector>

namespace child {

template <typename Case>
struct qemu_row {
    Case c;
    bool qemu_shows = true;
};

// The cases of the rows, under qemu only those that it can show.
template <typename Case>
std::vector<Case> shown(const std::vector<qemu_row<Case>>& rows, bool under_qemu)
{
    std::vector<Case> cases;
    for (const qemu_row<Case>& r : rows)
        if (r.qemu_shows || !under_qemu)
            cases.push_back(r.c);
    return cases;
}

}  // namespace child
