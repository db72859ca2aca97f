#!/bin/bash
# Renders the seven banners, each with the quote of its run under it, as
# docs/banners/banner-N.png: the very bytes that quote writes into a file or a
# pipe, for the first seed whose run shows banner N, drawn by ansilove as an
# 80-column code page 437 screen. Run it again after a banner or a quote
# changes.
#
# Needs Debian's cmake, g++, make and ansilove; as root, installs those that
# are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

"$root/scripts/install-packages" cmake g++ make ansilove

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake -S "$root" -B "$work/build" -DQUOTE_TESTS=OFF >/dev/null
cmake --build "$work/build" -j"$(nproc)" --target quote_for_seed >/dev/null
tool="$work/build/tools/quote_for_seed"

for number in 1 2 3 4 5 6 7; do
    seed="$("$tool" --banner "$number")"
    "$tool" "$seed" >"$work/banner-$number.ans"
    ansilove -q -c 80 -o "$here/banner-$number.png" "$work/banner-$number.ans"
    echo "banner $number: seed $seed, $(wc -c <"$work/banner-$number.ans") bytes -> docs/banners/banner-$number.png"
done
