# Cross build of quote.exe for 32-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-i686): the one quote.exe for every Windows from XP on, 32-bit
# or 64-bit, and Windows on ARM through its x86 emulation.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
#   cmake --build build-windows
# quote.exe links no C runtime and imports only KERNEL32.dll, so it is one
# file that needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
# The oldest processor that XP runs on, the Pentium (i586): the compiler's
# own default, the Pentium Pro (i686), may use CMOV, which a Pentium, a
# Pentium MMX, an AMD K6 and the first VIA C3 do not have. Neither has
# SSE, so no SSE or SSE2 code is made.
set(CMAKE_CXX_FLAGS_INIT "-march=pentium -mtune=generic")
# The linker would write the time of the link into the PE header, and every
# build would differ from the last; a zero stamp keeps quote.exe reproducible.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
