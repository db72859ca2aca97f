# Cross build of the static quote for big-endian 64-bit IBM Z Linux (Debian's
# s390x) with Debian's g++-s390x-linux-gnu:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/linux-s390x.cmake
#   cmake --build build-s390x
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(quote_cross_triplet s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
