; A stand-in bootloader for the boot section, 0x7800 to 0x7FFF: it drives
; PB0 high and jumps to the application at 0. A table fills the rest, so
; every byte of the 2 KB section is programmed, the last flash page included.
#include <avr/io.h>

    .section .text
    .global boot
boot:
    sbi _SFR_IO_ADDR(DDRB), 0
    sbi _SFR_IO_ADDR(PORTB), 0
    jmp 0
table:
    .set n, 0
    .rept 0x800 - (table - boot)
    .byte (n * 37 + 11) & 0xFF
    .set n, n + 1
    .endr
    .ifne . - boot - 0x800
    .error "the table must end exactly at the end of the boot section"
    .endif
