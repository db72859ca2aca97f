#!/bin/bash
# What a sysop installs, checked from the outside:
#   cmake --install   bin/quote and share/man/man6/quote.6.gz
#   the .deb          made by CPack, free of lintian errors, unpacked with
#                     dpkg -x into a scratch root, and its quote run there
# Usage: package_test.sh BUILD_DIR QUOTE_BINARY
set -euo pipefail
build="$1"
built_quote="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "package_test: $*" >&2
    exit 1
}

# Two runs started within one second write the same bytes, so the installed
# binary must write what the built one writes; a second that turns between
# the two runs is met by trying again.
writes_what_the_build_writes() {
    local installed="$1"
    for _ in 1 2 3; do
        "$installed" >"$scratch/installed.out" || fail "$installed exits $?"
        "$built_quote" >"$scratch/built.out"
        cmp -s "$scratch/installed.out" "$scratch/built.out" && return 0
    done
    fail "$installed does not write the bytes of the built quote"
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for file in bin/quote share/man/man6/quote.6.gz; do
    [ -f "$scratch/prefix/$file" ] || fail "cmake --install puts no $file"
done
writes_what_the_build_writes "$scratch/prefix/bin/quote"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/package" >/dev/null
package=("$scratch"/package/quote_*.deb)
[ -f "${package[0]}" ] || fail "CPack made no .deb"
# lintian warns when it runs as root, and CI runs as root; only its findings count.
lintian --fail-on error "${package[0]}" 2>/dev/null \
    || fail "lintian finds errors in the package: $(lintian "${package[0]}" 2>&1)"

dpkg-deb -x "${package[0]}" "$scratch/root"
for file in usr/bin/quote usr/share/man/man6/quote.6.gz usr/share/doc/quote/copyright; do
    [ -f "$scratch/root/$file" ] || fail "the package holds no /$file"
done
writes_what_the_build_writes "$scratch/root/usr/bin/quote"
# The manual page must render without a complaint from groff.
warnings="$(zcat "$scratch/root/usr/share/man/man6/quote.6.gz" | groff -man -ww -z 2>&1)"
[ -z "$warnings" ] || fail "the manual page does not render cleanly: $warnings"
echo "package_test: the install, the package and its quote are right"
