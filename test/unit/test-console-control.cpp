/* The console: switching a console-control console between text and graphics mode, with the pause
 * owed to logged messages before a change and the cursor switched off after it. */
#include "fake-firmware.h"

#include "console.h"
#include "log.h"
#include "util.h"

namespace {

// Drives console_control_switch_graphics against a fake console-control protocol. The function
// looks the protocol up, asks for the current mode, and calls SetMode when that differs from the
// mode wanted. A table of rows covers the outcomes; two single tests add a failed lookup and a
// switch with nothing logged. The global log_count decides how long the pause before SetMode is,
// so the table test sets it before the call and zeroes it at the end.
class ConsoleControlTest : public FirmwareTest {};

struct SwitchRow {
        const char *name;
        // When false, the lookup finds nothing, which counts as success and leaves the mode alone.
        bool present;
        EFI_CONSOLE_CONTROL_SCREEN_MODE mode; /* the console's mode before */
        bool graphics;                        /* the mode asked for */
        EFI_STATUS get_mode_status, set_mode_status;
        EFI_STATUS status;
        bool set_mode_called;
        EFI_CONSOLE_CONTROL_SCREEN_MODE mode_after;
};
// GoogleTest finds this overload by argument type and prints a failing row with it; otherwise the
// struct would show as raw bytes.
void PrintTo(const SwitchRow &r, std::ostream *os) {
        *os << r.name;
}
class ConsoleSwitchTest : public ConsoleControlTest, public testing::WithParamInterface<SwitchRow> {};

constexpr auto TEXT = EfiConsoleControlScreenText, GRAPHICS = EfiConsoleControlScreenGraphics;

const SwitchRow switch_rows[] = {
        { "no protocol, to graphics", false, TEXT, true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, false, TEXT },
        { "no protocol, to text", false, GRAPHICS, false, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, false, GRAPHICS },
        { "text to graphics", true, TEXT, true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, true, GRAPHICS },
        { "graphics to text", true, GRAPHICS, false, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, true, TEXT },
        { "already graphics", true, GRAPHICS, true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, false, GRAPHICS },
        { "already text", true, TEXT, false, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, false, TEXT },
        { "GetMode fails", true, TEXT, true, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_DEVICE_ERROR, false, TEXT },
        { "SetMode fails", true, TEXT, true, EFI_SUCCESS, EFI_UNSUPPORTED, EFI_UNSUPPORTED, true, TEXT },
        { "SetMode to text fails", true, GRAPHICS, false, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true,
          GRAPHICS },
};

TEST_P(ConsoleSwitchTest, Switches) {
        const SwitchRow &r = GetParam();
        fw.console_control.set_present(r.present);
        fw.console_control.mode = r.mode;
        fw.console_control.get_mode_status = r.get_mode_status;
        fw.console_control.set_mode_status = r.set_mode_status;
        /* Two messages logged before: 5 seconds owed. */
        log_count = 2;

        EXPECT_EQ(console_control_switch_graphics(r.graphics), r.status);

        EXPECT_EQ(fw.console_control.mode, r.mode_after);
        // GetMode is asked once whenever the protocol exists, also in the rows where no change
        // follows.
        EXPECT_EQ(fw.console_control.get_mode_calls, r.present ? 1u : 0u);
        ASSERT_EQ(fw.console_control.set_mode_calls.size(), r.set_mode_called ? 1u : 0u);
        if (r.set_mode_called) {
                const auto &call = fw.console_control.set_mode_calls[0];
                EXPECT_EQ(call.mode, r.graphics ? GRAPHICS : TEXT);
                /* The pause came first, the cursor went off after the change, also a failed one. */
                EXPECT_EQ(call.stalled_before, 5000000u);
                EXPECT_TRUE(call.cursor_visible_before);
                EXPECT_FALSE(fw.con_out.mode.CursorVisible);
                // The pause settles what was owed, so a second switch would not wait for the same
                // messages again.
                EXPECT_EQ(log_count, 0u);
        } else {
                EXPECT_TRUE(fw.stalls.empty());
                EXPECT_TRUE(fw.con_out.mode.CursorVisible);
                // Without a SetMode no pause was taken, and both messages are still owed.
                EXPECT_EQ(log_count, 2u);
        }
        // The counter is global and would otherwise carry two owed messages out of this test.
        log_count = 0;
}

// Without this line the TEST_P body would run for no row.
INSTANTIATE_TEST_SUITE_P(Rows, ConsoleSwitchTest, testing::ValuesIn(switch_rows));

TEST_F(ConsoleControlTest, LookupFailureOtherThanNotFound) {
        fw.console_control.set_present(true);
        // The protocol is installed, but its lookup is made to fail. Unlike the missing protocol
        // in the table, which gives success, this status goes to the caller before GetMode is
        // reached.
        fw.locate_failures.push_back({ ConsoleControlProtocolGuid, EFI_INVALID_PARAMETER });
        EXPECT_EQ(console_control_switch_graphics(true), EFI_INVALID_PARAMETER);
        EXPECT_EQ(fw.console_control.get_mode_calls, 0u);
        EXPECT_TRUE(fw.con_out.mode.CursorVisible);
}

TEST_F(ConsoleControlTest, NoPauseWithoutMessages) {
        fw.console_control.set_present(true);
        EXPECT_EQ(console_control_switch_graphics(true), EFI_SUCCESS);
        EXPECT_EQ(fw.console_control.mode, GRAPHICS);
        EXPECT_TRUE(fw.stalls.empty());
}

} // namespace
