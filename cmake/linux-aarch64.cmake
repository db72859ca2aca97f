# Cross build of the static quote for 64-bit ARM Linux (Debian's arm64: a
# Raspberry Pi 3 or later on a 64-bit system) with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64.cmake
#   cmake --build build-arm64
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(quote_cross_triplet aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
