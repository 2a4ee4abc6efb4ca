/* A board program for the debugger tests: a counter in SRAM that it prints
   on its serial line, "count N" five times a second (9600 8N1 on the
   factory clock, 1 MHz, with U2X). */
#include <avr/io.h>
#include <stdint.h>
#include <util/delay.h>

volatile uint32_t counter;

static void put(char c)
{
    while (!(UCSRA & _BV(UDRE)))
        ;
    UDR = (uint8_t)c;
}

static void put_text(const char* text)
{
    while (*text != '\0')
        put(*text++);
}

static void put_number(uint32_t n)
{
    char digits[10];
    uint8_t count = 0;
    do {
        digits[count++] = (char)('0' + n % 10u);
        n /= 10u;
    } while (n != 0u);
    while (count != 0u)
        put(digits[--count]);
}

/* Counts on, then prints the count. */
__attribute__((noinline)) void tick(void)
{
    counter++;
    put_text("count ");
    put_number(counter);
    put_text("\r\n");
}

int main(void)
{
    UCSRA = _BV(U2X);
    UBRRH = 0;
    UBRRL = 12; /* 1 MHz / 8 / 13: 9615 baud */
    UCSRC = _BV(URSEL) | _BV(UCSZ1) | _BV(UCSZ0);
    UCSRB = _BV(TXEN);
    for (;;) {
        tick();
        _delay_ms(200);
    }
}
