; Reads flash with LPM at addresses above 32 KB (the part ignores the top
; address bit), then sends the byte read from 0x8000 | 2 on the UART and
; loops forever.
.global main
main:
    ldi r16, 47
    out 0x09, r16        ; UBRRL
    ldi r16, 0x08
    out 0x0a, r16        ; UCSRB: TXEN
    ldi r30, 0x02
    ldi r31, 0xff        ; Z = 0xFF02: mirrors 0x7F02
    lpm r17, Z
    ldi r31, 0x80        ; Z = 0x8002: mirrors 0x0002
    lpm r17, Z
    out 0x0c, r17        ; UDR
loop:
    rjmp loop
