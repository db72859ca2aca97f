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
// the run (DOS before 3.1 knows no Fail), and notes that it did: DOS may
// then refuse the write, or report it done (FreeDOS does for a COM port
// with no UART behind it), so the note is what ends the output. DOS keeps
// the shell's handler in our PSP and puts it back when we end.
//
// DOS holds what is written to a file in its buffers and writes it out as
// the file's handles are closed: left to DOS, standard output's is closed
// as we end, after the shell's handler is back, and on a write-protected
// disk the failed write-out holds the node at its prompt. So standard
// output is committed (function 68h, DOS 3.3 and later; an earlier DOS
// answers a function it lacks with AL = 0 alone) and closed (FreeDOS
// writes out at the close itself) before the exit, while ours is set.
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
    pushw %ax
    movb $0x68, %ah
    movw $1, %bx
    int $0x21
    movb $0x3e, %ah
    movw $1, %bx
    int $0x21
    popw %ax
    movb $0x4c, %ah
    int $0x21
fail_the_call:
    movb $1, %cs:failed_by_the_handler
    movb $3, %al
    iretw
    .popsection
)");

// Set by the INT 24h handler once it has answered Fail; the start-up's
// clearing of .bss is what makes it false, before the first write.
extern "C" volatile bool failed_by_the_handler;
volatile bool failed_by_the_handler;

namespace platform {

namespace {

constexpr std::uint16_t standard_output = 1;

// Asked of DOS once, for the writer and for every write after.
enum class output_kind : std::uint8_t { not_asked, character_device, other };
output_kind standard_output_kind;  // in .bss: not_asked

bool ask_whether_stdout_is_a_character_device()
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
    // FreeDOS raises a critical error for each byte of a write to a device
    // that fails, goes on to the next byte once the handler has answered
    // Fail, and then reports the write done. Offered a byte at a time, a
    // character device costs a DOS call per byte, nothing next to a serial
    // line, and the first failed byte is the last one offered. A file takes
    // the whole block; DOS counts in 16 bits, and whatever is left over, the
    // caller offers again.
    const std::uint16_t offered = stdout_is_character_device() ? 1
                                  : count > 0xFFFF             ? 0xFFFF
                                                               : static_cast<std::uint16_t>(count);
    std::uint16_t taken_or_error;
    bool refused;
    asm volatile("int $0x21"
                 : "=a"(taken_or_error), "=@ccc"(refused)
                 : "a"(std::uint16_t{0x4000}), "b"(standard_output), "c"(offered), "d"(bytes)
                 : "memory");
    // Carry set: refused, and AX holds the error (6 for a closed handle; 5
    // from FreeDOS for a write to a write-protected disk that our handler
    // failed). Carry clear: AX bytes were taken, fewer than offered only on a
    // full disk, where the rest comes back as 0 and ends the output; unless
    // our handler failed the write all the same.
    return refused || failed_by_the_handler ? 0 : taken_or_error;
}

bool stdout_is_character_device()
{
    if (standard_output_kind == output_kind::not_asked)
        standard_output_kind =
            ask_whether_stdout_is_a_character_device() ? output_kind::character_device : output_kind::other;
    return standard_output_kind == output_kind::character_device;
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
