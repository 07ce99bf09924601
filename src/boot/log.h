/* The formatter, console logging, assertions and halts. */
#pragma once

#include "efi.h"
#include "macro-fundamental.h"

/* The formatter: 8-bit format strings in, UTF-16 out. "%m" prints the text of the status passed
 * beside the format. Integers with l, ll, j, t or z are 64-bit on every build. */
extern const char *const status_texts[44];

void printf_status(EFI_STATUS status, const char *format, ...);
void vprintf_status(EFI_STATUS status, const char *format, va_list ap);
char16_t *xasprintf_status(EFI_STATUS status, const char *format, ...);
char16_t *xvasprintf_status(EFI_STATUS status, const char *format, va_list ap);

#define xasprintf(...) xasprintf_status(EFI_SUCCESS, __VA_ARGS__)

extern uint32_t log_count;
extern bool assertion_in_progress;
extern "C" uint64_t stack_guard;

EFI_STATUS log_internal(EFI_STATUS status, uint8_t attribute, const char *format, ...);
_noreturn_ void halt_forever(void);
_noreturn_ void halt_with_message(const char16_t *message);
extern "C" _noreturn_ void stack_check_failed(void);
extern "C" _noreturn_ void stack_check_failed_local(void);
_noreturn_ void fatal_error_halt(void);
void log_reading_pause(void);
void stack_guard_initialize(void);


#define log_full(status, attribute, fmt, ...) \
        log_internal(status, attribute, "%s:%i@%s: " fmt, __FILE__, __LINE__, __func__, ##__VA_ARGS__)
#define log_error_status(status, fmt, ...) log_full(status, EFI_LIGHTRED, fmt, ##__VA_ARGS__)
#define log_warning_status(status, fmt, ...) log_full(status, EFI_YELLOW, fmt, ##__VA_ARGS__)
#define log_error(fmt, ...) log_error_status(EFI_INVALID_PARAMETER, fmt, ##__VA_ARGS__)
#define log_warning(fmt, ...) log_warning_status(EFI_SUCCESS, fmt, ##__VA_ARGS__)
