# NOSTDOUT.COM: runs the program named in its command tail with standard
# output (handle 1) closed, so that every write the program makes there is
# refused, and ends with that program's exit code. Its own failures have
# exit codes of their own: 2 when the program cannot be run, 3 when handle 1
# cannot be closed, 4 when the program did not end of its own accord (a
# Ctrl-C or critical-error abort, whose exit code DOS may give as 0, or
# staying resident).
    .code16
    .include "exec.inc"
    .section .text.start, "ax", @progbits
    .globl start
start:
    cld

    make_room_for_exec

    # The name is the first word of the command tail, which starts at 81h
    # and ends with a CR; it is cut there with a NUL, as EXEC wants it.
    movw $0x81, %si
skip_spaces:
    lodsb
    cmpb $' ', %al
    je skip_spaces
    decw %si
    movw %si, %dx
find_the_end:
    lodsb
    cmpb $' ', %al
    ja find_the_end
    movb $0, -1(%si)

    movb $0x3e, %ah
    movw $1, %bx
    int $0x21
    movb $3, %al
    jc exit

    # EXEC loads and runs the program with DS:DX its name and ES:BX the
    # parameter block, whose far pointers are in this segment.
    exec_program
    movb $2, %al
    jc exit

    # Its exit code in AL; in AH how it ended, 0 for a normal end.
    movb $0x4d, %ah
    int $0x21
    testb %ah, %ah
    jz exit
    movb $4, %al
exit:
    movb $0x4c, %ah
    int $0x21

    .data
    exec_parameters
