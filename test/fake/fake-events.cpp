/* Events and timers over a virtual clock. */
#include "fake-firmware.h"

#include <algorithm>

namespace fake {

// Serves the firmware's event calls from the list and the clock in current->events. Creating an
// event appends an object that the list owns, and its address is the EFI_EVENT handed out. Closing
// only sets a flag: a stale handle is then no longer found, and its address cannot come back as a
// newer event. Signals, timers and the ready functions of other fakes meet in is_ready, which
// CheckEvent and WaitForEvent both ask before they clear the signal; in this code only
// WaitForEvent moves the clock.
Events::Event *Events::find(EFI_EVENT e) {
        for (auto &p : events)
                if (p.get() == e && !p->closed)
                        return p.get();
        return nullptr;
}

size_t Events::open_events() const {
        return std::count_if(events.begin(), events.end(), [](const auto &e) { return !e->closed; });
}

// Asking can change the event: an armed timer that has come due becomes a signal and is disarmed,
// so it fires once per SetTimer. With trigger 150 it is not ready at 149 and is ready at 150.
bool Events::is_ready(Event &e) {
        if (e.signaled)
                return true;
        if (e.armed && now >= e.trigger) {
                e.armed = false;
                e.signaled = true;
                return true;
        }
        return e.ready && e.ready();
}

EFI_EVENT Events::create_served(std::function<bool()> ready, uint32_t type) {
        auto e = std::make_unique<Event>();
        e->type = type;
        e->ready = std::move(ready);
        events.push_back(std::move(e));
        return events.back().get();
}

static EFI_STATUS EFIAPI fake_create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, void *ctx, EFI_EVENT *ret) {
        FAKE_COUNT_CALL();
        Events &ev = current->events;
        // The count rises before the arguments are checked, so refused calls use up a number too;
        // the default of -1 matches no call.
        if (ev.fail_create_at == (int64_t) ev.create_calls++)
                return ev.fail_status;
        if (!ret)
                return EFI_INVALID_PARAMETER;
        if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) && !fn)
                return EFI_INVALID_PARAMETER;
        auto e = std::make_unique<Events::Event>();
        e->type = type;
        ev.events.push_back(std::move(e));
        *ret = ev.events.back().get();
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) {
        FAKE_COUNT_CALL();
        Events &ev = current->events;
        size_t n = ev.timer_calls.size();
        ev.timer_calls.push_back({ event, type, trigger_time });
        if (ev.fail_set_timer_at == (int64_t) n)
                return ev.fail_status;
        Events::Event *e = ev.find(event);
        if (!e || !(e->type & EVT_TIMER))
                return EFI_INVALID_PARAMETER;
        if (type == TimerPeriodic)
                return EFI_UNSUPPORTED; /* not needed by the system */
        e->signaled = false;
        // TimerCancel ends here with the timer disarmed. A relative time of 0 gives a trigger
        // equal to now, so the event is ready at the next check.
        e->armed = type == TimerRelative;
        e->trigger = ev.now + trigger_time;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_wait_for_event(UINTN n, EFI_EVENT *list, UINTN *index) {
        FAKE_COUNT_CALL();
        Events &ev = current->events;
        Events::WaitCall call{ std::vector<EFI_EVENT>(list, list + (list ? n : 0)), SIZE_MAX };
        size_t k = ev.wait_calls++;
        if (ev.fail_wait_at == (int64_t) k) {
                ev.waits.push_back(call);
                return ev.fail_status;
        }
        if (n == 0 || !list || !index) {
                ev.waits.push_back(call);
                return EFI_INVALID_PARAMETER;
        }
        for (;;) {
                // The order of the list is the priority: the first ready entry is reported, and
                // later entries keep their signals for the next wait.
                for (size_t i = 0; i < n; i++) {
                        Events::Event *e = ev.find(list[i]);
                        if (!e || (e->type & EVT_NOTIFY_SIGNAL)) {
                                *index = i;
                                ev.waits.push_back(call);
                                return EFI_INVALID_PARAMETER;
                        }
                        if (ev.is_ready(*e)) {
                                e->signaled = false;
                                if (e->on_reported)
                                        e->on_reported();
                                *index = call.index = i;
                                ev.waits.push_back(call);
                                return EFI_SUCCESS;
                        }
                }
                // Nothing was ready, so each armed trigger lies ahead of now. From now = 100, a
                // timer at 150 and a served event due at 130, the clock goes to 130 and the list
                // is scanned again.
                uint64_t next = UINT64_MAX;
                for (size_t i = 0; i < n; i++) {
                        Events::Event *e = ev.find(list[i]);
                        if (e->armed)
                                next = std::min(next, e->trigger);
                        // A due time that has already passed is left out, since it would not move
                        // the clock forward and the loop would spin.
                        if (e->due)
                                if (std::optional<uint64_t> t = e->due(); t && *t > ev.now)
                                        next = std::min(next, *t);
                }
                if (next == UINT64_MAX) {
                        ADD_FAILURE() << "WaitForEvent would wait for ever";
                        ev.waits.push_back(call);
                        return EFI_DEVICE_ERROR;
                }
                ev.now = next;
        }
}

static EFI_STATUS EFIAPI fake_signal_event(EFI_EVENT event) {
        FAKE_COUNT_CALL();
        Events::Event *e = current->events.find(event);
        if (!e)
                return EFI_INVALID_PARAMETER;
        e->signaled = true;
        return EFI_SUCCESS;
}

// Unlike a wait, this neither moves the clock nor calls on_reported; a timer still ahead of now
// gives EFI_NOT_READY.
static EFI_STATUS EFIAPI fake_check_event(EFI_EVENT event) {
        FAKE_COUNT_CALL();
        Events &ev = current->events;
        Events::Event *e = ev.find(event);
        if (!e || (e->type & EVT_NOTIFY_SIGNAL))
                return EFI_INVALID_PARAMETER;
        if (ev.is_ready(*e)) {
                e->signaled = false;
                return EFI_SUCCESS;
        }
        return EFI_NOT_READY;
}

static EFI_STATUS EFIAPI fake_close_event(EFI_EVENT event) {
        FAKE_COUNT_CALL();
        Events &ev = current->events;
        ev.close_calls++;
        Events::Event *e = ev.find(event);
        if (!e)
                return EFI_INVALID_PARAMETER;
        e->closed = true;
        return EFI_SUCCESS;
}

void Events::install(Firmware &fw) {
        fw.bs.CreateEvent = fake_create_event;
        fw.bs.SetTimer = fake_set_timer;
        fw.bs.WaitForEvent = fake_wait_for_event;
        fw.bs.SignalEvent = fake_signal_event;
        fw.bs.CheckEvent = fake_check_event;
        fw.bs.CloseEvent = fake_close_event;
}

} // namespace fake
