/* The microsecond clock on the Arm generic timer. */
#pragma once

#include <stdint.h>

extern uint64_t counter_frequency;
uint64_t counter_time_usec(void);
/* The Arm generic timer's registers; on the host the fake firmware provides them. */
uint64_t arch_timer_read_counter(void);
uint64_t arch_timer_read_frequency(void);
