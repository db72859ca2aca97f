# What the Linux cross builds share, included by cmake/linux-<cpu>.cmake once
# it has set CMAKE_SYSTEM_PROCESSOR and quote_cross_triplet: Debian's cross
# g++ for that triplet, and the headers and libraries of that CPU alone, so
# that nothing of this machine's own is linked in.
set(CMAKE_SYSTEM_NAME Linux)

find_program(QUOTE_CROSS_CXX ${quote_cross_triplet}-g++)
if(NOT QUOTE_CROSS_CXX)
    message(FATAL_ERROR "The build for ${CMAKE_SYSTEM_PROCESSOR} needs ${quote_cross_triplet}-g++ "
                        "(Debian: g++-${quote_cross_triplet}), which is not installed.")
endif()
set(CMAKE_CXX_COMPILER ${QUOTE_CROSS_CXX})

set(CMAKE_FIND_ROOT_PATH /usr/${quote_cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
