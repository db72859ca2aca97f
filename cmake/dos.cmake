# MS-DOS: QUOTE.COM from the machine's own g++, as real-mode code for a 386 or
# later, with no C or C++ runtime (Debian's libc6-dev-i386 supplies the 32-bit
# headers that the standard headers look for):
#   cmake -S . -B build-dos -DCMAKE_TOOLCHAIN_FILE=cmake/dos.cmake
#   cmake --build build-dos
set(CMAKE_SYSTEM_NAME DOS)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER g++)

# There is no runtime to link a test program with: CMake checks the compiler
# by building a library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -march=i386: with -m16 alone g++ assumes an x86-64 and may use SSE or CMOV.
# -mno-80387: nothing needs a coprocessor, and floating point that crept into
# the code would fail the link rather than a 386 without one.
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -mno-80387 -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-asynchronous-unwind-tables -fno-stack-protector")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -static -no-pie")

# Code, data and stack share 64 KiB: built for size unless asked otherwise.
set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "Build type")
