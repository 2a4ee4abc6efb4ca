/* Every pin of ports A to D an output, all toggling at 10 kHz: timer 1
 * interrupts at 20 kHz and inverts the four ports (the benchmark's worst
 * case for publishing the pins). With UART_115200 the UART also sends
 * without a pause at 115200 baud 8N1 (PD1 then follows the UART). */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

ISR(TIMER1_COMPA_vect)
{
    PORTA = (unsigned char)~PORTA;
    PORTB = (unsigned char)~PORTB;
    PORTC = (unsigned char)~PORTC;
    PORTD = (unsigned char)~PORTD;
}

#ifdef UART_115200
ISR(USART_UDRE_vect)
{
    static unsigned char next;
    UDR = next++;
}
#endif

int main(void)
{
    DDRA = 0xFF;
    DDRB = 0xFF;
    DDRC = 0xFF;
    DDRD = 0xFF;
    OCR1A = 368; /* 20 kHz on the 7.3728 MHz crystal */
    TIMSK = _BV(OCIE1A);
#ifdef UART_115200
    UBRRL = 3; /* 115200 baud on the 7.3728 MHz crystal */
    UCSRC = _BV(URSEL) | _BV(UCSZ1) | _BV(UCSZ0);
    UCSRB = _BV(TXEN) | _BV(RXEN) | _BV(UDRIE);
#endif
    TCCR1B = _BV(WGM12) | _BV(CS10);
    set_sleep_mode(SLEEP_MODE_IDLE);
    sei();
    for (;;)
        sleep_mode();
}
