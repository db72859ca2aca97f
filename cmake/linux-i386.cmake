# Cross build of the static quote for 32-bit x86 Linux (Debian's i386) with
# Debian's g++-i686-linux-gnu:
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake
#   cmake --build build-i386
# Debian's i386 is a Pentium Pro (i686) or later; the program is built for a
# 486, which old BBS boxes still are. Its libgcc is i686 code, so the cross
# tests read the binary's instructions for any that a 486 lacks.
set(CMAKE_SYSTEM_PROCESSOR i486)
set(quote_cross_triplet i686-linux-gnu)
set(CMAKE_CXX_FLAGS_INIT "-march=i486 -mtune=generic")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
