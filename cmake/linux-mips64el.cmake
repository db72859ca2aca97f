# Cross build of the static quote for little-endian 64-bit MIPS Linux
# (Debian's mips64el: MIPS64 release 2 or later, the n64 ABI) with Debian's
# g++-mips64el-linux-gnuabi64:
#   cmake -S . -B build-mips64el -DCMAKE_TOOLCHAIN_FILE=cmake/linux-mips64el.cmake
#   cmake --build build-mips64el
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(quote_cross_triplet mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
