# Cross build of the static quote for 64-bit RISC-V Linux (Debian's riscv64)
# with Debian's g++-riscv64-linux-gnu:
#   cmake -S . -B build-riscv64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-riscv64.cmake
#   cmake --build build-riscv64
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(quote_cross_triplet riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
