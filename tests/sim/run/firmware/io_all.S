; Writes every I/O register (data addresses 0x20 to 0x5F, the stack pointer
; and the status register among them) over and over, each pass with other
; values: whatever the peripherals make of it, the board must survive it.
.global main
main:
    ldi r16, 0x5A
again:
    ldi r30, 0x20
    ldi r31, 0x00
next:
    st Z+, r16
    subi r16, 0xC3
    cpi r30, 0x60
    brne next
    rjmp again
