; A jump to itself: runs for ever without doing anything.
.global main
main:
    rjmp main
