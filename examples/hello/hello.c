/* The first program for the Talven board: greets on the serial port, echoes
 * every byte it receives and prints a counter once a second.
 *
 * ATmega32 on the board's 7.3728 MHz crystal ("Fuses: Externer Quarz");
 * 9600 baud, 8 data bits, no parity, 1 stop bit. The crystal divides down
 * to 9600 baud and to one second exactly.
 *
 * Reception and transmission run on interrupts and the CPU sleeps between
 * them, so the board (and the simulated one) does almost nothing while the
 * line is quiet.
 *
 * On other clocks the program runs all the same, at the wrong pace: on the
 * internal 8 MHz oscillator the counter comes every 0.92 s and the line runs
 * at about 10400 baud; on the factory 1 MHz clock every 7.4 s at 1300 baud.
 */
#ifndef F_CPU
#define F_CPU 7372800UL
#endif
#define BAUD 9600

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/sleep.h>
#include <stdint.h>
#include <util/setbaud.h>

/* Ring buffers; the sizes are powers of two so that the index wraps with a
 * mask. */
#define RX_SIZE 32u
#define TX_SIZE 128u

static volatile uint8_t rx_buf[RX_SIZE];
static volatile uint8_t rx_head, rx_tail;
static volatile uint8_t tx_buf[TX_SIZE];
static volatile uint8_t tx_head, tx_tail;
static volatile uint8_t second_passed;

ISR(USART_RXC_vect)
{
    const uint8_t c = UDR;
    const uint8_t next = (uint8_t)((rx_head + 1u) & (RX_SIZE - 1u));
    if (next != rx_tail) { /* a full buffer drops the byte */
        rx_buf[rx_head] = c;
        rx_head = next;
    }
}

ISR(USART_UDRE_vect)
{
    if (tx_tail == tx_head) {
        UCSRB &= (uint8_t)~_BV(UDRIE);
        return;
    }
    UDR = tx_buf[tx_tail];
    tx_tail = (uint8_t)((tx_tail + 1u) & (TX_SIZE - 1u));
}

ISR(TIMER1_COMPA_vect)
{
    second_passed = 1;
}

/* Queues one byte; waits (asleep) while the transmit buffer is full. */
static void put(uint8_t c)
{
    const uint8_t next = (uint8_t)((tx_head + 1u) & (TX_SIZE - 1u));
    for (;;) {
        cli();
        if (next != tx_tail)
            break;
        sleep_enable();
        sei();
        sleep_cpu();
        sleep_disable();
    }
    tx_buf[tx_head] = c;
    tx_head = next;
    UCSRB |= _BV(UDRIE);
    sei();
}

static void put_text(const char* text) /* text in flash */
{
    char c;
    while ((c = (char)pgm_read_byte(text++)) != '\0')
        put((uint8_t)c);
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
        put((uint8_t)digits[--count]);
}

static void uart_init(void)
{
    UBRRH = UBRRH_VALUE;
    UBRRL = UBRRL_VALUE;
#if USE_2X
    UCSRA = _BV(U2X);
#else
    UCSRA = 0;
#endif
    /* UCSRC shares its address with UBRRH; URSEL selects it. */
    UCSRC = _BV(URSEL) | _BV(UCSZ1) | _BV(UCSZ0);
    UCSRB = _BV(RXEN) | _BV(TXEN) | _BV(RXCIE);
}

static void timer_init(void)
{
    /* Timer 1 in CTC mode, clock / 256: 28800 ticks a second. */
    OCR1A = (uint16_t)(F_CPU / 256u - 1u);
    TCCR1A = 0;
    TCCR1B = _BV(WGM12) | _BV(CS12);
    TIMSK = _BV(OCIE1A);
}

int main(void)
{
    uint32_t counter = 0;

    uart_init();
    timer_init();
    set_sleep_mode(SLEEP_MODE_IDLE);
    sei();

    put_text(PSTR("\r\nTalven hello: 9600 baud, every byte comes back, a count every second\r\n"));

    for (;;) {
        cli();
        if (rx_tail == rx_head && !second_passed) {
            /* sei takes effect after the next instruction: no interrupt can
             * slip in between the test and the sleep. */
            sleep_enable();
            sei();
            sleep_cpu();
            sleep_disable();
            continue;
        }
        sei();
        while (rx_tail != rx_head) {
            const uint8_t c = rx_buf[rx_tail];
            rx_tail = (uint8_t)((rx_tail + 1u) & (RX_SIZE - 1u));
            put(c);
        }
        if (second_passed) {
            second_passed = 0;
            ++counter;
            put_text(PSTR("count "));
            put_number(counter);
            put_text(PSTR("\r\n"));
        }
    }
}
