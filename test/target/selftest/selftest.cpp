/* The runtime core on real firmware: runs the shared case vector, logs through the console,
 * then breaks the stack guard on purpose, which must end in the stack-check halt. Everything
 * it prints is read back from the serial console by the end-to-end test. */
#include "selftest-vector.h"

namespace {

/* Writes an ASCII line through ConOut in pieces, without the formatter or an allocation. */
void console_sink(const char *line) {
        char16_t buf[128];
        size_t n = 0;
        for (const char *p = line; *p; p++) {
                buf[n++] = (char16_t) (uint8_t) *p;
                if (n == ELEMENTSOF(buf) - 1) {
                        buf[n] = 0;
                        ST->ConOut->OutputString(ST->ConOut, buf);
                        n = 0;
                }
        }
        buf[n] = 0;
        ST->ConOut->OutputString(ST->ConOut, buf);
        ST->ConOut->OutputString(ST->ConOut, u"\r\n");
}

/* The frame keeps an array whose address escapes, so the compiler guards it; changing the guard
 * while the frame is live makes the check before the return fail. */
__attribute__((noinline)) void break_stack_guard(void) {
        char16_t line[64];
        strcpy16(line, u"trelvex-selftest: breaking the stack guard\r\n");
        ST->ConOut->OutputString(ST->ConOut, line);
        stack_guard ^= 1;
}

} // namespace

/* The guard changes while this frame is live, so this frame carries no check of its own. */
extern "C" _no_stack_protector_ EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;
        uint64_t built_in_guard = stack_guard;
        stack_guard_initialize();

        size_t failed = selftest_run_vector(console_sink);

        /* Which way the guard was seeded: from the RNG protocol, or from the load address. */
        void *rng = nullptr;
        console_sink(BS->LocateProtocol(&RngProtocolGuid, nullptr, &rng) == EFI_SUCCESS ?
                             "trelvex-selftest: rng protocol present" :
                             "trelvex-selftest: rng protocol absent");
        console_sink(stack_guard != built_in_guard ? "trelvex-selftest: stack guard seeded" :
                                                     "trelvex-selftest: stack guard NOT seeded");

        /* Console output: the line feed of the format arrives as CR LF; the logged lines start
         * on a fresh line, carry their colour and leave the attribute as it was. */
        printf_status(EFI_SUCCESS, "trelvex-selftest: console %s", "unterminated ");
        EFI_STATUS r1 = log_error_status(EFI_NOT_FOUND, "Selftest error line %u: %m", 42u); /* selftest-log-error */
        EFI_STATUS r2 = log_warning("Selftest warning line %ls", u"w"); /* selftest-log-warning */
        printf_status(EFI_WARN_STALE_DATA, "trelvex-selftest: console status %m\n");
        console_sink(r1 == EFI_NOT_FOUND && r2 == EFI_SUCCESS ? "trelvex-selftest: log status returned" :
                                                                "trelvex-selftest: log status LOST");
        selftest_emit_number(console_sink, "trelvex-selftest: log_count ", log_count);
        selftest_emit_number(console_sink, "trelvex-selftest: failed ", failed);

        break_stack_guard();
        console_sink("trelvex-selftest: the stack check did not fire");
        return EFI_ABORTED;
}
