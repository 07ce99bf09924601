/* Console input: plain and extended text input over key queues. */
#include "fake-firmware.h"

namespace fake {

// Keys wait in queues, and a read takes the front one only once it has arrived by the events
// service's clock and wait count. Plain and extended reads both end in pop(), and the wait events
// test the same condition through arrived(). install() has to run before setup(), as it clears
// ConIn again. State is found through the current world, which must therefore be active. With
// after_waits at 1, the first wait sees no key and the second does.
static bool key_arrived(const ConsoleInput::Key &k) {
        Events &ev = current->events;
        /* wait_calls counts the wait in progress too. */
        size_t waits_before = ev.wait_calls == 0 ? 0 : ev.wait_calls - 1;
        return waits_before >= k.after_waits && ev.now >= k.at_usec * 10;
}

bool ConsoleInput::Queue::arrived() const {
        return !keys.empty() && key_arrived(keys.front());
}

// Runs once a wait has reported the queue, so only the front key can be meant; an ordinary key
// stays for the read that follows.
void ConsoleInput::Queue::drop_vanishing() {
        if (!keys.empty() && keys.front().vanishes)
                keys.pop_front();
}

// Reads are counted even when they fail or find nothing. A configured failure comes before the
// arrival test and leaves the key in place for a later read.
static EFI_STATUS pop(ConsoleInput::Queue &q, EFI_KEY_DATA *ret) {
        q.reads++;
        if (q.read_status != EFI_SUCCESS)
                return q.read_status;
        if (!q.arrived())
                return EFI_NOT_READY;
        *ret = q.keys.front().data;
        q.keys.pop_front();
        return EFI_SUCCESS;
}

static ConsoleInput &input() {
        return current->con_in;
}

static EFI_STATUS EFIAPI plain_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ext) {
        FAKE_COUNT_CALL();
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI plain_read(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *key) {
        FAKE_COUNT_CALL();
        EFI_KEY_DATA data{};
        EFI_STATUS r = pop(input().console, &data);
        // The plain protocol has no shift state, so only the Key part is handed over, and the
        // caller's key stays untouched on failure.
        if (r == EFI_SUCCESS)
                *key = data.Key;
        return r;
}

static ConsoleInput::Ex *ex_of(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This) {
        ConsoleInput &in = input();
        return This == &in.console_ex.proto ? &in.console_ex : &in.extra_ex;
}

static EFI_STATUS EFIAPI ex_reset(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN ext) {
        FAKE_COUNT_CALL();
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI ex_read(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *data) {
        FAKE_COUNT_CALL();
        if (!data)
                return EFI_INVALID_PARAMETER;
        return pop(*ex_of(This)->queue, data);
}

ConsoleInput::Key ConsoleInput::key(char16_t c, uint16_t scan, uint32_t shift_state, uint64_t at_usec,
                                    size_t after_waits) {
        Key k;
        k.data.Key.UnicodeChar = c;
        k.data.Key.ScanCode = scan;
        k.data.KeyState.KeyShiftState = shift_state;
        k.at_usec = at_usec;
        k.after_waits = after_waits;
        return k;
}

/* The wait event of a queue: ready while a key has arrived; a vanishing key is gone once a wait
 * reported it. */
static EFI_EVENT queue_event(ConsoleInput::Queue &q, bool broken) {
        Events &ev = current->events;
        // The callbacks hold the queue by reference, so it has to outlive the event. A
        // notify-signal event is one that CheckEvent rejects, which is how the broken case is
        // made.
        EFI_EVENT e = ev.create_served([&q] { return q.arrived(); }, broken ? EVT_NOTIFY_SIGNAL : EVT_NOTIFY_WAIT);
        ev.find(e)->on_reported = [&q] { q.drop_vanishing(); };
        /* A key due later in this wait ends it then; one due after more waits is not known yet. */
        ev.find(e)->due = [&q]() -> std::optional<uint64_t> {
                Events &events = current->events;
                if (q.keys.empty())
                        return std::nullopt;
                // The due time is absolute, in the clock's 100 ns units: at_usec 5 gives 50, even
                // if that moment has already passed.
                size_t waits_before = events.wait_calls == 0 ? 0 : events.wait_calls - 1;
                if (waits_before < q.keys.front().after_waits)
                        return std::nullopt;
                return q.keys.front().at_usec * 10;
        };
        return e;
}

void ConsoleInput::setup(Setup how, bool broken_console_ex_event, bool broken_extra_event) {
        Firmware &fw = *current;
        if (how == Setup::None) {
                fw.st.ConIn = nullptr;
                return;
        }
        if (how == Setup::ExAndExtra) {
                /* Created before the console-in handle, so that a global lookup finds it first. */
                extra_ex.proto.Reset = ex_reset;
                extra_ex.proto.ReadKeyStrokeEx = ex_read;
                extra_ex.queue = &extra_keys;
                extra_ex.proto.WaitForKeyEx = queue_event(extra_keys, broken_extra_event);
                extra_ex.handle = fw.handles.create();
                fw.handles.install(extra_ex.handle, SimpleTextInputExProtocolGuid, &extra_ex.proto);
        }
        plain.WaitForKey = queue_event(console, false);
        fw.st.ConIn = &plain;
        console_handle = fw.handles.create();
        fw.st.ConsoleInHandle = console_handle;
        // None has already returned, so this covers the three setups with an extended protocol; Ex
        // and ExFoundGlobally take the same path.
        if (how != Setup::Plain) {
                console_ex.proto.Reset = ex_reset;
                console_ex.proto.ReadKeyStrokeEx = ex_read;
                console_ex.queue = &console;
                // A second event on the queue that plain.WaitForKey watches: one key readies both,
                // and reading it through either protocol takes it from both.
                console_ex.proto.WaitForKeyEx = queue_event(console, broken_console_ex_event);
                console_ex.handle = console_handle;
                fw.handles.install(console_handle, SimpleTextInputExProtocolGuid, &console_ex.proto);
        }
}

void ConsoleInput::install(Firmware &fw) {
        plain.Reset = plain_reset;
        plain.ReadKeyStroke = plain_read;
        /* Until a test sets input up, the firmware has no console input. */
        fw.st.ConIn = nullptr;
}

} // namespace fake
