/* The microsecond clock on the Arm generic timer. */
#include "clock.h"

#include "util.h"

uint64_t counter_frequency = 0;

#if defined(__aarch64__)
uint64_t arch_timer_read_counter(void) {
        uint64_t v;
        asm volatile("mrs %0, cntvct_el0" : "=r"(v));
        return v;
}

uint64_t arch_timer_read_frequency(void) {
        uint64_t v;
        asm volatile("mrs %0, cntfrq_el0" : "=r"(v));
        return v;
}
#endif

/* ticks × 10⁶ ÷ frequency without a 64-bit overflow of the product: split the count into whole
 * seconds and the rest, which is below the frequency. */
static uint64_t ticks_to_usec(uint64_t ticks, uint64_t freq) {
        uint64_t seconds = ticks / freq, rest = ticks % freq, usec, part;
        if (!MUL_SAFE(&usec, seconds, UINT64_C(1000000)))
                return UINT64_MAX;
        if (MUL_SAFE(&part, rest, UINT64_C(1000000)))
                part /= freq;
        else
                part = rest / (freq / UINT64_C(1000000)); /* only beyond 18 THz */
        return ADD_SAFE(&usec, usec, part) ? usec : UINT64_MAX;
}

uint64_t counter_time_usec(void) {
        uint64_t ticks = arch_timer_read_counter();
        if (ticks == 0)
                return 0;

        if (counter_frequency == 0)
                counter_frequency = arch_timer_read_frequency();

        if (counter_frequency == 0) {
                /* The firmware left the frequency register unset: measure it over 1 ms. */
                uint64_t t1 = arch_timer_read_counter();
                BS->Stall(1000);
                uint64_t t2 = arch_timer_read_counter();
                if (t2 < t1)
                        return 0;
                uint64_t freq;
                if (!MUL_SAFE(&freq, t2 - t1, UINT64_C(1000)))
                        return 0;
                counter_frequency = freq;
                if (counter_frequency == 0)
                        return 0;
        }

        return ticks_to_usec(ticks, counter_frequency);
}
