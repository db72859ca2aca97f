# Cross build of the static quote for 32-bit ARM Linux with hardware floating
# point (Debian's armhf, and Raspberry Pi OS's 32-bit system) with Debian's
# g++-arm-linux-gnueabihf:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/linux-armhf.cmake
#   cmake --build build-armhf
# Debian's armhf is ARMv7, but Raspberry Pi OS runs the same hard-float ABI
# on the ARMv6 of the Pi Zero and the first Pi (ARM1176, VFPv2): the program
# is built for that, in ARM code, since ARMv6 has no Thumb-2. Debian's armhf
# libgcc is ARMv7 Thumb-2 code, so nothing of it may be linked; the cross
# tests read the binary's build attributes to make sure.
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(quote_cross_triplet arm-linux-gnueabihf)
set(CMAKE_CXX_FLAGS_INIT "-march=armv6+fp -mfpu=vfp -mfloat-abi=hard -marm")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
