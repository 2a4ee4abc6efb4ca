; Interrupts off, then sleep: nothing can ever wake the part.
.global main
main:
    cli
    sleep
    rjmp main
