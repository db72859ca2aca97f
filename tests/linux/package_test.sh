#!/bin/bash
# What a sysop installs, checked from the outside:
#   cmake --install   bin/quote, stripped, and share/man/man6/quote.6.gz,
#                     and nothing else
#   the .deb          made by CPack, named for its architecture, free of
#                     lintian errors, holding what cmake --install installs
#                     and what only a package needs (the copyright, the
#                     change log, the lintian override), unpacked with
#                     dpkg -x into a scratch root, and its quote run there
# A cross build's binaries run under the emulator given, and its package is
# named for the Debian architecture given instead of this machine's.
# Usage: package_test.sh BUILD_DIR QUOTE_BINARY [DEBIAN_ARCHITECTURE EMULATOR]
set -euo pipefail
build="$1"
built_quote="$2"
architecture="${3:-$(dpkg --print-architecture)}"
emulator=("${@:4:1}")
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "package_test: $*" >&2
    exit 1
}

# Runs started within one second write the same bytes. The installed binary
# runs between two runs of the built one: when those two agree, all three
# ran in one second, and the installed one must have written their bytes.
# When they differ, a second turned among them, and the three run again.
writes_what_the_build_writes() {
    local installed="$1"
    for _ in 1 2 3 4 5; do
        "${emulator[@]}" "$built_quote" >"$scratch/built-before.out"
        "${emulator[@]}" "$installed" >"$scratch/installed.out" || fail "$installed exits $?"
        "${emulator[@]}" "$built_quote" >"$scratch/built-after.out"
        if cmp -s "$scratch/built-before.out" "$scratch/built-after.out"; then
            cmp -s "$scratch/installed.out" "$scratch/built-before.out" && return 0
            fail "$installed does not write the bytes of the built quote in the same second"
        fi
    done
    fail "a second turned in each of five rounds of three runs"
}

files_under() {
    (cd "$1" && find . -type f | sort)
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed="$(printf '%s\n' ./bin/quote ./share/man/man6/quote.6.gz)"
[ "$(files_under "$scratch/prefix")" = "$installed" ] \
    || fail "cmake --install puts $(files_under "$scratch/prefix" | paste -sd' '), not $(echo $installed)"
# readelf reads the section headers of every CPU's ELF.
readelf -S "$scratch/prefix/bin/quote" | grep -q '\.symtab' && fail "cmake --install puts quote unstripped"
writes_what_the_build_writes "$scratch/prefix/bin/quote"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/package" >/dev/null
package=("$scratch"/package/quote_*.deb)
[ "${#package[@]}" -eq 1 ] && [ -f "${package[0]}" ] || fail "CPack made no one .deb: ${package[*]}"
version="$(dpkg-deb -f "${package[0]}" Version)"
[ "$(basename "${package[0]}")" = "quote_${version}_${architecture}.deb" ] \
    || fail "the package is $(basename "${package[0]}"), not quote_${version}_${architecture}.deb"
[ "$(dpkg-deb -f "${package[0]}" Architecture)" = "$architecture" ] \
    || fail "the package says it is for $(dpkg-deb -f "${package[0]}" Architecture), not $architecture"
# lintian warns when it runs as root, and CI runs as root; only its findings
# count. Among them: a binary for another CPU than the package says.
lintian --fail-on error "${package[0]}" 2>/dev/null \
    || fail "lintian finds errors in the package: $(lintian "${package[0]}" 2>&1)"

dpkg-deb -x "${package[0]}" "$scratch/root"
for file in usr/bin/quote usr/share/man/man6/quote.6.gz usr/share/doc/quote/copyright; do
    [ -f "$scratch/root/$file" ] || fail "the package holds no /$file"
done
packaged="$(printf '%s\n' "$installed" ./share/doc/quote/changelog.gz ./share/doc/quote/copyright \
    ./share/lintian/overrides/quote | sort)"
[ "$(files_under "$scratch/root/usr")" = "$packaged" ] \
    || fail "the package does not hold what cmake --install installs and the package's own files: $(diff <(files_under "$scratch/root/usr") <(echo "$packaged"))"
writes_what_the_build_writes "$scratch/root/usr/bin/quote"
# The manual page must render without a complaint from groff.
warnings="$(zcat "$scratch/root/usr/share/man/man6/quote.6.gz" | groff -man -ww -z 2>&1)"
[ -z "$warnings" ] || fail "the manual page does not render cleanly: $warnings"
echo "package_test: the install, the package and its quote are right"
