#!/bin/bash
# Measures quote beside the floor and beside what a sysop would otherwise run:
#   empty    int main(void){return 0;}, statically linked by the same compiler,
#            which is the least that a program started by this C library costs
#   quote    the default, static build
#   dynamic  the QUOTE_STATIC=OFF build
#   fortune  Debian's fortune-mod
# Figures: instructions per run (valgrind --tool=callgrind, the median of
# RUNS_INSTRUCTIONS runs, each in a second of its own, so over as many seeds),
# median wall time per run (hyperfine, RUNS_WALL runs of each in 30 rounds,
# output into a pipe), peak memory (/usr/bin/time -v, the median of
# RUNS_MEMORY runs). Then the system calls of one run of the empty program, and
# of quote into a pipe and onto a pty (strace).
#
# Every program runs with the same small environment (ENVIRONMENT below), as a
# BBS gives a door: the C library's start-up reads the environment, so its size
# moves the floor.
#
# Run by hand, never by the tests: bench/run.sh from anywhere in the repo; it
# takes about a minute.
# Needs Debian's cmake g++ make valgrind hyperfine time strace bsdutils jq
# fortune-mod fortunes-min; as root, installs those that are missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
RUNS_INSTRUCTIONS="${RUNS_INSTRUCTIONS:-5}"
RUNS_WALL="${RUNS_WALL:-3000}"
RUNS_MEMORY="${RUNS_MEMORY:-101}"
ENVIRONMENT=(env -i PATH=/usr/bin:/bin HOME=/ TERM=ansi)

"$root/tools/install-packages" cmake g++ make valgrind hyperfine time strace bsdutils jq fortune-mod fortunes-min

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# --- the four programs --------------------------------------------------------
cmake -S "$root" -B "$work/static" -DQUOTE_TESTS=OFF >/dev/null
cmake --build "$work/static" -j"$(nproc)" --target quote >/dev/null
cmake -S "$root" -B "$work/dynamic" -DQUOTE_TESTS=OFF -DQUOTE_STATIC=OFF >/dev/null
cmake --build "$work/dynamic" -j"$(nproc)" --target quote >/dev/null
compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:FILEPATH=//p' "$work/static/CMakeCache.txt")"
release_flags="$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:STRING=//p' "$work/static/CMakeCache.txt")"
printf 'int main(void){return 0;}\n' >"$work/empty.c"
# shellcheck disable=SC2086  # the flags are words
"$compiler" -x c $release_flags -static "$work/empty.c" -o "$work/empty"

names=(empty quote dynamic fortune)
declare -A program=(
    [empty]="$work/empty"
    [quote]="$work/static/quote"
    [dynamic]="$work/dynamic/quote"
    [fortune]="/usr/games/fortune"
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

# --- the table --------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%#.4g", a / b}'; }
verdict() { if awk "BEGIN {exit !($1)}"; then echo met; else echo MISSED; fi; }

echo "$(uname -srm), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores, $("$compiler" --version | head -1)"
echo "environment of every run: ${ENVIRONMENT[*]:2}"
echo
echo "| program | instructions | x empty | x fortune | median wall (µs) | x empty | x fortune | peak RSS (KiB) | - empty (KiB) | x fortune | page faults |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for name in "${names[@]}"; do
    printf '| %s | %s | %s | %s | %.0f | %s | %s | %s | %+d | %s | %s |\n' "$name" \
        "${instructions[$name]}" "$(ratio "${instructions[$name]}" "${instructions[empty]}")" \
        "$(ratio "${instructions[$name]}" "${instructions[fortune]}")" \
        "${wall[$name]}" "$(ratio "${wall[$name]}" "${wall[empty]}")" "$(ratio "${wall[$name]}" "${wall[fortune]}")" \
        "${memory[$name]}" $((memory[$name] - memory[empty])) "$(ratio "${memory[$name]}" "${memory[fortune]}")" \
        "${faults[$name]}"
done
echo
instruction_ratio="$(ratio "${instructions[quote]}" "${instructions[empty]}")"
wall_ratio="$(ratio "${wall[quote]}" "${wall[empty]}")"
extra_memory=$((memory[quote] - memory[empty]))
echo "targets for quote (static):"
echo "  instructions <= 1.05 x empty: $instruction_ratio x, $(verdict "$instruction_ratio <= 1.05")"
echo "  median wall  <= 1.05 x empty: $wall_ratio x, $(verdict "$wall_ratio <= 1.05")"
echo "  peak memory  <= empty + 64 KiB: empty $(printf '%+d' "$extra_memory") KiB, $(verdict "$extra_memory <= 64")"
echo "  (instructions of the $RUNS_INSTRUCTIONS runs of quote: $(sort -n "$work/quote.instructions" | paste -sd' '))"
if grep -q outliers "$work/hyperfine.log"; then
    echo "  (hyperfine saw statistical outliers in some rounds: the machine was busy)"
fi

# --- system calls -----------------------------------------------------------------
# One run of each under strace, which writes its listing to a file, so that
# neither the program's output nor the pty's echo mixes with it. quote's
# start-up is shown as the empty program's when it is the same, and its writes
# to handle 1 as one line of their sizes.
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
"${ENVIRONMENT[@]}" strace -o "$work/empty.strace" "${program[empty]}"
names_of "$work/empty.strace" | sed '$d' >"$work/startup.names"
startup_calls="$(wc -l <"$work/startup.names")"
"${ENVIRONMENT[@]}" strace -o "$work/pipe.strace" "${program[quote]}" | cat >/dev/null
"${ENVIRONMENT[@]}" script -qec "strace -o '$work/pty.strace' '${program[quote]}'" /dev/null >/dev/null </dev/null
echo
echo "system calls of one run (strace):"
echo "  empty: $(names_of "$work/empty.strace" | paste -sd' ')"
echo "  quote (static) into a pipe:"
after_startup "$work/pipe.strace"
echo "  quote (static) onto a pty:"
after_startup "$work/pty.strace"
