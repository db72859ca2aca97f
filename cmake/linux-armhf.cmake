# Cross build of the static quote for 32-bit ARM Linux with hardware floating
# point (Debian's armhf: ARMv7 or later, such as a Raspberry Pi 2 or later on
# a 32-bit system) with Debian's g++-arm-linux-gnueabihf:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/linux-armhf.cmake
#   cmake --build build-armhf
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(quote_cross_triplet arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
