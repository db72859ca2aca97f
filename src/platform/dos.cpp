// MS-DOS: QUOTE.COM, a flat image that DOS loads at offset 100h of one 64 KiB
// segment with CS = DS = ES = SS. g++ -m16 writes 386 code for real mode, so
// pointers are offsets into that segment and the system is INT 21h.
#include "calendar.hpp"
#include "../platform.hpp"

// The start-up, placed first in the image by cmake/dos-com.ld. DOS does not
// clear the memory after the image, so .bss is cleared here; so is the upper
// half of ESP, since the compiler addresses the stack through all of it.
// main's result becomes the exit code.
//
// A device that fails a write (a modem that dropped its line, a printer
// port, a write-protected disk) makes DOS call INT 24h, whose handler is
// the shell's: it asks the local console "Abort, Retry, Ignore, Fail?" and
// holds the node until someone at the keyboard answers. Ours, set before
// anything is written, answers Fail (AL = 3) at once, for every error of
// the run: DOS 3.1 and later then fail the write, and the writer drops the
// rest (DOS before 3.1 knows no Fail). DOS keeps the shell's handler in our
// PSP and puts it back when we end.
asm(R"(
    .pushsection .text.start, "ax", @progbits
    .globl start
start:
    cld
    movzwl %sp, %esp
    movw $0x2524, %ax
    movw $fail_the_call, %dx
    int $0x21
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    calll main
    movb $0x4c, %ah
    int $0x21
fail_the_call:
    movb $3, %al
    iretw
    .popsection
)");

namespace platform {

namespace {

constexpr std::uint16_t standard_output = 1;

// Functions 2Ah (the date) and 2Ch (the time) answer in CX and DX:
//   2Ah: CX the year, DH the month, DL the day
//   2Ch: CH the hour, CL the minute, DH the second, DL the hundredths
struct clock_reading {
    std::uint16_t cx;
    std::uint16_t dx;
    bool operator==(const clock_reading&) const = default;
};

constexpr std::uint16_t get_date = 0x2A00;
constexpr std::uint16_t get_time = 0x2C00;

clock_reading read_clock(std::uint16_t function)
{
    std::uint16_t ax_after;  // AL: the day of the week after 2Ah; unused
    clock_reading reading;
    asm volatile("int $0x21" : "=a"(ax_after), "=c"(reading.cx), "=d"(reading.dx) : "a"(function));
    return reading;
}

std::int32_t high_byte(std::uint16_t word) { return word >> 8; }
std::int32_t low_byte(std::uint16_t word) { return word & 0xFF; }

}  // namespace

std::size_t write_stdout(const char* bytes, std::size_t count)
{
    // DOS counts in 16 bits; whatever is left over, the caller offers again.
    const std::uint16_t offered = count > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count);
    std::uint16_t taken_or_error;
    bool refused;
    asm volatile("int $0x21"
                 : "=a"(taken_or_error), "=@ccc"(refused)
                 : "a"(std::uint16_t{0x4000}), "b"(standard_output), "c"(offered), "d"(bytes)
                 : "memory");
    // Carry set: refused, and AX holds the error (6 for a closed handle, 53h
    // for a device that failed and our INT 24h answered Fail). Carry clear:
    // AX bytes were taken, fewer than offered only on a full disk, where the
    // rest comes back as 0 and ends the output.
    return refused ? 0 : taken_or_error;
}

bool stdout_is_character_device()
{
    // IOCTL "get device information": bit 7 of DX is set for a device (CON,
    // AUX, a COM port, NUL) and clear for a file. A handle that DOS does not
    // know is no device; its writes will fail anyway.
    std::uint16_t unchanged, information;
    bool refused;
    asm volatile("int $0x21"
                 : "=a"(unchanged), "=d"(information), "=@ccc"(refused)
                 : "a"(std::uint16_t{0x4400}), "b"(standard_output));
    return !refused && (information & 0x80) != 0;
}

std::int64_t seconds_since_1970()
{
    // DOS keeps local time and no zone; it is taken as UTC. When midnight
    // falls between the two readings of the date, the time may belong to
    // either day, so it is read again for the new one.
    const clock_reading date = read_clock(get_date);
    clock_reading time = read_clock(get_time);
    const clock_reading date_after = read_clock(get_date);
    if (date_after != date)
        time = read_clock(get_time);
    return calendar::seconds_since_1970({
        .year = date_after.cx,
        .month = high_byte(date_after.dx),
        .day = low_byte(date_after.dx),
        .hour = high_byte(time.cx),
        .minute = low_byte(time.cx),
        .second = high_byte(time.dx),
    });
}

}  // namespace platform
