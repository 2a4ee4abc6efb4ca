; An indirect jump to word 0x7FFF, the first word past 32 KB of flash.
.global main
main:
    ldi r30, 0xff
    ldi r31, 0x7f
    ijmp
