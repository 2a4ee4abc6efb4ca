/* Sends 100 'U' at 9600 baud (7.3728 MHz crystal), waits until the last one
 * has left, then stops for good with interrupts off and sleep.
 * UART_ORDER 0 sets the divider before the frame format (UCSRC), 1 after:
 * UBRRH and UCSRC share one address, and both orders must give the same
 * frame time. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

int main(void)
{
#if UART_ORDER == 0
    UBRRH = 0;
    UBRRL = 47;
    UCSRC = _BV(URSEL) | _BV(UCSZ1) | _BV(UCSZ0);
#else
    UCSRC = _BV(URSEL) | _BV(UCSZ1) | _BV(UCSZ0);
    UBRRL = 47;
    UBRRH = 0;
#endif
    UCSRB = _BV(TXEN);
    for (unsigned char i = 0; i < 100; ++i) {
        while (!(UCSRA & _BV(UDRE))) {
        }
        UDR = 'U';
    }
    while (!(UCSRA & _BV(TXC))) {
    }
    cli();
    sleep_enable();
    sleep_cpu();
    return 0;
}
