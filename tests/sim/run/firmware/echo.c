/* Returns every byte it receives, interrupt-driven: the receive interrupt
 * sends the byte back as soon as the transmitter has room (at one rate both
 * ways that is within a frame), and the core sleeps in between. The rate is
 * set at build time: UBRR_VALUE (UBRRH:UBRRL) and DOUBLE_SPEED (U2X); the
 * frame too (SEVEN_EVEN: 7 data bits, even parity), else 8 data bits, no
 * parity, 1 stop bit. At 1 Mbaud a byte is 80 cycles: no time for
 * a ring and a second interrupt. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <stdint.h>

ISR(USART_RXC_vect)
{
    const uint8_t byte = UDR;
    while (!(UCSRA & _BV(UDRE))) {
    }
    UDR = byte;
}

int main(void)
{
    UBRRH = (uint8_t)(UBRR_VALUE >> 8);
    UBRRL = (uint8_t)(UBRR_VALUE & 0xFF);
    UCSRA = DOUBLE_SPEED ? _BV(U2X) : 0;
#ifdef SEVEN_EVEN
    UCSRC = _BV(URSEL) | _BV(UPM1) | _BV(UCSZ1);
#else
    UCSRC = _BV(URSEL) | _BV(UCSZ1) | _BV(UCSZ0);
#endif
    UCSRB = _BV(RXEN) | _BV(TXEN) | _BV(RXCIE);
    set_sleep_mode(SLEEP_MODE_IDLE);
    sei();
    for (;;)
        sleep_mode();
}
