# Cross build of quote.exe for 64-bit Windows, from XP x64 on, with MinGW-w64
# (Debian's g++-mingw-w64-x86-64):
#   cmake -S . -B build-windows-x64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#   cmake --build build-windows-x64
# quote.exe links no C runtime and imports only KERNEL32.dll, so it is one
# file that needs no DLL beside it. cmake/mingw-w64-i686.cmake makes the
# 32-bit build, which runs on every Windows from XP on.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
# The linker would write the time of the link into the PE header, and every
# build would differ from the last; a zero stamp keeps quote.exe reproducible.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
