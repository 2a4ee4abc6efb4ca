/* A small board program for the programmer tests: toggles PB0. */
#include <avr/io.h>
#include <util/delay.h>

int main(void)
{
    DDRB = 0x01;
    for (;;) {
        PORTB ^= 0x01;
        _delay_ms(250);
    }
}
