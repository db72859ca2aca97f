#!/bin/bash
# Two builds of what a packager ships, one after the other, from two copies of
# the sources in two folders, with no SOURCE_DATE_EPOCH in the environment:
# the native quote and its .deb (native), QUOTE.COM (dos) and both builds of
# quote.exe (windows) must be the same bytes. Each copy is a git repository whose one
# commit has the same time, and the package's archive members must carry that
# time; a copy outside git takes the date of the change log's first entry.
# Usage: reproducible_test.sh SOURCE_DIR native [dos] [windows]
set -euo pipefail
source_dir="$1"
shift
builds=("$@")
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
unset SOURCE_DATE_EPOCH
commit_time=1700000000

fail() {
    echo "reproducible_test: $*" >&2
    exit 1
}

# What the build reads (the tools build on a part of the tests), without the
# build folders.
copy_sources() {
    mkdir -p "$1"
    (cd "$source_dir" && tar -cf - CMakeLists.txt LICENSE cmake man packaging src tests tools) | tar -xf - -C "$1"
}

build_all() {
    local sources="$1"
    for build in "${builds[@]}"; do
        case "$build" in
        native)
            cmake -S "$sources" -B "$sources/build" >/dev/null
            cmake --build "$sources/build" -j"$(nproc)" >/dev/null
            (cd "$sources/build" && cpack -G DEB >/dev/null) ;;
        dos)
            cmake -S "$sources" -B "$sources/build-dos" -DCMAKE_TOOLCHAIN_FILE=cmake/dos.cmake >/dev/null
            cmake --build "$sources/build-dos" >/dev/null ;;
        windows)
            cmake -S "$sources" -B "$sources/build-windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake >/dev/null
            cmake --build "$sources/build-windows" -j"$(nproc)" >/dev/null
            cmake -S "$sources" -B "$sources/build-windows-x64" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
            cmake --build "$sources/build-windows-x64" -j"$(nproc)" >/dev/null ;;
        *) fail "no build called $build" ;;
        esac
    done
}

products_of() {
    for build in "${builds[@]}"; do
        case "$build" in
        native) echo build/quote; (cd "$1" && echo build/quote_*.deb) ;;
        dos) echo build-dos/QUOTE.COM ;;
        windows) echo build-windows/quote.exe build-windows-x64/quote.exe ;;
        esac
    done
}

started=$SECONDS
for copy in first second; do
    copy_sources "$scratch/$copy"
    git -C "$scratch/$copy" init -q
    git -C "$scratch/$copy" add -A
    GIT_COMMITTER_DATE="@$commit_time +0000" GIT_AUTHOR_DATE="@$commit_time +0000" \
        git -C "$scratch/$copy" -c user.name=quote -c user.email=quote@example.org commit -qm sources
    # A second apart at least, so that every time the build itself would
    # read differs.
    sleep 1
    build_all "$scratch/$copy"
done

for product in $(products_of "$scratch/first"); do
    [ -f "$scratch/first/$product" ] || fail "the build made no $product"
    cmp "$scratch/first/$product" "$scratch/second/$product" \
        || fail "$product differs between two builds from two folders"
done

if [[ " ${builds[*]} " == *" native "* ]]; then
    package=("$scratch"/first/build/quote_*.deb)
    dates="$(TZ=UTC ar tv "${package[0]}" | awk '{print $4, $5, $6, $7}' | sort -u)"
    [ "$dates" = "$(LC_ALL=C date -u -d "@$commit_time" '+%b %e %H:%M %Y' | sed 's/  / /')" ] \
        || fail "the package's members are dated $dates, not by the commit at $commit_time"

    # Outside git, the change log's date.
    copy_sources "$scratch/outside-git"
    cmake -S "$scratch/outside-git" -B "$scratch/outside-git/build" >/dev/null
    changelog_date="$(sed -n 's/^ -- [^>]*>  //p' "$source_dir/packaging/changelog" | head -1)"
    grep -qx "    set(ENV{SOURCE_DATE_EPOCH} $(date -u -d "$changelog_date" +%s))" \
        "$scratch/outside-git/build/packaging/source_date_epoch.cmake" \
        || fail "a build outside git does not take the change log's date, $changelog_date"
fi
echo "reproducible_test: ${builds[*]}: the same bytes from two folders ($((SECONDS - started)) s)"
