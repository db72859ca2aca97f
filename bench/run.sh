#!/bin/bash
# Measures quote beside the two floors:
#   floor      a static program whose _start only calls exit_group: the least
#              that any process costs, the kernel's exec and exit
#   empty      int main(void){return 0;}, statically linked by the same
#              compiler: the least that a program of the C library costs
#   quote      the default build, with no C library
#   c-library  the C-library build (QUOTE_PLATFORM=posix), static
#   dynamic    the same, dynamic (QUOTE_STATIC=OFF)
# Figures: instructions per run (valgrind --tool=callgrind, the median of
# RUNS_INSTRUCTIONS runs, each in a second of its own, so over as many seeds),
# median wall time per run (hyperfine, output into a pipe: 30 rounds of
# RUNS_WALL / 30 + 2 runs of each, and the median of the rounds' medians),
# peak memory (/usr/bin/time -v, the median of RUNS_MEMORY runs) and the size
# of the stripped binary, each beside both floors. Then the targets of the
# default build, and the system calls of one run of each floor, of quote into
# a pipe and onto a pty, and of the C-library build (strace).
#
# Every program runs with the same small environment (ENVIRONMENT below), as a
# BBS gives a door: the C library's start-up reads the environment, so its size
# moves the empty program's floor.
#
# Run by hand, never by the tests: bench/run.sh from anywhere in the repo, on
# x86-64 (the floor is written in its assembly); it takes under a minute (44 to
# 57 s in four runs on a shared 15-core machine). It exits 1 when quote misses
# any of its targets.
# Needs Debian's cmake g++ make valgrind hyperfine time strace bsdutils jq;
# as root, installs those that are missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
RUNS_INSTRUCTIONS="${RUNS_INSTRUCTIONS:-5}"
RUNS_WALL="${RUNS_WALL:-3000}"
RUNS_MEMORY="${RUNS_MEMORY:-101}"
ENVIRONMENT=(env -i PATH=/usr/bin:/bin HOME=/ TERM=ansi)

if [ "$(uname -m)" != x86_64 ]; then
    echo "$0: the floor program is x86-64 assembly, and this machine is $(uname -m)" >&2
    exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# What apt says while it installs goes into a log, shown only when it fails,
# so that the table is the first thing the script prints.
"$root/scripts/install-packages" cmake g++ make valgrind hyperfine time strace bsdutils jq \
    >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }

# --- the five programs ----------------------------------------------------------
build() {
    cmake -S "$root" -B "$work/$1" -DQUOTE_TESTS=OFF "${@:2}" >/dev/null
    cmake --build "$work/$1" -j"$(nproc)" --target quote >/dev/null
}
build default
build c-library -DQUOTE_PLATFORM=posix
build dynamic -DQUOTE_PLATFORM=posix -DQUOTE_STATIC=OFF
compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:FILEPATH=//p' "$work/default/CMakeCache.txt")"
release_flags="$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:STRING=//p' "$work/default/CMakeCache.txt")"
cat >"$work/floor.S" <<'END'
#include <asm/unistd.h>
    .globl _start
_start:
    movl $__NR_exit_group, %eax
    xorl %edi, %edi
    syscall
END
"$compiler" -nostdlib -static -no-pie "$work/floor.S" -o "$work/floor"
printf 'int main(void){return 0;}\n' >"$work/empty.c"
# shellcheck disable=SC2086  # the flags are words
"$compiler" -x c $release_flags -static "$work/empty.c" -o "$work/empty"

names=(floor empty quote c-library dynamic)
declare -A program=(
    [floor]="$work/floor"
    [empty]="$work/empty"
    [quote]="$work/default/quote"
    [c-library]="$work/c-library/quote"
    [dynamic]="$work/dynamic/quote"
)

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

wait_for_next_second() {
    local now
    now="$(date +%s)"
    while [ "$(date +%s)" = "$now" ]; do sleep 0.02; done
}

# --- instructions ---------------------------------------------------------------
declare -A instructions
for ((round = 0; round < RUNS_INSTRUCTIONS; ++round)); do
    wait_for_next_second
    for name in "${names[@]}"; do
        "${ENVIRONMENT[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null "${program[$name]}" \
            2>"$work/callgrind.log" | cat >/dev/null
        sed -n 's/^==[0-9]*== Collected : //p' "$work/callgrind.log" >>"$work/$name.instructions"
    done
done
for name in "${names[@]}"; do instructions[$name]="$(median <"$work/$name.instructions")"; done

# --- wall time ------------------------------------------------------------------
# In short rounds, each starting with the next program, and the median of the
# rounds' medians: a shared machine drifts by more than the difference being
# measured, and one long batch per program would carry that drift into it.
declare -A wall
rounds=30
for ((round = 0; round < rounds; ++round)); do
    hyperfine_arguments=()
    for ((turn = 0; turn < ${#names[@]}; ++turn)); do
        name="${names[(round + turn) % ${#names[@]}]}"
        hyperfine_arguments+=(-n "$name" "${program[$name]}")
    done
    "${ENVIRONMENT[@]}" hyperfine -N --style=none --output=pipe --warmup 20 --runs $((RUNS_WALL / rounds + 2)) \
        --export-json "$work/wall-$round.json" "${hyperfine_arguments[@]}" >/dev/null 2>>"$work/hyperfine.log"
done
for name in "${names[@]}"; do
    wall[$name]="$(for ((round = 0; round < rounds; ++round)); do
        jq -r --arg name "$name" '.results[] | select(.command == $name) | .median * 1e6' "$work/wall-$round.json"
    done | median)"
done

# --- peak memory ----------------------------------------------------------------
# The peak resident set moves by tens of KiB from run to run (which pages of
# the page cache a fault maps around it), so the median of many runs; the
# count of page faults beside it is steadier.
declare -A memory faults
for name in "${names[@]}"; do
    for ((run = 0; run < RUNS_MEMORY; ++run)); do
        "${ENVIRONMENT[@]}" /usr/bin/time -v "${program[$name]}" 2>"$work/time.log" | cat >/dev/null
        sed -n 's/^\tMaximum resident set size (kbytes): //p' "$work/time.log" >>"$work/$name.memory"
        sed -n 's/^\tMinor (reclaiming a frame) page faults: //p' "$work/time.log" >>"$work/$name.faults"
    done
    memory[$name]="$(median <"$work/$name.memory")"
    faults[$name]="$(median <"$work/$name.faults")"
done

# --- size -------------------------------------------------------------------------
# The binary as a package installs it: stripped.
declare -A size
mkdir "$work/stripped"
for name in "${names[@]}"; do
    strip -o "$work/stripped/$name" "${program[$name]}"
    size[$name]="$(stat -c %s "$work/stripped/$name")"
done

# --- the table --------------------------------------------------------------------
# callgrind counts none of the floor's three instructions, which end in the
# exit: a ratio to its 0 is none.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "-"; else printf "%#.4g", a / b}'; }
# A target's line: what it asks, the figure, and whether it holds; the
# script exits 1 at the end when any target is missed.
missed=()
target() {
    if awk "BEGIN {exit !($3)}"; then
        echo "$1: $2, met"
    else
        echo "$1: $2, MISSED"
        missed+=("$1")
    fi
}
# A figure of a program (in the format given, if any), then its ratio to each
# floor's.
beside_floors() { printf "${4:-%s} | %s | %s" "$1" "$(ratio "$1" "$2")" "$(ratio "$1" "$3")"; }

echo "$(uname -srm), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores, $("$compiler" --version | head -1)"
echo "environment of every run: ${ENVIRONMENT[*]:2}"
echo
echo "| program | instructions | x floor | x empty | median wall (µs) | x floor | x empty | peak RSS (KiB) | - floor (KiB) | - empty (KiB) | page faults | stripped (bytes) | x floor | x empty |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for name in "${names[@]}"; do
    printf '| %s | %s | %s | %s | %+d | %+d | %s | %s |\n' "$name" \
        "$(beside_floors "${instructions[$name]}" "${instructions[floor]}" "${instructions[empty]}")" \
        "$(beside_floors "${wall[$name]}" "${wall[floor]}" "${wall[empty]}" %.0f)" \
        "${memory[$name]}" $((memory[$name] - memory[floor])) $((memory[$name] - memory[empty])) "${faults[$name]}" \
        "$(beside_floors "${size[$name]}" "${size[floor]}" "${size[empty]}")"
done
echo
wall_ratio="$(ratio "${wall[quote]}" "${wall[floor]}")"
echo "targets for quote (the default build, no C library):"
target "  median wall  <= 1.15 x floor" "$wall_ratio x" "$wall_ratio <= 1.15"
target "  instructions <= 1000" "${instructions[quote]}" "${instructions[quote]} <= 1000"
target "  stripped     <= 32 KiB" "${size[quote]} bytes" "${size[quote]} <= 32768"
echo "  (instructions of the $RUNS_INSTRUCTIONS runs of quote: $(sort -n "$work/quote.instructions" | paste -sd' '))"
if grep -q outliers "$work/hyperfine.log"; then
    echo "  (hyperfine saw statistical outliers in some rounds: the machine was busy)"
fi

# --- system calls -----------------------------------------------------------------
# One run of each under strace, which writes its listing to a file, so that
# neither the program's output nor the pty's echo mixes with it. The C-library
# build's start-up is shown as the empty program's when it is the same, and
# the writes to handle 1 as one line of their sizes.
names_of() { sed -n 's/^\([a-z_0-9]*\)(.*/\1/p' "$1"; }
after_startup() {
    local skip=0
    if names_of "$1" | head -n "$startup_calls" | cmp -s - "$work/startup.names"; then
        skip=$startup_calls
        echo "    the same $startup_calls start-up calls as the empty program, then:"
    fi
    awk -v skip="$skip" '
        /^\+\+\+/ || ++call <= skip { next }
        /^write\(1,/ { sizes = sizes " " $NF; ++writes; next }
        writes { print "    " writes " x write(1, ...) of" sizes " bytes"; writes = 0; sizes = "" }
        { gsub(/  +/, " "); print "    " $0 }' "$1"
}
"${ENVIRONMENT[@]}" strace -o "$work/floor.strace" "${program[floor]}"
"${ENVIRONMENT[@]}" strace -o "$work/empty.strace" "${program[empty]}"
names_of "$work/empty.strace" | sed '$d' >"$work/startup.names"
startup_calls="$(wc -l <"$work/startup.names")"
"${ENVIRONMENT[@]}" strace -o "$work/pipe.strace" "${program[quote]}" | cat >/dev/null
"${ENVIRONMENT[@]}" script -qec "strace -o '$work/pty.strace' '${program[quote]}'" /dev/null >/dev/null </dev/null
"${ENVIRONMENT[@]}" strace -o "$work/c-library.strace" "${program[c-library]}" | cat >/dev/null
echo
echo "system calls of one run (strace):"
echo "  floor: $(names_of "$work/floor.strace" | paste -sd' ')"
echo "  empty: $(names_of "$work/empty.strace" | paste -sd' ')"
echo "  quote into a pipe:"
after_startup "$work/pipe.strace"
echo "  quote onto a pty:"
after_startup "$work/pty.strace"
echo "  the C-library build into a pipe:"
after_startup "$work/c-library.strace"
# The default build's own calls: the descriptor test, the signal stack, the
# signals and the signal mask, the stall timer, the clocks, the writes and
# the exit, after the execve that starts every program.
foreign_calls="$(cat "$work/pipe.strace" "$work/pty.strace" | names_of /dev/stdin |
    grep -vxE 'execve|statx|sigaltstack|rt_sigaction|rt_sigprocmask|setitimer|clock_gettime|write|exit_group' | sort -u | paste -sd' ' || true)"
target "target for quote, its own system calls only" "${foreign_calls:-none other}" "${#foreign_calls} == 0"
if [ "${#missed[@]}" -gt 0 ]; then
    echo "missed: $(printf '%s\n' "${missed[@]}" | sed 's/^ *//' | paste -sd';' | sed 's/;/; /g')" >&2
    exit 1
fi
