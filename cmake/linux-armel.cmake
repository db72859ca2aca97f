# Cross build of the static quote for 32-bit ARM Linux with software floating
# point (Debian's armel: ARMv5TE or later, such as old NAS boxes and plug
# computers) with Debian's g++-arm-linux-gnueabi:
#   cmake -S . -B build-armel -DCMAKE_TOOLCHAIN_FILE=cmake/linux-armel.cmake
#   cmake --build build-armel
# The compiler's default is Debian's baseline, ARMv5TE in ARM code, and so is
# its libgcc.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(quote_cross_triplet arm-linux-gnueabi)
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -marm")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
