/* Sends 100 'U' at 9600 baud (7.3728 MHz crystal), waits until the last one
 * has left, then stops for good with interrupts off and sleep.
 * UART_ORDER 0 sets the divider before the frame format (UCSRC), 1 after:
 * UBRRH and UCSRC share one address, and both orders must give the same
 * frame time. BURST_UCSRC (UCSRC without URSEL), BURST_UBRR and BURST_U2X
 * give other frames and rates (8N1, UBRR 47 and no U2X by default). */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

#ifndef BURST_UCSRC
#define BURST_UCSRC (_BV(UCSZ1) | _BV(UCSZ0))
#endif
#ifndef BURST_UBRR
#define BURST_UBRR 47
#endif
#ifndef BURST_U2X
#define BURST_U2X 0
#endif

int main(void)
{
#if UART_ORDER == 0
    UBRRH = (unsigned char)((BURST_UBRR) >> 8);
    UBRRL = (unsigned char)((BURST_UBRR) & 0xFF);
    UCSRC = _BV(URSEL) | (BURST_UCSRC);
#else
    UCSRC = _BV(URSEL) | (BURST_UCSRC);
    UBRRL = (unsigned char)((BURST_UBRR) & 0xFF);
    UBRRH = (unsigned char)((BURST_UBRR) >> 8);
#endif
#if BURST_U2X
    UCSRA = _BV(U2X);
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
