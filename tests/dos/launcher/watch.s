# WATCH.COM: runs the program named in its command tail and notes, in a log
# file, the DOS clock right before and right after it, and the size of each
# write that the program offers to handle 1. It can also stand in for the
# DOS clock while the program runs, with a script of two readings: the
# program's first few date or time calls get the one, the rest the other,
# which is how the clock looks to it when midnight falls between two calls.
# And it can stand in for a device that fails: from a given write to handle
# 1 on, each raises a critical error as DOS does for a character device
# that fails a write (a modem that dropped its line), through INT 24h. As
# MS-DOS does, once for the write, which fails with error 53h (fail on INT
# 24h) when the handler answers Fail; or as FreeDOS does, once for each
# byte offered, going on to the next whatever the answer, and reporting the
# whole write done. And it can stand in for a write-protected disk under
# handle 1, whose writes DOS takes into its buffers and writes out later:
# each write it takes leaves a write-out pending, which a commit (function
# 68h) or a close (3Eh) of handle 1 raises as a critical error through INT
# 24h; the close also writes the file's directory entry, so a commit alone
# leaves one error for it. What is still pending when the program ends,
# handle 1 open, is raised to the shell's handler, which DOS has put back
# by then, as it does when it closes the program's files. Its own INT 24h
# stands in for the shell's, which would ask the local console "Abort,
# Retry, Ignore, Fail?": it counts that it was asked, and answers Fail so
# that the run goes on.
#
#   WATCH.COM PROGRAM < SETTINGS
#
# The settings come from standard input, which the program inherits but
# never reads, so they leave its command tail and its output as they are:
#   13 bytes  the name of the log file, ended by a NUL
#   1 byte    bit 0: start the program in the first half of a second of
#             the DOS clock, waiting for the next second when half of this
#             one has gone; bit 1: answer its date and time calls from the
#             script; bit 2: the failing device fails as FreeDOS does, not
#             as MS-DOS does; bit 3: handle 1 is on a write-protected disk
#   1 byte    how many of those calls get the first reading
#   16 bytes  the first and the second reading: for each, CX and DX of the
#             date (function 2Ah), then CX and DX of the time (2Ch)
#   2 bytes   the write to handle 1, counting from 1, from which each raises
#             a critical error; 0 for none
#   1 byte    the error code of those (DI): 0Ah a write fault, 02h a device
#             that is not ready
# The log, in words: the clock before (date, time, date again, each CX and
# DX), the clock after (the same), the number of writes, the size that each
# offered (the first 1024), then the number of critical errors raised, how
# many of those the program's handler answered with Fail, how many times
# the stand-in for the shell's handler was asked, and 1 when INT 24h was
# the stand-in again after the run (DOS takes it back from the program's
# PSP), else 0.
#
# It ends with the program's exit code; with 2 when the program cannot be
# run, 3 when the settings cannot be read, 4 when the program did not end of
# its own accord, and 5 when the log cannot be written.
    .set early_in_a_second, 1  # the bits of the settings' flags
    .set scripted, 2
    .set failing_as_freedos, 4
    .set write_protected, 8
    .set most_writes_noted, 1024
    .set fail, 3  # an answer to a critical error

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

    # DOS copies the INT 24h of the moment into the PSP of the program it
    # starts, and puts it back from there when that program ends.
    movw $0x2524, %ax
    movw $shells_prompt, %dx
    int $0x21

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

    # Whether DOS put the stand-in back: a program's handler left in place
    # would lie in memory that is free again once it has ended.
    movw $0x3524, %ax
    int $0x21
    movw %es, %ax
    pushw %ds
    popw %es
    cmpw $shells_prompt, %bx
    jne stand_in_not_back
    movw %cs, %bx
    cmpw %bx, %ax
    jne stand_in_not_back
    movw $1, stand_in_back
stand_in_not_back:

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
    testb $write_protected, %cs:flags
    jz not_on_the_disk
    cmpb $0x4c, %ah
    je program_ends
    cmpw $1, %bx
    jne not_on_the_disk
    cmpb $0x68, %ah
    je commit
    cmpb $0x3e, %ah
    je close
not_on_the_disk:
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
    # The writes before the failing one go to DOS; all of them when none
    # fails, as 0 less 1 is then the highest count there is.
    movw %cs:failing_from_write, %si
    decw %si
    cmpw %si, %cs:write_count
    popw %si
    ja fail_the_write
    testb $write_protected, %cs:flags
    jz to_dos
    # The write-protected disk: DOS takes the bytes, and holds them.
    pushf
    lcall *%cs:previous_handler
    jc give_back_the_carry
    testw %ax, %ax
    jz give_back_the_carry
    movb $data_pending | entry_pending, %cs:write_out_pending
    clc
    jmp give_back_the_carry

# The device fails the write, and DOS asks INT 24h what to do, with AH bit
# 7 set (not a disk), bits 3 to 5 (Fail, Retry and Ignore allowed) and bit
# 0 (a write); DI the error. Nothing reaches the device. Any answer but
# Fail is only counted, not acted on: the run then fails the test.
fail_the_write:
    pushw %di
    movzbw %cs:error_code, %di
    testb $failing_as_freedos, %cs:flags
    jnz fail_each_byte
    movw $0xb900, %ax
    call raise_critical_error
    popw %di
    movw $0x53, %ax
    stc
    jmp give_back_the_carry
fail_each_byte:
    pushw %cx
    jcxz each_byte_failed
fail_a_byte:
    movw $0xb900, %ax
    call raise_critical_error
    loop fail_a_byte
each_byte_failed:
    popw %cx
    popw %di
    movw %cx, %ax
    clc
    jmp give_back_the_carry

# The write-out of what the disk holds fails on its write protection (DI
# 0), in the data area (AH bits 1 and 2, with Fail, Retry and Ignore
# allowed, and a write) of drive C: (AL 2).
commit:
    testb $data_pending, %cs:write_out_pending
    jz to_dos
    andb $~data_pending, %cs:write_out_pending
    call raise_write_out_error
    jmp to_dos
close:
    call take_all_pending
    jz to_dos
    call raise_write_out_error
    jmp to_dos
# DOS has put the shell's handler back by the time it closes the files of a
# program that ends: the stand-in is called as INT 24h would call it.
program_ends:
    call take_all_pending
    jz to_dos
    pushw %ax
    pushf
    pushw %cs
    call shells_prompt
    call count_the_answer
    popw %ax
    jmp to_dos

# Clears what the disk holds; ZF set when it held nothing.
take_all_pending:
    cmpb $0, %cs:write_out_pending
    movb $0, %cs:write_out_pending
    ret

raise_write_out_error:
    pushw %ax
    pushw %di
    movw $0x3f02, %ax
    xorw %di, %di
    call raise_critical_error
    popw %di
    popw %ax
    ret

# Raises a critical error through INT 24h as DOS does, with AX and DI as
# given and BP:SI the header of the device, and counts it and whether it
# was answered with Fail (the answer in AL).
raise_critical_error:
    pushw %si
    pushw %bp
    movw $failing_device, %si
    movw %cs, %bp
    int $0x24
    popw %bp
    popw %si
count_the_answer:
    incw %cs:critical_errors_raised
    cmpb $fail, %al
    jne not_failed
    incw %cs:answered_fail
not_failed:
    ret

# Back to the program from its INT 21h, with the carry flag as it is now
# in the flags that the program's INT pushed.
give_back_the_carry:
    pushw %bp
    movw %sp, %bp  # 2(%bp): the program's return address, 6(%bp) its flags
    jc carry_given
    andw $0xfffe, 6(%bp)
    popw %bp
    iret
carry_given:
    orw $1, 6(%bp)
    popw %bp
    iret

# The shell's handler would ask the local console what to do and wait.
shells_prompt:
    incw %cs:prompts
    movb $fail, %al
    iret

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
failing_from_write:
    .word 0
error_code:
    .byte 0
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
critical_errors_raised:
    .word 0
answered_fail:
    .word 0
prompts:
    .word 0
stand_in_back:
    .word 0
    .set log_size, . - log

calls_answered:
    .byte 0
    .set data_pending, 1  # the bits of what the write-protected disk holds
    .set entry_pending, 2
write_out_pending:
    .byte 0
exit_code:
    .byte 0
program_name:
    .word 0
previous_handler:
    .word 0, 0
# A character device (attribute bit 15) as DOS keeps it: the next header,
# the attribute, the strategy and interrupt entries, the name.
failing_device:
    .word 0xffff, 0xffff
    .word 0x8000
    .word 0, 0
    .ascii "COM1    "

    exec_parameters
