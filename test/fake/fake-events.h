#pragma once
/* Events and timers (CreateEvent, SetTimer, WaitForEvent, CheckEvent, SignalEvent, CloseEvent)
 * over a virtual clock, and the watchdog (SetWatchdogTimer). WaitForEvent never sleeps: when no
 * listed event is ready it moves the clock to the next armed timer of the list, as the real wait
 * would have taken that long. Events that other fakes serve (a console's key event) are ready when
 * their `ready` function says so. A wait that could never end fails the test.
 *
 * As in EDK2, CheckEvent and WaitForEvent refuse an event of type EVT_NOTIFY_SIGNAL with
 * EFI_INVALID_PARAMETER, and a signalled event is reset when a wait or check reports it. */
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct Events {
        struct Event {
                uint32_t type = 0;
                bool signaled = false;
                bool armed = false;
                uint64_t trigger = 0; /* in 100 ns units of the virtual clock */
                bool closed = false;
                std::function<bool()> ready; /* for events another fake serves */
                std::function<void()> on_reported; /* called when a wait reports it */
                /* For a served event: the clock time from which it will be ready, if known. */
                std::function<std::optional<uint64_t>()> due;
        };
        std::vector<std::unique_ptr<Event>> events;
        uint64_t now = 0; /* the virtual clock, 100 ns units */

        /* Records */
        size_t create_calls = 0, close_calls = 0, wait_calls = 0;
        struct TimerCall {
                EFI_EVENT event;
                EFI_TIMER_DELAY type;
                uint64_t trigger_time;
        };
        std::vector<TimerCall> timer_calls;
        struct WaitCall {
                std::vector<EFI_EVENT> events;
                size_t index; /* reported; SIZE_MAX on failure */
        };
        std::vector<WaitCall> waits;

        /* Failure injection: the n-th call (counted from 0) of each service fails with the status. */
        int64_t fail_create_at = -1, fail_set_timer_at = -1, fail_wait_at = -1;
        EFI_STATUS fail_status = EFI_OUT_OF_RESOURCES;

        /* An event served by another fake; `type` EVT_NOTIFY_SIGNAL makes it one that CheckEvent
         * refuses. */
        EFI_EVENT create_served(std::function<bool()> ready, uint32_t type = EVT_NOTIFY_WAIT);
        Event *find(EFI_EVENT e);
        size_t open_events() const;
        bool is_ready(Event &e);

        void install(Firmware &fw);
};

/* SetWatchdogTimer: every call, in order. */
struct Watchdog {
        struct Call {
                uint64_t timeout;
                uint64_t code;
                uint64_t data_size;
                bool data;
                uint64_t at; /* the virtual clock of the events service then */
        };
        std::vector<Call> calls;
        void install(Firmware &fw);
};

} // namespace fake
