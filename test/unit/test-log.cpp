/* Console logging, assertions, halts, the reading pause and the stack guard. */
#include "fake-firmware.h"

#include <regex>

#include "util.h"
#include "log.h"

using fake::Rng;

namespace {

class LogTest : public FirmwareTest {};

// A regex fragment, so its dots are escaped and the line number inside log.cpp stays a pattern. It
// ends within the open quote: tests append the asserted expression, then the closing quote and the
// failing location.
const char *const ASSERT_PREFIX = "src/boot/log\\.cpp:[0-9]+@efi_assert: trelvex-boot: Assertion '";

// At column 0 the line is printed at once, while at 1 or 17 a line break comes first so that the
// message does not join text already on the screen.
TEST_F(LogTest, LineStartsOnFreshLineAndRestoresAttribute) {
        struct Row {
                int32_t column;
                uint8_t attribute;
                std::string expected;
        } rows[] = {
                { 0, EFI_LIGHTRED, "value 5: Not found\r\n" },
                { 1, EFI_LIGHTRED, "\r\nvalue 5: Not found\r\n" },
                { 17, EFI_YELLOW, "\r\nvalue 5: Not found\r\n" },
                { 0, EFI_WHITE, "value 5: Not found\r\n" },
        };
        for (const Row &r : rows) {
                fw.con_out.clear();
                fw.con_out.mode.CursorColumn = r.column;
                fw.con_out.mode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLUE);

                // %m takes no argument: it expands to the text of the status in the first
                // parameter, so 5 belongs to %d alone.
                log_internal(EFI_NOT_FOUND, r.attribute, "value %d: %m", 5);

                EXPECT_EQ(fw.con_out.text(), r.expected) << r.column;
                /* Only the leading line break is in the old attribute; the line and its end are
                 * in the log's own. */
                EXPECT_EQ(fw.con_out.text_in(r.attribute), "value 5: Not found\r\n") << r.column;
                // One switch and one switch back. clear() has to empty this list as well as the
                // text, or the second row would see four entries.
                EXPECT_EQ(fw.con_out.attribute_calls,
                          (std::vector<int32_t>{ r.attribute, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLUE) }));
                EXPECT_EQ(fw.con_out.mode.Attribute, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLUE));
                EXPECT_EQ(fw.con_out.mode.CursorColumn, 0);
        }
        EXPECT_EQ(log_count, 4u);
}

// Success and warning codes must come back unchanged, just as errors do. A code without a name is
// printed in hex: EFIERR(100) sets the top bit over 0x64, giving 0x8000000000000064.
TEST_F(LogTest, ReturnsTheStatusItWasGiven) {
        struct Row {
                EFI_STATUS status;
                const char *text;
        } rows[] = {
                { EFI_SUCCESS, "Success" },
                { EFI_WARN_STALE_DATA, "Stale data" },
                { EFI_NOT_FOUND, "Not found" },
                { EFI_ACCESS_DENIED, "Access denied" },
                { EFIERR(100), "0x8000000000000064" },
        };
        uint32_t n = 0;
        for (const Row &r : rows) {
                fw.con_out.clear();
                EXPECT_EQ(log_internal(r.status, EFI_LIGHTRED, "x: %m"), r.status);
                EXPECT_EQ(fw.con_out.text(), std::string("x: ") + r.text + "\r\n");
                EXPECT_EQ(log_count, ++n);
        }
}

TEST_F(LogTest, ConsoleFailuresAreIgnored) {
        // The fake still records the text while reporting failure, so the test can tell that the
        // line was finished and that the caller's status came back, not the console's.
        fw.con_out.output_status = EFI_DEVICE_ERROR;
        EXPECT_EQ(log_internal(EFI_SUCCESS, EFI_YELLOW, "still %s", "logged"), EFI_SUCCESS);
        EXPECT_EQ(fw.con_out.text(), "still logged\r\n");
        EXPECT_EQ(log_count, 1u);
}

TEST_F(LogTest, LogMacrosPrefixTheCallSite) {
        // Tied to the very next statement; a line put between them breaks the expected prefix.
        int line = __LINE__ + 1;
        EFI_STATUS r = log_error_status(EFI_VOLUME_FULL, "Unable to write %ls: %m", u"file");
        EXPECT_EQ(r, EFI_VOLUME_FULL);
        // TestBody is the method that gtest generates from TEST_F. Reading only the light red text
        // also checks the colour used for errors.
        EXPECT_EQ(fw.con_out.text_in(EFI_LIGHTRED),
                  "test/unit/test-log.cpp:" + std::to_string(line) + "@TestBody: Unable to write file: Volume full\r\n");

        fw.con_out.clear();
        log_warning("careful");
        EXPECT_TRUE(std::regex_match(fw.con_out.text_in(EFI_YELLOW),
                                     std::regex("test/unit/test-log\\.cpp:[0-9]+@TestBody: careful\r\n")));
}

// The stall is 2.5 seconds per logged line, in microseconds, capped at four lines: 3 lines give
// 7500000, while 4, 5 and 12 all give 10000000. With no lines there is no stall at all, not one of
// length zero.
TEST_F(LogTest, ReadingPauseGrowsWithLinesUpToTenSeconds) {
        struct Row {
                uint32_t lines;
                std::vector<uint64_t> stalls;
        } rows[] = {
                { 0, {} },
                { 1, { 2500000 } },
                { 2, { 5000000 } },
                { 3, { 7500000 } },
                { 4, { 10000000 } },
                { 5, { 10000000 } },
                { 12, { 10000000 } },
        };
        for (const Row &r : rows) {
                fw.stalls.clear();
                for (uint32_t i = 0; i < r.lines; i++)
                        log_internal(EFI_SUCCESS, EFI_YELLOW, "line %u", i);
                log_reading_pause();
                EXPECT_EQ(fw.stalls, r.stalls) << r.lines;
                // The pause clears the count, which is why the second call below adds no stall and
                // the next row starts from zero.
                EXPECT_EQ(log_count, 0u);
                /* The pause is owed once. */
                log_reading_pause();
                EXPECT_EQ(fw.stalls, r.stalls) << r.lines;
        }
}

TEST_F(LogTest, AssertionLineNamesTheCheck) {
        EXPECT_TRUE(fw.run_to_halt([] { efi_assert("a == b", "src/boot/x.cpp", 42, "frob"); }));
        EXPECT_TRUE(std::regex_match(
                fw.con_out.text_in(EFI_LIGHTRED),
                std::regex(std::string(ASSERT_PREFIX) + "a == b' failed at src/boot/x\\.cpp:42@frob, halting\\.\r\n")))
                << fw.con_out.text();
        // The flag stays set because efi_assert does not return, so a later assertion in the same
        // state would take the nested path.
        EXPECT_TRUE(assertion_in_progress);
        EXPECT_EQ(fw.stalls, (std::vector<uint64_t>{ 60000000 }));
}

TEST_F(LogTest, AssertionMacrosUseTheSourceText) {
        int x = 1;
        int line = __LINE__ + 1;
        // The check sits inside a lambda, so the reported function is operator(), whose
        // parentheses are escaped in the regex.
        EXPECT_TRUE(fw.run_to_halt([&] { assert_or_halt(x == 2); }));
        EXPECT_TRUE(std::regex_match(fw.con_out.text(),
                                     std::regex(std::string(ASSERT_PREFIX) + "x == 2' failed at test/unit/test-log\\.cpp:" +
                                                std::to_string(line) + "@operator\\(\\), halting\\.\r\n")))
                << fw.con_out.text();

        // The halt above left assertion_in_progress set. A fresh world is used because the next
        // failing check would otherwise print only the nested message.
        fake::Firmware world;
        world.activate();
        EXPECT_FALSE(world.run_to_halt([&] { assert_or_halt(x == 1); }));
        EXPECT_TRUE(world.run_to_halt([] { assert_not_reached(); }));
        EXPECT_NE(world.con_out.text().find("Assertion 'Code should not be reached' failed at test/unit/test-log.cpp:"),
                  std::string::npos);
        world.deactivate();
        fw.activate();
}

TEST_F(LogTest, NullFormatHalts) {
        // A column above 0 puts a line break before the assertion line. The full match then shows
        // that log_internal printed nothing of its own before its check on format fired.
        fw.con_out.mode.CursorColumn = 3;
        EXPECT_TRUE(fw.run_to_halt([] { log_internal(EFI_SUCCESS, EFI_YELLOW, nullptr); }));
        EXPECT_TRUE(std::regex_match(
                fw.con_out.text(),
                std::regex("\r\n" + std::string(ASSERT_PREFIX) + "format' failed at src/boot/log\\.cpp:[0-9]+@log_internal, halting\\.\r\n")))
                << fw.con_out.text();
}

// Without run_to_halt the halt ends the process, so EXPECT_DEATH runs the call in a child process
// and matches the message on its standard error.
TEST_F(LogTest, NullFormatDies) {
        EXPECT_DEATH(log_internal(EFI_SUCCESS, EFI_YELLOW, nullptr), "Assertion 'format' failed at src/boot/log.cpp");
}

TEST_F(LogTest, AssertionDuringAssertionHaltsWithNestedText) {
        assertion_in_progress = true;
        fw.con_out.mode.CursorColumn = 4;
        EXPECT_TRUE(fw.run_to_halt([] { efi_assert("a", "b.cpp", 1, "c"); }));
        // The break is absent from the light red text checked next, so it is printed before the
        // colour changes. The message itself has no line end.
        EXPECT_EQ(fw.con_out.text(), "\r\ntrelvex-boot: Nested assertion failure, halting.");
        EXPECT_EQ(fw.con_out.text_in(EFI_LIGHTRED), "trelvex-boot: Nested assertion failure, halting.");
}

TEST_F(LogTest, AssertionFailingWhileItsLineIsFormatted) {
        /* With the pool exhausted, a line that fits the inline buffer still prints; a longer one
         * needs a pool buffer, whose failed allocation is a second assertion. The first line
         * is never printed, since the formatter prints only complete lines. */
        struct Row {
                size_t expr_len;
                bool nested;
        } rows[] = {
                { 10, false },
                { 200, true },
        };
        for (const Row &r : rows) {
                fake::Firmware world;
                world.activate();
                world.memory.fail_all_pool = true;
                // The filler is a plain letter so that it can go into the regex without escaping.
                std::string expr(r.expr_len, 'e');
                EXPECT_TRUE(world.run_to_halt([&] { efi_assert(expr.c_str(), "f.cpp", 7, "g"); }));
                if (r.nested)
                        EXPECT_EQ(world.con_out.text(), "trelvex-boot: Nested assertion failure, halting.");
                else
                        EXPECT_TRUE(std::regex_match(world.con_out.text(),
                                                     std::regex(std::string(ASSERT_PREFIX) + expr +
                                                                "' failed at f\\.cpp:7@g, halting\\.\r\n")))
                                << world.con_out.text();
                world.deactivate();
        }
        fw.activate();
}

TEST_F(LogTest, FixedMessageHalts) {
        struct Row {
                const char *name;
                void (*halt)();
                const char *message;
        } rows[] = {
                { "stack_check_failed", [] { stack_check_failed(); }, "trelvex-boot: Stack check failed, halting." },
                { "stack_check_failed_local", [] { stack_check_failed_local(); }, "trelvex-boot: Stack check failed, halting." },
                { "fatal_error_halt", [] { fatal_error_halt(); }, "trelvex-boot: Unknown error, halting." },
                { "halt_with_message", [] { halt_with_message(u"custom \u263A\n"); }, "custom \u263A\n" },
        };
        for (const Row &r : rows)
                for (int32_t column : { 0, 9 }) {
                        fake::Firmware world;
                        world.activate();
                        world.con_out.mode.CursorColumn = column;
                        // Starting from white separates the leading break, still in the old
                        // attribute, from the light red message.
                        world.con_out.mode.Attribute = EFI_WHITE;

                        EXPECT_TRUE(world.run_to_halt(r.halt)) << r.name;

                        // No line end is added to any message: the halt_with_message row supplies
                        // a bare \n and gets back just that.
                        std::string expected = (column > 0 ? "\r\n" : "") + std::string(r.message);
                        EXPECT_EQ(world.con_out.text(), expected) << r.name << " " << column;
                        EXPECT_EQ(world.con_out.text_in(EFI_LIGHTRED), r.message) << r.name;
                        /* The message stays light red: nothing else is printed after it. */
                        EXPECT_EQ(world.con_out.mode.Attribute, EFI_LIGHTRED) << r.name;
                        EXPECT_EQ(world.stalls, (std::vector<uint64_t>{ 60000000 })) << r.name;
                        EXPECT_EQ(log_count, 0u);
                        world.deactivate();
                }
        fw.activate();
}

TEST_F(LogTest, HaltForeverStallsAMinuteAtATime) {
        EXPECT_TRUE(fw.run_to_halt([] { halt_forever(); }));
        // halt_forever does not return, yet one entry is recorded, because run_to_halt regains
        // control after the first minute's stall.
        EXPECT_EQ(fw.stalls, (std::vector<uint64_t>{ 60000000 }));
        EXPECT_EQ(fw.con_out.output_calls, 0u);
}

TEST_F(LogTest, StackCheckFailureDies) {
        EXPECT_DEATH(stack_check_failed(), "trelvex-boot: Stack check failed, halting\\.");
}

TEST_F(LogTest, StackGuardSeeding) {
        const uint64_t seed = 0x1122334455667788;
        // The fallback value is the old guard mixed with a code address. It is computed at run
        // time because that address can differ from one load of the program to the next.
        const uint64_t mixed = seed ^ (uintptr_t) &stack_guard_initialize;
        struct Row {
                const char *name;
                Rng::Mode mode;
                // Bytes that a failing RNG leaves in the caller's buffer before returning its
                // error. They must not reach the guard, so these rows expect the same value as an
                // untouched buffer.
                std::vector<uint8_t> scribble;
                uint64_t expected;
                size_t rng_calls;
        } rows[] = {
                { "no RNG", Rng::Mode::Absent, {}, mixed, 0 },
                { "RNG fails, untouched", Rng::Mode::Fail, {}, mixed, 1 },
                { "RNG fails, scribbles", Rng::Mode::Fail, { 0, 0, 0, 0, 0, 0, 0, 0 }, mixed, 1 },
                { "RNG fails, partial", Rng::Mode::Fail, { 0xEE, 0xEE }, mixed, 1 },
                { "RNG succeeds", Rng::Mode::Succeed, {}, 0xf0debc9a78563412, 1 },
        };
        // The guard is a global that each row overwrites, so its value is kept here and put back
        // after the last row.
        uint64_t saved = stack_guard;
        for (const Row &r : rows) {
                fake::Firmware world;
                world.activate();
                // Read as a little-endian 64-bit number, these bytes give 0xf0debc9a78563412,
                // which replaces the old guard without any mixing.
                world.rng.bytes = { 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0 };
                world.rng.fail_scribble = r.scribble;
                world.rng.set(r.mode);
                stack_guard = seed;

                stack_guard_initialize();

                EXPECT_EQ(stack_guard, r.expected) << r.name;
                ASSERT_EQ(world.rng.calls.size(), r.rng_calls) << r.name;
                for (const Rng::Call &c : world.rng.calls) {
                        EXPECT_TRUE(c.default_algorithm) << r.name;
                        EXPECT_EQ(c.length, 8u) << r.name;
                }
                EXPECT_EQ(world.con_out.output_calls, 0u) << r.name;
                world.deactivate();
        }
        stack_guard = saved;
        fw.activate();
}

} // namespace
