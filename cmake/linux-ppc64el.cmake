# Cross build of the static quote for little-endian 64-bit POWER Linux
# (Debian's ppc64el: POWER8 or later) with Debian's g++-powerpc64le-linux-gnu:
#   cmake -S . -B build-ppc64el -DCMAKE_TOOLCHAIN_FILE=cmake/linux-ppc64el.cmake
#   cmake --build build-ppc64el
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(quote_cross_triplet powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
