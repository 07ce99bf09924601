/* Console key input under the watchdog, text modes and screen output. */
#include "fake-firmware.h"

#include "console.h"
#include "log.h"
#include "util.h"

namespace {

using fake::ConsoleInput;
using Setup = ConsoleInput::Setup;

// Tests console input and output against fake firmware devices. The key tests queue keys in the
// input fake, call console_key_read, and check the key code, the events waited on, the timer
// armings and the watchdog calls. The screen tests give the output fake a list of text modes and
// chosen failures, then compare the recorded SetMode calls. The probe for input protocols keeps
// its result in globals, so most tables run each row through in_world, with counts and probe state
// starting afresh. This fixture also checks after each key test that no event was left open.
class ConsoleTest : public FirmwareTest {
protected:
        void TearDown() override {
                // Compared before the base TearDown, while the events of the test can still be
                // counted. An event open beyond the served ones is a leak, such as a timer event
                // that console_key_read did not close.
                EXPECT_EQ(fw.events.open_events(), open_served_events());
                FirmwareTest::TearDown();
        }
        /* The key events the input fake serves stay open for the whole run. */
        size_t open_served_events() const {
                size_t n = 0;
                // The ready callback tells a served key event from a timer event, which has none.
                for (const auto &e : fw.events.events)
                        n += !e->closed && e->ready != nullptr;
                return n;
        }
        /* The timer arming of every SetTimer call, in 100 ns units. */
        std::vector<uint64_t> armings() const {
                std::vector<uint64_t> r;
                for (const auto &c : fw.events.timer_calls)
                        r.push_back(c.trigger_time);
                return r;
        }
        /* Every watchdog call armed 300 s with code 0x10000 and no data; two per wait. */
        void expect_watchdog_framing() const {
                // Ties the calls to the waits: a wait that lacked one of its two watchdog calls
                // would pass the checks in the loop but not this count.
                EXPECT_EQ(fw.watchdog.calls.size(), 2 * fw.events.waits.size());
                for (const auto &c : fw.watchdog.calls) {
                        EXPECT_EQ(c.timeout, 300u);
                        EXPECT_EQ(c.code, 0x10000u);
                        EXPECT_EQ(c.data_size, 0u);
                        EXPECT_FALSE(c.data);
                }
        }
};

// Half of the 300 s the watchdog is armed for, so a wait that lasts its full slice still leaves
// 150 s to spare.
constexpr uint64_t SLICE_UNITS = 1500000000ULL; /* 150 s in 100 ns units */

// Left and right Alt give the same modifier value, and so do left and right Ctrl. Shift is
// reported with a scan code such as F1 but dropped with a character, since 'A' already shows it.
// Without EFI_SHIFT_STATE_VALID the remaining shift bits are ignored, even when they are set.
TEST_F(ConsoleTest, KeyCodesFromTheExtendedProtocol) {
        constexpr uint32_t V = EFI_SHIFT_STATE_VALID;
        struct Row {
                const char *name;
                char16_t c;
                uint16_t scan;
                uint32_t shift;
                uint64_t key;
        } rows[] = {
                { "right alt F1", 0, 0x0B, V | EFI_RIGHT_ALT_PRESSED, KEYPRESS(0x30, 0x0B, 0) },
                { "left alt", 'x', 0, V | EFI_LEFT_ALT_PRESSED, KEYPRESS(0x30, 0, 'x') },
                { "shift F1", 0, 0x0B, V | EFI_LEFT_SHIFT_PRESSED, KEYPRESS(0x03, 0x0B, 0) },
                { "shift a gives A", 'A', 0, V | EFI_RIGHT_SHIFT_PRESSED, KEYPRESS(0, 0, 'A') },
                { "right ctrl", 'c', 0, V | EFI_RIGHT_CONTROL_PRESSED, KEYPRESS(0x0C, 0, 'c') },
                { "left ctrl", 'c', 0, V | EFI_LEFT_CONTROL_PRESSED, KEYPRESS(0x0C, 0, 'c') },
                { "logo", 'l', 0, V | EFI_LEFT_LOGO_PRESSED | EFI_RIGHT_LOGO_PRESSED, KEYPRESS(0xC0, 0, 'l') },
                { "menu and sysreq dropped", 'm', 0, V | EFI_MENU_KEY_PRESSED | EFI_SYS_REQ_PRESSED, KEYPRESS(0, 0, 'm') },
                { "not valid: no modifiers", 0, 0x0B, EFI_RIGHT_ALT_PRESSED | EFI_LEFT_SHIFT_PRESSED, KEYPRESS(0, 0x0B, 0) },
                { "plain key", 'q', 0, 0, KEYPRESS(0, 0, 'q') },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                in_world([&](fake::Firmware &world) {
                        world.con_in.setup(Setup::Ex);
                        world.con_in.console.keys.push_back(ConsoleInput::key(r.c, r.scan, r.shift));
                        uint64_t key = 0;
                        // UINT64_MAX asks for a wait without a deadline; the queued key is what
                        // ends it.
                        EXPECT_EQ(console_key_read(&key, UINT64_MAX), EFI_SUCCESS);
                        EXPECT_EQ(key, r.key);
                });
        }
}

TEST_F(ConsoleTest, PlainProtocolAloneGivesTwoEventsAndNoModifiers) {
        fw.con_in.setup(Setup::Plain);
        // Shift is put into the key on purpose: the plain protocol returns just a scan code and a
        // character, so the modifier has to be missing from the result.
        fw.con_in.console.keys.push_back(ConsoleInput::key(0, 0x0B, EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED));
        uint64_t key = 0;
        EXPECT_EQ(console_key_read(&key, UINT64_MAX), EFI_SUCCESS);
        EXPECT_EQ(key, KEYPRESS(0, 0x0B, 0));
        ASSERT_EQ(fw.events.waits.size(), 1u);
        EXPECT_EQ(fw.events.waits[0].events.size(), 2u);
        // The timer event comes first in the list and the key event second. Tests below rely on
        // the same order when they index the events.
        EXPECT_EQ(fw.events.waits[0].events[1], fw.con_in.plain.WaitForKey);
        // The one event closed is the timer's; the key event belongs to the protocol and must stay
        // open.
        EXPECT_EQ(fw.events.close_calls, 1u);
}

TEST_F(ConsoleTest, NullConInIsUnsupported) {
        fw.con_in.setup(Setup::None);
        uint64_t key = 7;
        EXPECT_EQ(console_key_read(&key, 1000), EFI_UNSUPPORTED);
        EXPECT_EQ(key, 7u);
        // The missing input is noticed before the timer event is created, so there is nothing to
        // close on this way out.
        EXPECT_EQ(fw.events.create_calls, 0u);
}

// Timeouts are in microseconds and timer armings in 100 ns units, a factor of ten. A timeout of
// 150000001 µs is cut into one full slice and a rest of 1 µs, armed as 10. A timeout of zero still
// arms once with 0, so the devices are polled once before EFI_TIMEOUT.
TEST_F(ConsoleTest, TimeoutSlicesOf150Seconds) {
        struct Row {
                uint64_t timeout_usec;
                std::vector<uint64_t> armings;
        } rows[] = {
                { 0, { 0 } },
                { 1, { 10 } },
                { 150000000, { SLICE_UNITS } },
                { 150000001, { SLICE_UNITS, 10 } },
                { 450000000, { SLICE_UNITS, SLICE_UNITS, SLICE_UNITS } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.timeout_usec);
                in_world([&](fake::Firmware &world) {
                        world.con_in.setup(Setup::Ex);
                        uint64_t key = 7;
                        EXPECT_EQ(console_key_read(&key, r.timeout_usec), EFI_TIMEOUT);
                        // The output keeps its old value on a timeout; 7 is a marker for that here
                        // and in other tests.
                        EXPECT_EQ(key, 7u);
                        std::vector<uint64_t> got;
                        for (const auto &c : world.events.timer_calls) {
                                got.push_back(c.trigger_time);
                                EXPECT_EQ(c.type, TimerRelative);
                        }
                        EXPECT_EQ(got, r.armings);
                        EXPECT_EQ(world.watchdog.calls.size(), 2 * r.armings.size());
                        // One timer event serves all slices: it is armed again for each and closed
                        // once at the end.
                        EXPECT_EQ(world.events.close_calls, 1u);
                });
        }
}

TEST_F(ConsoleTest, ForeverRearmsEvery150SecondsUnderTheWatchdog) {
        fw.con_in.setup(Setup::Ex);
        /* Half an hour without a key, then one. */
        fw.con_in.console.keys.push_back(ConsoleInput::key('k', 0, 0, 1800ULL * 1000 * 1000));
        uint64_t key = 0;
        EXPECT_EQ(console_key_read(&key, UINT64_MAX), EFI_SUCCESS);
        EXPECT_EQ(key, KEYPRESS(0, 0, 'k'));
        // The half hour holds 1800 / 150 = 12 slices. All twelve end by the timer, and the wait
        // after the thirteenth arming returns the key.
        EXPECT_EQ(armings(), std::vector<uint64_t>(13, SLICE_UNITS));
        expect_watchdog_framing();
        /* No wait outlasts the watchdog armed before it. */
        for (size_t i = 1; i < fw.watchdog.calls.size(); i++)
                EXPECT_LE(fw.watchdog.calls[i].at - fw.watchdog.calls[i - 1].at, 300ULL * 10000000);
}

TEST_F(ConsoleTest, KeyAfterWaitsWithinTheTimeout) {
        fw.con_in.setup(Setup::Ex);
        auto k = ConsoleInput::key('z');
        // The first two waits must end by the timer before this key shows up.
        k.after_waits = 2;
        fw.con_in.console.keys.push_back(k);
        uint64_t key = 0;
        /* The key comes during the third slice of 150 s. */
        EXPECT_EQ(console_key_read(&key, 400000000), EFI_SUCCESS);
        EXPECT_EQ(key, KEYPRESS(0, 0, 'z'));
        // 400 s is cut into 150 + 150 + 100, and the last 100 s are 1000000000 units. The third
        // arming is the rest of the timeout, not a full slice.
        EXPECT_EQ(armings(), (std::vector<uint64_t>{ SLICE_UNITS, SLICE_UNITS, 1000000000 }));
        expect_watchdog_framing();
}

TEST_F(ConsoleTest, SameInstanceFoundTwiceIsWaitedOnOnce) {
        // The extended protocol on the console handle is also what the global search returns. If
        // both pointers were kept, its event would stand in the list twice.
        fw.con_in.setup(Setup::ExFoundGlobally);
        fw.con_in.console.keys.push_back(ConsoleInput::key('a'));
        uint64_t key = 0;
        EXPECT_EQ(console_key_read(&key, UINT64_MAX), EFI_SUCCESS);
        ASSERT_EQ(fw.events.waits.size(), 1u);
        // The timer event's handle is not known in advance, so it is taken from the wait itself.
        // What is pinned here is a length of two with the key event in second place.
        EXPECT_EQ(fw.events.waits[0].events,
                  (std::vector<EFI_EVENT>{ fw.events.waits[0].events[0], fw.con_in.console_ex.proto.WaitForKeyEx }));
        EXPECT_EQ(extra_input_ex, nullptr);
        EXPECT_EQ(console_input_ex, &fw.con_in.console_ex.proto);
}

TEST_F(ConsoleTest, ExtraProtocolWithAKeyIsPromoted) {
        fw.con_in.setup(Setup::ExAndExtra);
        // The key is queued at the extra device alone, while the console's own extended protocol
        // stays silent.
        fw.con_in.extra_keys.keys.push_back(ConsoleInput::key(0, 0x0B, EFI_SHIFT_STATE_VALID | EFI_RIGHT_ALT_PRESSED));
        uint64_t key = 0;
        EXPECT_EQ(console_key_read(&key, UINT64_MAX), EFI_SUCCESS);
        EXPECT_EQ(key, KEYPRESS(0x30, 0x0B, 0));
        ASSERT_EQ(fw.events.waits.size(), 1u);
        EXPECT_EQ(fw.events.waits[0].events.size(), 3u);
        EXPECT_EQ(fw.events.waits[0].events[2], fw.con_in.extra_ex.proto.WaitForKeyEx);
        // The protocol that delivered the key takes over as console input, and the extra slot is
        // emptied. The former console protocol is no longer waited on, which is why the next call
        // has two events instead of three.
        EXPECT_EQ(console_input_ex, &fw.con_in.extra_ex.proto);
        EXPECT_EQ(extra_input_ex, nullptr);

        /* From now on two events, the promoted protocol's among them. */
        fw.con_in.extra_keys.keys.push_back(ConsoleInput::key('b'));
        EXPECT_EQ(console_key_read(&key, UINT64_MAX), EFI_SUCCESS);
        EXPECT_EQ(key, KEYPRESS(0, 0, 'b'));
        ASSERT_EQ(fw.events.waits.size(), 2u);
        EXPECT_EQ(fw.events.waits[1].events.size(), 2u);
        EXPECT_EQ(fw.events.waits[1].events[1], fw.con_in.extra_ex.proto.WaitForKeyEx);
}

TEST_F(ConsoleTest, ConsoleKeyWithExtraPresentIsReadFromTheConsole) {
        fw.con_in.setup(Setup::ExAndExtra);
        fw.con_in.console.keys.push_back(ConsoleInput::key('c'));
        uint64_t key = 0;
        EXPECT_EQ(console_key_read(&key, UINT64_MAX), EFI_SUCCESS);
        EXPECT_EQ(key, KEYPRESS(0, 0, 'c'));
        EXPECT_EQ(console_input_ex, &fw.con_in.console_ex.proto);
        // A key from the console settles nothing about the extra protocol: it stays a candidate
        // and can still be promoted by a later key.
        EXPECT_EQ(extra_input_ex, &fw.con_in.extra_ex.proto);
        EXPECT_EQ(fw.con_in.extra_keys.reads, 0u);
}

TEST_F(ConsoleTest, ProtocolsWithRefusedEventsAreDropped) {
        /* Both extended protocols answer EFI_INVALID_PARAMETER for their events: the plain one is
         * used. */
        fw.con_in.setup(Setup::ExAndExtra, true, true);
        // Left Alt is held, yet the key is expected without it, which shows that it came through
        // the plain protocol.
        fw.con_in.console.keys.push_back(ConsoleInput::key('d', 0, EFI_SHIFT_STATE_VALID | EFI_LEFT_ALT_PRESSED));
        uint64_t key = 0;
        EXPECT_EQ(console_key_read(&key, UINT64_MAX), EFI_SUCCESS);
        EXPECT_EQ(key, KEYPRESS(0, 0, 'd'));
        EXPECT_EQ(console_input_ex, nullptr);
        EXPECT_EQ(extra_input_ex, nullptr);
        ASSERT_EQ(fw.events.waits.size(), 1u);
        EXPECT_EQ(fw.events.waits[0].events.size(), 2u);
        EXPECT_EQ(fw.events.waits[0].events[1], fw.con_in.plain.WaitForKey);
}

TEST_F(ConsoleTest, ProbeRunsOnce) {
        fw.con_in.setup(Setup::Ex);
        uint64_t key;
        EXPECT_EQ(console_key_read(&key, 0), EFI_TIMEOUT);
        EXPECT_TRUE(console_input_probed);
        /* A protocol that appears later is not looked for. */
        fw.con_in.extra_ex.proto.WaitForKeyEx = fw.events.create_served([] { return false; });
        fw.handles.install(fw.handles.create(), SimpleTextInputExProtocolGuid, &fw.con_in.extra_ex.proto);
        EXPECT_EQ(console_key_read(&key, 0), EFI_TIMEOUT);
        // A timeout of zero makes one wait per call, so index 1 is the wait of the second call.
        EXPECT_EQ(fw.events.waits[1].events.size(), 2u);
}

TEST_F(ConsoleTest, Failures) {
        // Each fault stops console_key_read at a different step, in the order it gets there: timer
        // creation, first arming, re-arming after a slice, the wait, and the read of the key.
        enum class Fault { Create, FirstTimer, LaterTimer, Wait, ReadEx, ReadPlain, Vanished };
        struct Row {
                const char *name;
                Fault fault;
                EFI_STATUS status;
                const char *message;
        } rows[] = {
                { "create", Fault::Create, EFI_OUT_OF_RESOURCES, "Error creating timer event: Out of resources" },
                { "first arming", Fault::FirstTimer, EFI_OUT_OF_RESOURCES, "Error arming timer event: Out of resources" },
                { "later arming", Fault::LaterTimer, EFI_OUT_OF_RESOURCES, "Error arming timer event: Out of resources" },
                { "wait", Fault::Wait, EFI_OUT_OF_RESOURCES, "Error waiting for events: Out of resources" },
                { "ReadKeyStrokeEx", Fault::ReadEx, EFI_DEVICE_ERROR, nullptr },
                { "ReadKeyStroke", Fault::ReadPlain, EFI_DEVICE_ERROR, nullptr },
                { "key gone again", Fault::Vanished, EFI_NOT_READY, nullptr },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                in_world([&](fake::Firmware &world) {
                        // The last two faults need the plain protocol, because with an extended
                        // one present the key would be read through ReadKeyStrokeEx.
                        bool plain = r.fault == Fault::ReadPlain || r.fault == Fault::Vanished;
                        world.con_in.setup(plain ? Setup::Plain : Setup::Ex);
                        auto k = ConsoleInput::key('e');
                        // The key has to miss the first wait, or it would be read before a second
                        // arming, the one at index 1, could fail.
                        if (r.fault == Fault::LaterTimer)
                                k.after_waits = 1;
                        // The event signals a key but the read finds none, as when something else
                        // took it first. The caller gets EFI_NOT_READY and no second wait is made.
                        k.vanishes = r.fault == Fault::Vanished;
                        world.con_in.console.keys.push_back(k);
                        switch (r.fault) {
                        case Fault::Create: world.events.fail_create_at = 0; break;
                        case Fault::FirstTimer: world.events.fail_set_timer_at = 0; break;
                        case Fault::LaterTimer: world.events.fail_set_timer_at = 1; break;
                        case Fault::Wait: world.events.fail_wait_at = 0; break;
                        case Fault::ReadEx:
                        case Fault::ReadPlain: world.con_in.console.read_status = EFI_DEVICE_ERROR; break;
                        case Fault::Vanished: break;
                        }
                        uint64_t key = 7;
                        EXPECT_EQ(console_key_read(&key, UINT64_MAX), r.status);
                        // None of the failures writes to the output, including those where the key
                        // event had already fired.
                        EXPECT_EQ(key, 7u);
                        // Timer and wait errors are logged in light red. Read errors go back to
                        // the caller silently, so the screen must stay empty for them.
                        if (r.message)
                                EXPECT_NE(world.con_out.text_in(EFI_LIGHTRED).find(r.message), std::string::npos)
                                        << world.con_out.text();
                        else
                                EXPECT_EQ(world.con_out.text(), "");
                        /* The timer event never outlives the call. */
                        size_t timers_open = 0;
                        // Looks at timer events alone, as the served key events remain open after
                        // the call.
                        for (const auto &e : world.events.events)
                                timers_open += !e->closed && (e->type & EVT_TIMER);
                        EXPECT_EQ(timers_open, 0u);
                });
        }
}

TEST_F(ConsoleTest, NullKeyHalts) {
        // The texts are the asserted expression and the function's name, so renaming the parameter
        // means changing this test too.
        expect_assertion("key", "console_key_read", [] { console_key_read(nullptr, 0); });
}

/* ---- text modes ---- */

class TextModeTest : public FirmwareTest {};

// With no modes, keeping succeeds and other requests are unsupported, even one that would
// otherwise halt. A failed mode leads to the next candidate: explicit requests walk upward and
// wrap, so 7 is followed by 0, 1, 2, while CONSOLE_MODE_FIRMWARE_MAX walks down from the last
// mode, 3, 2, 1. Attempts are limited to the number of modes, four here. After a failed attempt
// the old mode is restored before the next one.
TEST_F(TextModeTest, SetModeChoosesAndWalks) {
        const EFI_STATUS E = EFI_DEVICE_ERROR;
        using Modes = std::vector<std::pair<int32_t, int32_t>>;
        const Modes four = { { 80, 25 }, { 80, 50 }, { 100, 31 }, { 240, 75 } };
        struct Row {
                const char *name;
                Modes modes;
                // -1 stands for no valid mode: keeping then sets mode 0, and so does asking for
                // the next one.
                int32_t current;
                int64_t request;
                std::vector<size_t> failing;
                // When all attempts fail, the error of SetMode is returned, even if the old mode
                // could be restored.
                EFI_STATUS result;
                std::vector<size_t> set_calls; /* every SetMode, restores included */
                int32_t final_mode;
        } rows[] = {
                { "no modes, keep", {}, 0, CONSOLE_MODE_KEEP, {}, EFI_SUCCESS, {}, 0 },
                { "no modes, 3", {}, 0, 3, {}, EFI_UNSUPPORTED, {}, 0 },
                { "no modes, next", {}, 0, CONSOLE_MODE_NEXT, {}, EFI_UNSUPPORTED, {}, 0 },
                { "no modes, bad request", {}, 0, CONSOLE_MODE_FIRMWARE_MAX + 1, {}, EFI_UNSUPPORTED, {}, 0 },
                { "keep 1 of 3", Modes(four.begin(), four.begin() + 3), 1, CONSOLE_MODE_KEEP, {}, EFI_SUCCESS, {}, 1 },
                { "keep from -1", Modes(four.begin(), four.begin() + 3), -1, CONSOLE_MODE_KEEP, {}, EFI_SUCCESS, { 0 }, 0 },
                { "next after the last", Modes(four.begin(), four.begin() + 3), 2, CONSOLE_MODE_NEXT, {}, EFI_SUCCESS, { 0 }, 0 },
                { "next after 0", Modes(four.begin(), four.begin() + 3), 0, CONSOLE_MODE_NEXT, {}, EFI_SUCCESS, { 1 }, 1 },
                { "next from -1", Modes(four.begin(), four.begin() + 3), -1, CONSOLE_MODE_NEXT, {}, EFI_SUCCESS, { 0 }, 0 },
                { "explicit 2", four, 0, 2, {}, EFI_SUCCESS, { 2 }, 2 },
                { "firmware max, 3 and 2 fail", four, 0, CONSOLE_MODE_FIRMWARE_MAX, { 3, 2 }, EFI_SUCCESS,
                  { 3, 0, 2, 0, 1 }, 1 },
                { "explicit 7, all fail", four, 0, 7, { 0, 1, 2, 3, 7 }, E,
                  /* each failure restores mode 0, which fails too: reset, then 0 again */
                  { 7, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0 }, 0 },
                { "explicit 7, restore works", four, 3, 7, { 0, 1, 2, 7 }, E, { 7, 3, 0, 3, 1, 3, 2, 3 }, 3 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                in_world([&](fake::Firmware &world) {
                        world.con_out.set_modes(r.modes, r.current);
                        for (size_t m : r.failing)
                                world.con_out.set_mode_failures.push_back({ m, E });
                        EXPECT_EQ(console_set_mode(r.request), r.result);
                        EXPECT_EQ(world.con_out.set_mode_calls, r.set_calls);
                        EXPECT_EQ(world.con_out.mode.Mode, r.final_mode);
                });
        }
}

TEST_F(TextModeTest, FailedRestoreResetsTheConsole) {
        fw.con_out.set_modes({ { 80, 25 }, { 80, 50 } }, 1);
        fw.con_out.set_mode_failures = { { 0, EFI_DEVICE_ERROR }, { 1, EFI_DEVICE_ERROR } };
        EXPECT_EQ(console_set_mode(0), EFI_DEVICE_ERROR);
        /* attempt 0: fails, restore 1 fails, reset, 0; attempt 1: fails, restore 1 fails, reset, 0 */
        EXPECT_EQ(fw.con_out.set_mode_calls, (std::vector<size_t>{ 0, 1, 0, 1, 1, 0 }));
        // One reset per failed restore, both asking for the extended verification.
        EXPECT_EQ(fw.con_out.reset_calls, (std::vector<bool>{ true, true }));
}

// The choice compares screen area with text area, at 608000 / (80 × 50) = 152 pixels a character.
// For 80x25 the text takes 304000 pixels: 1920x1200 gives 2304000 / 304000 = 7 and keeps the mode,
// 3840x2160 gives 27 and switches. With 240x75 the same screen gives 8294400 / 2736000 = 3 and
// keeps it.
TEST_F(TextModeTest, AutoModeFollowsTheScreen) {
        using Modes = std::vector<std::pair<int32_t, int32_t>>;
        const Modes three = { { 80, 25 }, { 80, 50 }, { 240, 75 } };
        struct Row {
                const char *name;
                Modes modes;
                int32_t current;
                // Without a screen size no ratio can be formed, and the fallback goes by the
                // number of modes: 2 with three modes, 1 with two, 0 with a single one.
                std::optional<std::pair<uint32_t, uint32_t>> screen;
                // A GOP that lacks its mode or info record is treated like a missing one. The
                // small 800x600 size in those rows would otherwise speak for keeping the mode.
                fake::GraphicsOutput::Missing missing;
                bool query_fails;
                size_t tried;
        } rows[] = {
                { "1920x1080 keeps", three, 0, std::pair{ 1920u, 1080u }, fake::GraphicsOutput::Missing::Nothing, false, 0 },
                { "4K with 80x25: mode 2", three, 0, std::pair{ 3840u, 2160u }, fake::GraphicsOutput::Missing::Nothing, false, 2 },
                { "4K with 240x75 keeps", three, 2, std::pair{ 3840u, 2160u }, fake::GraphicsOutput::Missing::Nothing, false, 2 },
                { "1920x1200 with 80x25 keeps", three, 0, std::pair{ 1920u, 1200u }, fake::GraphicsOutput::Missing::Nothing, false, 0 },
                { "no GOP, two modes: 1", Modes(three.begin(), three.begin() + 2), 0, std::nullopt,
                  fake::GraphicsOutput::Missing::Nothing, false, 1 },
                { "no GOP, one mode: 0", Modes(three.begin(), three.begin() + 1), 0, std::nullopt,
                  fake::GraphicsOutput::Missing::Nothing, false, 0 },
                { "no mode record: fallback", three, 0, std::pair{ 800u, 600u }, fake::GraphicsOutput::Missing::Mode, false, 2 },
                { "no info record: fallback", three, 1, std::pair{ 800u, 600u }, fake::GraphicsOutput::Missing::Info, false, 2 },
                /* QueryMode failing in mode 1 gives 80 x 50: 8294400 / 608000 = 13 */
                { "4K, query fails in mode 1", three, 1, std::pair{ 3840u, 2160u }, fake::GraphicsOutput::Missing::Nothing, true, 2 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                in_world([&](fake::Firmware &world) {
                        world.con_out.set_modes(r.modes, r.current);
                        if (r.query_fails)
                                world.con_out.query_mode_status = EFI_DEVICE_ERROR;
                        if (r.screen)
                                world.gop.set(r.screen->first, r.screen->second, r.missing);
                        EXPECT_EQ(console_set_mode(CONSOLE_MODE_AUTO), EFI_SUCCESS);
                        // Exactly one SetMode is expected, also in the rows that keep the mode:
                        // there the current number is set again.
                        EXPECT_EQ(world.con_out.set_mode_calls, std::vector<size_t>{ r.tried });
                });
        }
}

TEST_F(TextModeTest, UnknownRequestHalts) {
        for (int64_t request : { (int64_t) -1, (int64_t) CONSOLE_MODE_FIRMWARE_MAX + 1 }) {
                SCOPED_TRACE(request);
                std::optional<std::string> text = halt_text([request] {
                        // A mode has to exist for the halt to be reached: with an empty list the
                        // same request returns EFI_UNSUPPORTED.
                        fake::current->con_out.set_modes({ { 80, 25 } }, 0);
                        console_set_mode(request);
                });
                ASSERT_TRUE(text.has_value());
                EXPECT_NE(text->find("Assertion 'Code should not be reached' failed at "), std::string::npos) << *text;
        }
}

TEST_F(TextModeTest, SwitchTakesTheLogPause) {
        fw.con_out.set_modes({ { 80, 25 }, { 80, 50 } }, 0);
        log_error("one");
        log_error("two");
        // Leaves just the pause of the mode change to be counted below.
        fw.stalls.clear();
        EXPECT_EQ(console_set_mode(1), EFI_SUCCESS);
        // Two messages at 2.5 s each.
        EXPECT_EQ(fw.stalled_total(), 5000000u);
        /* Keeping a valid mode takes no pause. */
        log_error("three");
        // The earlier switch paid for the first two messages, so "three" is the one still owed.
        // Keeping mode 1 needs no SetMode and therefore does not pause for it.
        fw.stalls.clear();
        EXPECT_EQ(console_set_mode(CONSOLE_MODE_KEEP), EFI_SUCCESS);
        EXPECT_EQ(fw.stalled_total(), 0u);
}

// On failure the status is passed on, but the sizes are still filled in, so callers can go on with
// them. The guess depends on the mode number: 80x50 for mode 1 and 80x25 for the others, even for
// mode 2, which really has 240x75 here.
TEST_F(TextModeTest, QueryModeFallback) {
        struct Row {
                int32_t current;
                bool fails;
                EFI_STATUS status;
                size_t x, y;
        } rows[] = {
                { 2, false, EFI_SUCCESS, 240, 75 },
                { 0, true, EFI_DEVICE_ERROR, 80, 25 },
                { 1, true, EFI_DEVICE_ERROR, 80, 50 },
                { 2, true, EFI_DEVICE_ERROR, 80, 25 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.current);
                fw.con_out.set_modes({ { 80, 25 }, { 80, 50 }, { 240, 75 } }, r.current);
                fw.con_out.query_mode_status = r.fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
                size_t x = 0, y = 0;
                EXPECT_EQ(console_query_mode(&x, &y), r.status);
                EXPECT_EQ(x, r.x);
                EXPECT_EQ(y, r.y);
        }
        expect_assertion("x_max", "console_query_mode", [] { size_t y; console_query_mode(nullptr, &y); });
        expect_assertion("y_max", "console_query_mode", [] { size_t x; console_query_mode(&x, nullptr); });
}

TEST_F(TextModeTest, GopResolution) {
        // Markers that must survive the failing calls; width and height are written on success
        // alone.
        uint32_t w = 1, h = 2;
        EXPECT_EQ(gop_query_resolution(&w, &h), EFI_NOT_FOUND);
        // A GOP that is there but incomplete gives EFI_DEVICE_ERROR, which tells it apart from no
        // GOP at all, EFI_NOT_FOUND.
        fw.gop.set(1024, 768, fake::GraphicsOutput::Missing::Info);
        EXPECT_EQ(gop_query_resolution(&w, &h), EFI_DEVICE_ERROR);
        fw.gop.set(1024, 768, fake::GraphicsOutput::Missing::Mode);
        EXPECT_EQ(gop_query_resolution(&w, &h), EFI_DEVICE_ERROR);
        EXPECT_EQ(w, 1u);
        EXPECT_EQ(h, 2u);
        fw.gop.set(1024, 768);
        EXPECT_EQ(gop_query_resolution(&w, &h), EFI_SUCCESS);
        EXPECT_EQ(w, 1024u);
        EXPECT_EQ(h, 768u);
}

TEST_F(TextModeTest, PrintAtAndClear) {
        EXPECT_EQ(print_at(5, 3, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE), u"hi"), EFI_SUCCESS);
        ASSERT_EQ(fw.con_out.cursor_calls.size(), 1u);
        EXPECT_EQ(fw.con_out.cursor_calls[0].column, 5u);
        EXPECT_EQ(fw.con_out.cursor_calls[0].row, 3u);
        EXPECT_EQ(fw.con_out.text_in(EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), "hi");
        // Printing starts at column 5 and moves the cursor by the two characters, to 7.
        EXPECT_EQ(fw.con_out.mode.CursorColumn, 7);
        EXPECT_EQ(fw.con_out.mode.CursorRow, 3);
        EXPECT_TRUE(fw.stalls.empty());
        /* A position off the screen is the firmware's to refuse; the text still goes out. */
        fw.con_out.output_status = EFI_WARN_UNKNOWN_GLYPH;
        EXPECT_EQ(print_at(500, 3, EFI_LIGHTGRAY, u"x"), EFI_WARN_UNKNOWN_GLYPH);
        expect_assertion("str", "print_at", [] { print_at(0, 0, 7, nullptr); });

        log_error("pending");
        fw.stalls.clear();
        EXPECT_EQ(clear_console(EFI_LIGHTGRAY), EFI_SUCCESS);
        // One message is owed, so clearing waits 2.5 s before the text disappears from the screen.
        EXPECT_EQ(fw.stalled_total(), 2500000u);
        EXPECT_EQ(fw.con_out.clear_calls, 1u);
        // Looks at the last attribute set, because logging the message may have set others before
        // it.
        EXPECT_EQ(fw.con_out.attribute_calls.back(), EFI_LIGHTGRAY);
}

} // namespace
