# WATCH.COM: runs the program named in its command tail and notes, in a log
# file, the DOS clock right before and right after it, and the size of each
# write that the program offers to handle 1. It can also stand in for the
# DOS clock while the program runs, with a script of two readings: the
# program's first few date or time calls get the one, the rest the other,
# which is how the clock looks to it when midnight falls between two calls.
#
#   WATCH.COM PROGRAM < SETTINGS
#
# The settings come from standard input, which the program inherits but
# never reads, so they leave its command tail and its output as they are:
#   13 bytes  the name of the log file, ended by a NUL
#   1 byte    bit 0: start the program in the first half of a second of
#             the DOS clock, waiting for the next second when half of this
#             one has gone; bit 1: answer its date and time calls from the
#             script
#   1 byte    how many of those calls get the first reading
#   16 bytes  the first and the second reading: for each, CX and DX of the
#             date (function 2Ah), then CX and DX of the time (2Ch)
# The log, in words: the clock before (date, time, date again, each CX and
# DX), the clock after (the same), the number of writes, then the size that
# each offered (the first 64).
#
# It ends with the program's exit code; with 2 when the program cannot be
# run, 3 when the settings cannot be read, 4 when the program did not end of
# its own accord, and 5 when the log cannot be written.
    .set early_in_a_second, 1  # the bits of the settings' flags
    .set scripted, 2
    .set most_writes_noted, 64

    .code16
    .include "exec.inc"
    .section .text.start, "ax", @progbits
    .globl start
start:
    cld

    make_room_for_exec

    movb $0x3f, %ah
    xorw %bx, %bx
    movw $settings_size, %cx
    movw $settings, %dx
    int $0x21
    jc unreadable_settings
    cmpw $settings_size, %ax
    je settings_read
unreadable_settings:
    movb $3, %al
    jmp exit
settings_read:

    # The name is the first word of the command tail, which starts at 81h
    # and ends with a CR; it is cut there with a NUL, as EXEC wants it.
    movw $0x81, %si
skip_spaces:
    lodsb
    cmpb $' ', %al
    je skip_spaces
    decw %si
    movw %si, program_name
find_the_end:
    lodsb
    cmpb $' ', %al
    ja find_the_end
    movb $0, -1(%si)

    testb $early_in_a_second, flags
    jz clock_before
    movb $0x2c, %ah
    int $0x21
    cmpb $50, %dl  # the hundredths
    jb clock_before
    movb %dh, %bl
same_second:
    movb $0x2c, %ah
    int $0x21
    cmpb %dh, %bl
    je same_second
clock_before:
    movw $clock_before_the_run, %di
    call read_the_clock

    movw $0x3521, %ax
    int $0x21
    movw %bx, previous_handler
    movw %es, previous_handler + 2
    movw $0x2521, %ax
    movw $watcher, %dx
    int $0x21

    # EXEC loads and runs the program with DS:DX its name and ES:BX the
    # parameter block, whose far pointers are in this segment.
    pushw %ds
    popw %es
    movw program_name, %dx
    exec_program
    # DOS keeps SS:SP across EXEC, not the other segment registers.
    movw %cs, %bx
    movw %bx, %ds
    movw %bx, %es
    movb $2, exit_code
    jc unwatch
    movb $0x4d, %ah
    int $0x21
    movb %al, exit_code
    testb %ah, %ah  # how it ended: 0 for a normal end
    jz unwatch
    movb $4, exit_code
unwatch:
    pushw %ds
    movw $0x2521, %ax
    ldsw previous_handler, %dx
    int $0x21
    popw %ds

    movw $clock_after_the_run, %di
    call read_the_clock

    movb $0x3c, %ah
    xorw %cx, %cx
    movw $log_name, %dx
    int $0x21
    jc unwritable_log
    movw %ax, %bx
    movb $0x40, %ah
    movw $log_size, %cx
    movw $log, %dx
    int $0x21
    jc unwritable_log
    cmpw $log_size, %ax
    jne unwritable_log
    movb $0x3e, %ah
    int $0x21
    jc unwritable_log
    movb exit_code, %al
    jmp exit
unwritable_log:
    movb $5, %al
exit:
    movb $0x4c, %ah
    int $0x21

# The date, the time and the date again, into the three pairs of words at DI:
# when midnight falls between them, the time belongs to one of the two dates.
read_the_clock:
    movb $0x2a, %ah
    call note_a_reading
    movb $0x2c, %ah
    call note_a_reading
    movb $0x2a, %ah
note_a_reading:
    int $0x21
    movw %cx, %ax
    stosw
    movw %dx, %ax
    stosw
    ret

# The program's INT 21h. Only CS is ours here: every variable is reached
# through it. Whatever is not watched goes on to DOS with the program's own
# stack frame, so that DOS returns straight to the program.
watcher:
    cmpb $0x40, %ah
    je write
    testb $scripted, %cs:flags
    jz to_dos
    cmpb $0x2a, %ah
    je scripted_reading
    cmpb $0x2c, %ah
    je scripted_reading
to_dos:
    ljmpw *%cs:previous_handler

write:
    cmpw $1, %bx
    jne to_dos
    pushw %si
    movw %cs:write_count, %si
    incw %cs:write_count
    cmpw $most_writes_noted, %si
    jae note_no_more
    shlw $1, %si
    movw %cx, %cs:write_sizes(%si)
note_no_more:
    popw %si
    jmp to_dos

scripted_reading:
    pushw %si
    movw $first_reading, %si
    movb %cs:calls_answered, %al
    cmpb %cs:calls_with_the_first_reading, %al
    jb reading_chosen
    movw $second_reading, %si
reading_chosen:
    incb %cs:calls_answered
    cmpb $0x2a, %ah
    je answer
    addw $4, %si  # the time, after the date
answer:
    movw %cs:(%si), %cx
    movw %cs:2(%si), %dx
    movb $0, %al  # the day of the week after 2Ah, which nothing here reads
    popw %si
    iret

    .data
settings:
log_name:
    .fill 13
flags:
    .byte 0
calls_with_the_first_reading:
    .byte 0
first_reading:
    .fill 8
second_reading:
    .fill 8
    .set settings_size, . - settings

log:
clock_before_the_run:
    .fill 12
clock_after_the_run:
    .fill 12
write_count:
    .word 0
write_sizes:
    .fill 2 * most_writes_noted
    .set log_size, . - log

calls_answered:
    .byte 0
exit_code:
    .byte 0
program_name:
    .word 0
previous_handler:
    .word 0, 0

    exec_parameters
