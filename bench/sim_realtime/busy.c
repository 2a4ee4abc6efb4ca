/* Busy firmware: sends bytes at 9600 baud by polling the UART, never
 * sleeping (the benchmark's worst case for pacing). */
#include <avr/io.h>

int main(void)
{
    UBRRH = 0;
    UBRRL = 47;
    UCSRC = _BV(URSEL) | _BV(UCSZ1) | _BV(UCSZ0);
    UCSRB = _BV(TXEN) | _BV(RXEN);
    for (unsigned char c = 0;; ++c) {
        while (!(UCSRA & _BV(UDRE))) {
        }
        UDR = (unsigned char)('a' + c % 26u);
    }
}
