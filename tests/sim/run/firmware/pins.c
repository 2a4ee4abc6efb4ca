/* What the board's pins show: PD5 carries a 1 kHz PWM of DUTY percent (set
 * at build time), a light runs across port B (PB0 to PB7, then PB0 again,
 * one step every STEP_PERIODS periods of the PWM: 10 ms), PC0 is an input
 * with its pull-up on and PC1 one without. Timer 1 counts the PWM's period
 * (CTC on OCR1A) and its duty (OCR1B); the core sleeps in between. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <stdint.h>

#ifndef DUTY
#define DUTY 50
#endif
#define PERIOD 7373u /* cycles: 1 kHz on the 7.3728 MHz crystal */
#define STEP_PERIODS 10

static volatile uint8_t periods;
static volatile uint8_t lit;

ISR(TIMER1_COMPA_vect)
{
    PORTD |= _BV(PD5);
    if (++periods == STEP_PERIODS) {
        periods = 0;
        lit = (uint8_t)((lit + 1) & 7);
        PORTB = (uint8_t)(1u << lit);
    }
}

ISR(TIMER1_COMPB_vect)
{
    PORTD &= (uint8_t)~_BV(PD5);
}

int main(void)
{
    DDRB = 0xFF;
    PORTB = 0x01;
    DDRD = _BV(PD5);
    DDRC = 0x00;
    PORTC = _BV(PC0);
    OCR1A = PERIOD - 1;
    OCR1B = (uint16_t)((uint32_t)PERIOD * DUTY / 100);
    TIMSK = _BV(OCIE1A) | _BV(OCIE1B);
    TCCR1A = 0;
    TCCR1B = _BV(WGM12) | _BV(CS10);
    set_sleep_mode(SLEEP_MODE_IDLE);
    sei();
    for (;;)
        sleep_mode();
}
