/* What the compiler expects of the runtime on the firmware build: the stack-protector check and
 * the stack probe. The memory routines it calls live with the rest of the memory code. */
#include "efi-string.h"
#include "log.h"
#include "util.h"

/* The protector stores the cookie (bound to stack_guard at link time) in each protected frame
 * and hands the saved copy back here before returning. */
extern "C" _no_stack_protector_ _used_ void __security_check_cookie(uint64_t cookie) {
        if (cookie != stack_guard)
                stack_check_failed();
}

/* Frames above a page call the probe with the size in x15 (in 16-byte units). The firmware's
 * stack is fully backed, so there is nothing to touch; x15 must be preserved. */
asm(".globl __chkstk\n"
    "__chkstk:\n"
    "        ret\n");

/* Referenced by objects that use floating point, as the PE toolchain expects. */
extern "C" _used_ int _fltused = 0;
