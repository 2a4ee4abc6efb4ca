/* A running light for the Talven board: one LED of port B lit at a time,
 * PB0, PB1 ... PB7 and round again, a step every 200 ms; and PC0 dimmed,
 * its duty stepping through 10 %, 50 % and 90 %, a step every 2 s. Each
 * step is reported on the serial port: "PB3\r\n" for the lit pin, then
 * "PC0 50 %\r\n" when the duty changes.
 *
 * ATmega32 on the board's 7.3728 MHz crystal ("Fuses: Externer Quarz");
 * 9600 baud, 8 data bits, no parity, 1 stop bit, as hello.
 *
 * Port C has no PWM output of its own (OC0 is PB3, OC1A/OC1B PD5/PD4, OC2
 * PD7), so PC0 is driven from Timer 1's interrupts: fast PWM with OCR1A as
 * TOP (mode 15), its output pins off. The overflow at TOP sets PC0, the
 * compare match B clears it. Clock / 8 and 960 ticks a period give 960 Hz,
 * and 192 periods make 200 ms exactly. (simavr takes a new OCR1B in this
 * mode, not in mode 14 with ICR1 as TOP, so the simulated board dims too.)
 * The pins change in the interrupts; the main loop only reports, and the
 * CPU sleeps between.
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

#define PWM_TICKS 960u                                  /* timer ticks a PWM period */
#define PERIODS_PER_STEP (F_CPU / 8u / PWM_TICKS / 5u)  /* 192: a step every 200 ms */
#define STEPS_PER_DUTY 10u                              /* a new duty every 2 s */
#define DUTY_COUNT 3u
#define CYCLE_STEPS 120u /* 8 lights and 3 duties of 10 steps both come round */

_Static_assert(PERIODS_PER_STEP >= 1u && PERIODS_PER_STEP <= 255u, "the step counter is 8 bits");
_Static_assert(CYCLE_STEPS % 8u == 0u && CYCLE_STEPS % (STEPS_PER_DUTY * DUTY_COUNT) == 0u,
               "the step count wraps where both cycles do");

struct duty {
    uint8_t percent;
    uint16_t ticks; /* PC0 is high this many ticks of PWM_TICKS */
};
#define DUTY(p) { (p), (uint16_t)((uint32_t)(p) * PWM_TICKS / 100u) }
static const struct duty duties[DUTY_COUNT] = { DUTY(10), DUTY(50), DUTY(90) };

static const struct duty* duty_of(uint8_t step)
{
    return &duties[(step / STEPS_PER_DUTY) % DUTY_COUNT];
}

#define TX_SIZE 128u /* a power of two: the index wraps with a mask */

static volatile uint8_t tx_buf[TX_SIZE];
static volatile uint8_t tx_head, tx_tail;
static volatile uint8_t step; /* 0 .. CYCLE_STEPS - 1 */

ISR(USART_UDRE_vect)
{
    if (tx_tail == tx_head) {
        UCSRB &= (uint8_t)~_BV(UDRIE);
        return;
    }
    UDR = tx_buf[tx_tail];
    tx_tail = (uint8_t)((tx_tail + 1u) & (TX_SIZE - 1u));
}

/* At TOP: a new PWM period begins, and every PERIODS_PER_STEP periods a
 * new step. OCR1B is buffered in this mode: the new duty starts with the
 * next period. */
ISR(TIMER1_OVF_vect)
{
    static uint8_t periods;
    PORTC |= _BV(PC0);
    if (++periods < PERIODS_PER_STEP)
        return;
    periods = 0;
    const uint8_t next = (uint8_t)(step + 1u == CYCLE_STEPS ? 0u : step + 1u);
    PORTB = (uint8_t)(1u << (next % 8u));
    OCR1B = (uint16_t)(duty_of(next)->ticks - 1u);
    step = next;
}

/* OCR1B + 1 ticks after TOP: the end of PC0's high time. */
ISR(TIMER1_COMPB_vect)
{
    PORTC &= (uint8_t)~_BV(PC0);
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

static void put_number(uint8_t n)
{
    if (n >= 10u)
        put((uint8_t)('0' + n / 10u));
    put((uint8_t)('0' + n % 10u));
}

/* "PB3\r\n", and at a new duty "PC0 50 %\r\n". */
static void report(uint8_t s)
{
    put_text(PSTR("PB"));
    put((uint8_t)('0' + s % 8u));
    put_text(PSTR("\r\n"));
    if (s % STEPS_PER_DUTY == 0u) {
        put_text(PSTR("PC0 "));
        put_number(duty_of(s)->percent);
        put_text(PSTR(" %\r\n"));
    }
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
    UCSRB = _BV(TXEN);
}

static void timer_init(void)
{
    /* Written before the PWM mode is set, OCR1A and OCR1B take their values
     * at once. */
    OCR1A = PWM_TICKS - 1u;
    OCR1B = (uint16_t)(duty_of(0)->ticks - 1u);
    TCCR1A = _BV(WGM11) | _BV(WGM10); /* mode 15: fast PWM, TOP = OCR1A; OC1A, OC1B off */
    TCCR1B = _BV(WGM13) | _BV(WGM12) | _BV(CS11); /* clock / 8 */
    TIMSK = _BV(TOIE1) | _BV(OCIE1B);
}

int main(void)
{
    uint8_t shown = CYCLE_STEPS - 1u; /* the step reported last */

    PORTB = _BV(PB0); /* step 0 */
    DDRB = 0xFF;
    DDRC = _BV(PC0);
    uart_init();
    timer_init();
    set_sleep_mode(SLEEP_MODE_IDLE);
    sei();

    put_text(PSTR("\r\nTalven lights: PB0 to PB7 in turn every 200 ms, PC0 at 10, 50, 90 % in turn every 2 s\r\n"));

    for (;;) {
        cli();
        if (step == shown) {
            /* sei takes effect after the next instruction: no interrupt can
             * slip in between the test and the sleep. */
            sleep_enable();
            sei();
            sleep_cpu();
            sleep_disable();
            continue;
        }
        sei();
        /* One line per step, in order, even if a report fell behind. */
        shown = (uint8_t)(shown + 1u == CYCLE_STEPS ? 0u : shown + 1u);
        report(shown);
    }
}
