; One instruction, then erased flash to the end: the program counter runs
; off the end of flash.
.global main
main:
    nop
