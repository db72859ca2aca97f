// memmove for the builds that link no C library (Linux's linux.cpp, both
// builds of Windows, and MS-DOS): the C++ library's std::copy_n, which the
// writer fills its buffer with, copies through it even in a freestanding
// build, and nothing else there supplies it. It moves whole words, since a
// run copies a few hundred bytes and a byte at a time would cost more than
// all the rest of it.
//
// memcpy and memset are not here, since no build that is shipped or tested
// calls either. The compiler may call one for a copy or a fill of its own
// (a struct copied or zeroed: g++ -Os for 32-bit ARM zeroes the clock's
// timespec so); a build that then lacks it fails to link, naming it, rather
// than run without it.
//
// Nothing here may be compiled back into a call of itself: the compiler
// turns a loop that copies into a call of this very function unless told
// not to.
#include <cstddef>
#include <cstdint>

#define QUOTE_NOT_A_CALL_OF_ITSELF __attribute__((optimize("no-tree-loop-distribute-patterns")))

namespace {

// A machine word at any address, which may alias any object.
typedef std::uintptr_t word __attribute__((aligned(1), may_alias));

// Each word is read before it is written, so this is right for regions that
// overlap too, as long as the target begins below the source.
QUOTE_NOT_A_CALL_OF_ITSELF void copy_forward(char* to, const char* from, std::size_t count)
{
    for (; count >= sizeof(word); count -= sizeof(word), to += sizeof(word), from += sizeof(word))
        *reinterpret_cast<word*>(to) = *reinterpret_cast<const word*>(from);
    for (; count > 0; --count)
        *to++ = *from++;
}

// The same from the end, for a target that begins inside the source.
QUOTE_NOT_A_CALL_OF_ITSELF void copy_backward(char* to, const char* from, std::size_t count)
{
    to += count;
    from += count;
    for (; count >= sizeof(word); count -= sizeof(word)) {
        to -= sizeof(word);
        from -= sizeof(word);
        *reinterpret_cast<word*>(to) = *reinterpret_cast<const word*>(from);
    }
    for (; count > 0; --count)
        *--to = *--from;
}

}  // namespace

extern "C" void* memmove(void* to, const void* from, std::size_t count)
{
    const auto target = reinterpret_cast<std::uintptr_t>(to);
    const auto source = reinterpret_cast<std::uintptr_t>(from);
    if (target - source < count)
        copy_backward(static_cast<char*>(to), static_cast<const char*>(from), count);
    else
        copy_forward(static_cast<char*>(to), static_cast<const char*>(from), count);
    return to;
}
