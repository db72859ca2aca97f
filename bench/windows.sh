#!/bin/bash
# Measures both builds of quote.exe under Wine beside a floor for each:
#   floor-i686, floor-x64  a Windows program with no C runtime that writes 512
#                          bytes once with WriteFile and calls ExitProcess(0):
#                          the least a program that writes a run costs
#   quote-i686, quote-x64  quote.exe as cmake/mingw-w64-i686.cmake and
#                          cmake/mingw-w64.cmake build it
# The i686 programs run under wine, the x64 ones under wine64, each in one
# Wine prefix of the script's own whose server stays up between runs.
# Figures: the calls a run makes under Wine's relay trace (those into
# KERNEL32 that return into the program's own image, so not Wine's own
# BaseThreadInitThunk that starts each thread, and every call in its
# process, Wine's own DLLs calling each other included; quote.exe's process
# found by the entry point its first thread starts at), for a run of one
# write into a pipe and for one of two (runs a second apart until both were
# seen), the median wall time per run into a pipe (hyperfine, RUNS_WALL
# runs), and the size stripped.
#
# Run by hand, never by the tests: bench/windows.sh from anywhere in the repo
# (about a minute). Needs Debian's cmake, g++-mingw-w64-i686,
# g++-mingw-w64-x86-64, wine, wine64, wine32:i386, hyperfine and jq; as root,
# installs those that are missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
RUNS_WALL="${RUNS_WALL:-300}"
wine64=/usr/lib/wine/wine64
"$root/scripts/install-packages" cmake g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386 hyperfine jq

work="$(mktemp -d)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all HOME="$work"
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

cat >"$work/floor.cpp" <<'END'
#include <windows.h>
static char bytes[512];
extern "C" [[noreturn]] void start() __asm__("floor_start");
extern "C" void start()
{
    DWORD taken;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes, sizeof bytes, &taken, nullptr);
    ExitProcess(0);
}
END

declare -A tools=([i686]=i686-w64-mingw32 [x64]=x86_64-w64-mingw32)
declare -A toolchain=([i686]=mingw-w64-i686.cmake [x64]=mingw-w64.cmake)
declare -A loader=([i686]=wine [x64]=$wine64)
for build in i686 x64; do
    cmake -S "$root" -B "$work/quote-$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/${toolchain[$build]}" >/dev/null
    cmake --build "$work/quote-$build" -j"$(nproc)" --target quote >/dev/null
    "${tools[$build]}-strip" -o "$work/quote-$build.exe" "$work/quote-$build/quote.exe"
    flags="$(sed -n 's/^CMAKE_CXX_FLAGS:STRING=//p' "$work/quote-$build/CMakeCache.txt")"
    # shellcheck disable=SC2086  # the build's flags, one word each
    "${tools[$build]}-g++" $flags -O2 -s -nostdlib -Wl,--entry=floor_start "$work/floor.cpp" -lkernel32 \
        -o "$work/floor-$build.exe"
done

mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot -i >/dev/null 2>&1

# The calls of one run into a pipe: "WRITES OWN ALL".
calls_of_a_run() {
    local build="$1" exe="$2" entry process base size
    entry="$("${tools[$build]}-objdump" -f "$exe" | sed -n 's/^start address 0x0*//p')"
    base="$("${tools[$build]}-objdump" -p "$exe" | sed -n 's/^ImageBase[[:space:]]*//p')"
    size="$("${tools[$build]}-objdump" -p "$exe" | sed -n 's/^SizeOfImage[[:space:]]*//p')"
    WINEDEBUG=-all,+pid,+relay "${loader[$build]}" "$exe" 2>"$work/trace" | cat >/dev/null
    process="$(grep -im1 ":Starting thread proc 0*$entry " "$work/trace" | cut -d: -f1)"
    [ -n "$process" ] || { echo "$exe: no process started at its entry point $entry" >&2; exit 1; }
    echo "$(grep -c "^$process:[0-9a-f]*:Call KERNEL32\.WriteFile(" "$work/trace")" \
        "$(grep "^$process:[0-9a-f]*:Call KERNEL32\." "$work/trace" | sed 's/.* ret=//' |
            while read -r ret; do (( 0x$ret >= 0x$base && 0x$ret < 0x$base + 0x$size )) && echo; done | wc -l)" \
        "$(grep -c "^$process:[0-9a-f]*:Call " "$work/trace")"
}

# The calls of runs of one write and of two, five of each (the floor's one
# write, once), as "OWN1 / OWN2|ALL1 / ALL2", each the least and the most
# seen: how far the watch thread gets before the run ends is a race.
calls_of_runs() {
    local build="$1" exe="$2" writes own all runs=5
    local -A own_of all_of seen
    [[ "$exe" == *floor* ]] && runs=1
    for _ in $(seq 120); do
        read -r writes own all <<<"$(calls_of_a_run "$build" "$exe")"
        own_of[$writes]+="$own " all_of[$writes]+="$all " seen[$writes]=$((${seen[$writes]:-0} + 1))
        [[ "${seen[1]:-0}" -ge $runs && ( "${seen[2]:-0}" -ge $runs || $runs -eq 1 ) ]] && break
        sleep 1
    done
    echo "$(range "${own_of[1]:-}") / $(range "${own_of[2]:-}")|$(range "${all_of[1]:-}") / $(range "${all_of[2]:-}")"
}

# "LEAST-MOST" of numbers, "LEAST" when they are all the same, "-" for none.
range() {
    [ -n "$1" ] || { echo -; return; }
    tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -n | sed -n '1h;$!d;x;G;s/\n/-/;s/^\([0-9]*\)-\1$/\1/;p'
}

median_ms() {
    hyperfine -N --style none --output=pipe --warmup 20 --runs "$RUNS_WALL" --export-json "$work/wall.json" \
        "$1" >/dev/null 2>&1
    jq -r '.results[0].median * 1000' "$work/wall.json"
}

echo "| program | its own calls into KERNEL32, one write / two | all calls in its process, one write / two | median wall (ms) | x floor | stripped (bytes) |"
echo "| --- | ---: | ---: | ---: | ---: | ---: |"
for build in i686 x64; do
    floor_ms=""
    for program in floor quote; do
        exe="$work/$program-$build.exe"
        IFS='|' read -r own all <<<"$(calls_of_runs "$build" "$exe")"
        ms="$(median_ms "${loader[$build]} $exe")"
        floor_ms="${floor_ms:-$ms}"
        printf '| %s-%s | %s | %s | %.2f | %.3f | %s |\n' "$program" "$build" "$own" "$all" "$ms" \
            "$(awk -v ms="$ms" -v floor="$floor_ms" 'BEGIN { print ms / floor }')" "$(stat -c %s "$exe")"
    done
done
