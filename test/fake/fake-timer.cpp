/* The Arm generic timer's two registers, which the host does not have: the world holds them. */
#include "fake-firmware.h"

#include "util.h"
#include "clock.h"

uint64_t arch_timer_read_counter(void) {
        fake::Timer &t = fake::current->timer;
        if (t.counter_reads < t.script.size())
                return t.script[t.counter_reads++];
        t.counter_reads++;
        uint64_t v = t.counter;
        t.counter += t.step_per_read;
        return v;
}

uint64_t arch_timer_read_frequency(void) {
        return fake::current->timer.frequency;
}
