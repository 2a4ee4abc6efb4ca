/* Sets the UART to the divider FRAME_UBRR, the frame format FRAME_UCSRC
 * (UCSRC without URSEL) and, with FRAME_U2X, double speed; enables the
 * transmitter and receiver unless FRAME_ENABLE is 0, sends one byte and then
 * sleeps with interrupts on, for good.
 * UCSRC is written before UBRRH: they share one address, and the divider's
 * high bits must not change the frame, nor the frame the divider. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

#ifndef FRAME_ENABLE
#define FRAME_ENABLE 1
#endif
#ifndef FRAME_U2X
#define FRAME_U2X 0
#endif

int main(void)
{
    UCSRC = _BV(URSEL) | (FRAME_UCSRC);
    UBRRH = (unsigned char)((FRAME_UBRR) >> 8);
    UBRRL = (unsigned char)((FRAME_UBRR) & 0xFF);
#if FRAME_U2X
    UCSRA = _BV(U2X);
#endif
#if FRAME_ENABLE
    UCSRB = _BV(TXEN) | _BV(RXEN);
    UDR = 'F';
#else
    /* Read, modify, write: the transmitter must read as off after reset. */
    UCSRB |= _BV(RXCIE);
#endif
    sei();
    set_sleep_mode(SLEEP_MODE_IDLE);
    sleep_enable();
    for (;;)
        sleep_cpu();
}
