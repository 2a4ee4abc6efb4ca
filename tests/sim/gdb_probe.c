/* A board program for the debugger tests: a function to stop in, a counter
   in SRAM to watch, the counter on PORTB. */
#include <avr/io.h>
#include <stdint.h>

volatile uint8_t counter;

__attribute__((noinline)) void tick(void)
{
    counter++;
    PORTB = counter;
}

int main(void)
{
    DDRB = 0xFF;
    for (;;)
        tick();
}
