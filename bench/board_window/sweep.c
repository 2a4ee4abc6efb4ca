/* Every pin of ports A to D driven by one software PWM whose duty sweeps
 * from 0 to 100 % and back every 0.1 s or so: each frame of the board
 * window shows other shares, so the window draws every frame it is sent. */
#include <avr/io.h>
#include <stdint.h>
#include <util/delay.h>

int main(void)
{
    DDRA = DDRB = DDRC = DDRD = 0xFF;
    uint8_t duty = 0;
    for (;;) {
        for (uint8_t tick = 0; tick < 100; ++tick) {
            const uint8_t level = tick < duty ? 0xFF : 0x00;
            PORTA = level;
            PORTB = level;
            PORTC = level;
            PORTD = level;
            _delay_us(10);
        }
        duty = duty < 100 ? duty + 1 : 0;
    }
}
