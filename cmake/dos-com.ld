/* QUOTE.COM: DOS loads the file at offset 100h of a segment that holds the
   code, the data and the stack, and starts it at its first byte. */
OUTPUT_FORMAT(binary)
ENTRY(start)

SECTIONS
{
    . = 0x100;
    .text : { *(.text.start) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    /* Not in the file: the start-up clears it. */
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        __bss_end = .;
    }
    /* A flat .COM image has no place for debugging information. */
    /DISCARD/ : { *(.comment) *(.note.*) *(.debug_*) }
}

/* DOS puts the stack at the top of the segment; leave it 4 KiB. */
ASSERT(__bss_end <= 0x10000 - 4096, "QUOTE.COM and its data leave less than 4 KiB of stack in 64 KiB")
