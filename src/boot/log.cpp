/* The formatter, console logging, assertions, halts and the stack-protector guard. */
#include "log.h"

#include "string-util-fundamental.h"
#include "util.h"

uint32_t log_count = 0;
bool assertion_in_progress = false;
uint64_t stack_guard = 0x5f3a9c17e4d2b860ULL;

/* The texts "%m" prints: the success and warning codes 0 to 7, then the error codes 0 to 35. */
const char *const status_texts[44] = {
        "Success",
        "Unknown glyph",
        "Delete failure",
        "Write failure",
        "Buffer too small",
        "Stale data",
        "File system",
        "Reset required",
        "Error",
        "Load error",
        "Invalid parameter",
        "Unsupported",
        "Bad buffer size",
        "Buffer too small",
        "Not ready",
        "Device error",
        "Write protected",
        "Out of resources",
        "Volume corrupt",
        "Volume full",
        "No media",
        "Media changed",
        "Not found",
        "Access denied",
        "No response",
        "No mapping",
        "Time out",
        "Not started",
        "Already started",
        "Aborted",
        "ICMP error",
        "TFTP error",
        "Protocol error",
        "Incompatible version",
        "Security violation",
        "CRC error",
        "End of media",
        "Reserved (29)",
        "Reserved (30)",
        "End of file",
        "Invalid language",
        "Compromised data",
        "IP address conflict",
        "HTTP error",
};

/* One formatting run. Output is built in inline_buf until it outgrows it, so that short lines
 * (every log line, in practice) need no allocation. Invariant: n < n_buf, leaving room for the
 * terminator. */
struct FormatState {
        char16_t inline_buf[128];
        char16_t *heap_buf;
        char16_t *out;
        size_t n_buf;
        size_t n;
        EFI_STATUS status;
        const char *format;
        va_list args;
};

/* One piece of output: a run of format text, a line break or one conversion. */
struct ConversionSpec {
        size_t width;
        size_t len; /* the precision while parsing (SIZE_MAX: none); for text, the units to emit */
        bool zero_fill;
        bool left_justify;
        bool hex_prefix;
        bool long_mod;
        bool long_long_mod;
        bool after_dot;
        const char *str;
        const char16_t *wstr;
        bool is_signed;
        bool lower_hex;
        int8_t base;
        char sign_char;
};

static void grow_buf(FormatState *ctx, size_t need) {
        assert_or_halt(INC_SAFE(&need, ctx->n));

        if (need < ctx->n_buf)
                return;

        /* Doubling keeps the number of copies of each unit bounded for long outputs. */
        if (!MUL_SAFE(&ctx->n_buf, need, 2))
                ctx->n_buf = need;

        char16_t *new_buf = xnew<char16_t>(ctx->n_buf);
        memcpy(new_buf, ctx->out, ctx->n * sizeof(*ctx->out));
        free_pool(ctx->heap_buf);
        ctx->heap_buf = ctx->out = new_buf;
}

/* Room has been made by grow_buf before any of these are called. */
static void push_unit(FormatState *ctx, char16_t c) {
        ctx->out[ctx->n++] = c;
}

static void push_padding(FormatState *ctx, char16_t c, size_t count) {
        for (size_t i = 0; i < count; i++)
                push_unit(ctx, c);
}

static void push_str(FormatState *ctx, ConversionSpec *sp) {
        size_t pad = sp->width > sp->len ? sp->width - sp->len : 0;
        grow_buf(ctx, MAX(sp->width, sp->len));

        if (!sp->left_justify)
                push_padding(ctx, u' ', pad);

        if (sp->wstr)
                for (size_t i = 0; i < sp->len; i++)
                        push_unit(ctx, sp->wstr[i]);
        else {
                assert_or_halt(sp->str || sp->wstr);
                /* Each byte becomes the unit of the same value: no UTF-8 decoding. */
                for (size_t i = 0; i < sp->len; i++)
                        push_unit(ctx, (uint8_t) sp->str[i]);
        }

        if (sp->left_justify)
                push_padding(ctx, u' ', pad);

        assert_or_halt(ctx->n < ctx->n_buf);
}

static void push_num(FormatState *ctx, ConversionSpec *sp, uint64_t u) {
        const char *digit_set = sp->lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
        char16_t digits[64]; /* least significant first */
        size_t n_digits = 0;

        assert_or_halt(IN_SET(sp->base, 10, 16));

        /* Zero with precision 0 is no output at all, not even the field width. */
        if (u == 0 && sp->len == 0)
                return;

        if (sp->is_signed && (int64_t) u < 0) {
                sp->sign_char = '-';
                /* The magnitude in unsigned arithmetic, so INT64_MIN prints correctly too. */
                u = UINT64_C(0) - u;
        }

        do {
                digits[n_digits++] = digit_set[u % (uint64_t) sp->base];
                u /= (uint64_t) sp->base;
        } while (u > 0);

        size_t body = MAX(sp->len, n_digits);
        size_t prefix = (sp->sign_char != 0 ? 1 : 0) + (sp->hex_prefix ? 2 : 0);
        size_t number = body + prefix; /* body is at most 2147483647: no overflow */
        grow_buf(ctx, MAX(sp->width, number));

        /* With "0", zeros fill the whole width (also with "-" and with a precision) and no
         * spaces are added. */
        size_t pad = 0, zeros;
        if (sp->zero_fill)
                zeros = MAX(number, sp->width) - prefix - n_digits;
        else {
                pad = sp->width > number ? sp->width - number : 0;
                zeros = body - n_digits;
        }

        if (!sp->left_justify)
                push_padding(ctx, u' ', pad);
        if (sp->sign_char != 0)
                push_unit(ctx, (uint8_t) sp->sign_char);
        if (sp->hex_prefix) {
                push_unit(ctx, u'0');
                push_unit(ctx, sp->lower_hex ? u'x' : u'X');
        }
        push_padding(ctx, u'0', zeros);
        for (size_t i = n_digits; i > 0; i--)
                push_unit(ctx, digits[i - 1]);
        if (sp->left_justify)
                push_padding(ctx, u' ', pad);

        assert_or_halt(ctx->n < ctx->n_buf);
}

/* Widths and precisions are ints in C; larger ones are format errors. */
static bool parse_decimal(FormatState *ctx, size_t *ret) {
        uint64_t v = 0;

        for (; *ctx->format >= '0' && *ctx->format <= '9'; ctx->format++)
                if (!MUL_ASSIGN_SAFE(&v, 10) || !INC_SAFE(&v, *ctx->format - '0'))
                        return false;
        if (v > INT32_MAX)
                return false;
        *ret = (size_t) v;
        return true;
}

/* "0x" and the lower-case hexadecimal digits without leading zeros: "%p" and the "%m" of a
 * status that has no text. */
static void push_hex_address(FormatState *ctx, ConversionSpec *sp, uint64_t value) {
        sp->hex_prefix = true;
        sp->lower_hex = true;
        sp->base = 16;
        sp->len = 0;
        push_num(ctx, sp, value);
}

static void push_status_text(FormatState *ctx, ConversionSpec *sp) {
        const char *text = NULL;

        if (ctx->status < 8)
                text = status_texts[ctx->status];
        else if (ctx->status - EFI_ERROR_MASK < 36)
                text = status_texts[8 + (ctx->status - EFI_ERROR_MASK)];

        if (text) {
                sp->str = text;
                sp->len = strlen8(text);
                push_str(ctx, sp);
                return;
        }

        /* A status without a text prints as "%p" would print it. */
        push_hex_address(ctx, sp, ctx->status);
}

static void handle_format_specifier(FormatState *ctx, ConversionSpec *sp) {
        char16_t wc;
        uint64_t u;
        const void *p;

        for (;;) {
                char c = *ctx->format;

                switch (c) {
                case '-':
                        sp->left_justify = true;
                        break;
                case '+':
                case ' ':
                        sp->sign_char = c;
                        break;
                case '#':
                        sp->hex_prefix = true;
                        break;
                case '.':
                        sp->after_dot = true;
                        break;
                case '0':
                        if (!sp->after_dot) {
                                sp->zero_fill = true;
                                break;
                        }
                        [[fallthrough]];
                case '1' ... '9':
                        if (!parse_decimal(ctx, sp->after_dot ? &sp->len : &sp->width))
                                assert_not_reached();
                        continue; /* the cursor already stands after the number */
                case '*': {
                        int i = va_arg(ctx->args, int);
                        if (sp->after_dot) {
                                if (i >= 0)
                                        sp->len = (size_t) i;
                        } else {
                                if (i < 0)
                                        sp->left_justify = true;
                                sp->width = i < 0 ? (size_t) -(int64_t) i : (size_t) i;
                        }
                        break;
                }
                case 'h':
                        break;
                case 'l':
                        if (ctx->format[1] == 'l') {
                                ctx->format++;
                                sp->long_long_mod = true;
                        } else
                                sp->long_mod = true;
                        break;
                case 'j':
                case 't':
                case 'z':
                        sp->long_mod = true;
                        sp->long_long_mod = false;
                        break;

                case 'd':
                case 'i':
                case 'u':
                case 'x':
                case 'X':
                        ctx->format++;
                        sp->is_signed = IN_SET(c, 'd', 'i');
                        sp->base = IN_SET(c, 'x', 'X') ? 16 : 10;
                        sp->lower_hex = c == 'x';
                        if (sp->len == SIZE_MAX)
                                sp->len = 1;
                        if (sp->long_mod || sp->long_long_mod)
                                u = sp->is_signed ? (uint64_t) va_arg(ctx->args, int64_t) : va_arg(ctx->args, uint64_t);
                        else
                                u = sp->is_signed ? (uint64_t) (int64_t) va_arg(ctx->args, int) :
                                                    va_arg(ctx->args, unsigned);
                        push_num(ctx, sp, u);
                        return;
                case 'c':
                        ctx->format++;
                        wc = (char16_t) va_arg(ctx->args, int);
                        sp->wstr = &wc;
                        sp->len = 1;
                        push_str(ctx, sp);
                        return;
                case 's':
                        ctx->format++;
                        /* The precision bounds the read: the text need not be terminated within it. */
                        if (sp->long_mod) {
                                sp->wstr = va_arg(ctx->args, const char16_t *);
                                if (sp->wstr)
                                        sp->len = strnlen16(sp->wstr, sp->len);
                        } else
                                sp->str = va_arg(ctx->args, const char *);
                        if (!sp->wstr) {
                                if (!sp->str)
                                        sp->str = "(null)";
                                sp->len = strnlen8(sp->str, sp->len);
                        }
                        push_str(ctx, sp);
                        return;
                case 'p':
                        ctx->format++;
                        p = va_arg(ctx->args, const void *);
                        if (!p) {
                                sp->str = "(null)";
                                sp->len = strlen8(sp->str);
                                push_str(ctx, sp);
                                return;
                        }
                        push_hex_address(ctx, sp, (uintptr_t) p);
                        return;
                case 'm':
                        ctx->format++;
                        push_status_text(ctx, sp);
                        return;
                case '%':
                        ctx->format++;
                        sp->str = "%";
                        sp->len = 1;
                        push_str(ctx, sp);
                        return;

                default:
                        /* Unknown conversions, and a format ending inside a specifier. */
                        assert_not_reached();
                }

                ctx->format++;
        }
}

static char16_t *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool ret) {
        assert_or_halt(format);

        FormatState ctx = {};
        ctx.out = ctx.inline_buf;
        ctx.n_buf = ELEMENTSOF(ctx.inline_buf);
        ctx.status = status;
        ctx.format = format;
        va_copy(ctx.args, ap);

        while (*ctx.format != '\0') {
                ConversionSpec sp = {};
                sp.len = SIZE_MAX;

                switch (*ctx.format) {
                case '\n':
                        /* The console needs CR LF to start the next line at the left margin. */
                        sp.str = "\r\n";
                        sp.len = 2;
                        push_str(&ctx, &sp);
                        ctx.format++;
                        break;
                case '%':
                        ctx.format++;
                        handle_format_specifier(&ctx, &sp);
                        break;
                default:
                        sp.str = ctx.format;
                        while (!IN_SET(*ctx.format, '\0', '\n', '%'))
                                ctx.format++;
                        sp.len = ctx.format - sp.str;
                        push_str(&ctx, &sp);
                }
        }

        va_end(ctx.args);

        assert_or_halt(ctx.n < ctx.n_buf);
        ctx.out[ctx.n++] = u'\0';

        if (!ret) {
                ST->ConOut->OutputString(ST->ConOut, ctx.out);
                free_pool(ctx.heap_buf);
                return NULL;
        }

        if (ctx.heap_buf)
                return ctx.heap_buf;

        char16_t *s = xnew<char16_t>(ctx.n);
        memcpy(s, ctx.out, ctx.n * sizeof(*s));
        return s;
}

void printf_status(EFI_STATUS status, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        printf_internal(status, format, ap, false);
        va_end(ap);
}

void vprintf_status(EFI_STATUS status, const char *format, va_list ap) {
        printf_internal(status, format, ap, false);
}

char16_t *xasprintf_status(EFI_STATUS status, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        char16_t *s = printf_internal(status, format, ap, true);
        va_end(ap);
        return s;
}

char16_t *xvasprintf_status(EFI_STATUS status, const char *format, va_list ap) {
        return printf_internal(status, format, ap, true);
}

EFI_STATUS log_internal(EFI_STATUS status, uint8_t attribute, const char *format, ...) {
        assert_or_halt(format);

        int32_t attr = ST->ConOut->Mode->Attribute;

        /* Every line starts at the left margin, without an empty line before it. */
        if (ST->ConOut->Mode->CursorColumn > 0)
                ST->ConOut->OutputString(ST->ConOut, u"\r\n");
        ST->ConOut->SetAttribute(ST->ConOut, attribute);

        va_list ap;
        va_start(ap, format);
        vprintf_status(status, format, ap);
        va_end(ap);

        ST->ConOut->OutputString(ST->ConOut, u"\r\n");
        ST->ConOut->SetAttribute(ST->ConOut, attr);

        log_count++;
        return status;
}

void efi_assert(const char *expr, const char *file, uint32_t line, const char *function) {
        /* An assertion failing while the first one is reported must not recurse into the
         * formatter that may be what failed. */
        if (assertion_in_progress)
                halt_with_message(u"trelvex-boot: Nested assertion failure, halting.");
        assertion_in_progress = true;

        log_error_status(EFI_INVALID_PARAMETER, "trelvex-boot: Assertion '%s' failed at %s:%u@%s, halting.", expr, file,
                         line, function);
        halt_forever();
}

void halt_forever(void) {
        for (;;)
                BS->Stall(60 * 1000 * 1000);
}

/* Uses nothing but the console and the stall, so that it works whatever else has failed. */
void halt_with_message(const char16_t *message) {
        if (ST->ConOut->Mode->CursorColumn > 0)
                ST->ConOut->OutputString(ST->ConOut, u"\r\n");
        ST->ConOut->SetAttribute(ST->ConOut, EFI_LIGHTRED);
        ST->ConOut->OutputString(ST->ConOut, message);
        halt_forever();
}

extern "C" void stack_check_failed(void) {
        halt_with_message(u"trelvex-boot: Stack check failed, halting.");
}

extern "C" void stack_check_failed_local(void) {
        stack_check_failed();
}

void fatal_error_halt(void) {
        halt_with_message(u"trelvex-boot: Unknown error, halting.");
}

void log_reading_pause(void) {
        if (log_count == 0)
                return;

        /* 2.5 seconds per logged line, at most 10 seconds. */
        BS->Stall((UINTN) MIN(log_count, 4U) * 2500 * 1000);
        log_count = 0;
}

#ifdef TRELVEX_TARGET
/* Provided by the linker: the first byte of the image, where the firmware loaded it. */
extern "C" const char __ImageBase[];
static uintptr_t image_load_address(void) {
        return (uintptr_t) __ImageBase;
}
#else
/* The host has no image base of its own; an address inside the module serves the same way. */
static uintptr_t image_load_address(void) {
        return (uintptr_t) &stack_guard_initialize;
}
#endif

/* Runs without the guard check: the guard changes while this frame is live. */
_no_stack_protector_ void stack_guard_initialize(void) {
        EFI_RNG_PROTOCOL *rng = NULL;
        uint64_t seed = stack_guard;

        if (BS->LocateProtocol(&RngProtocolGuid, NULL, (void **) &rng) == EFI_SUCCESS &&
            rng->GetRNG(rng, NULL, sizeof(stack_guard), (uint8_t *) &stack_guard) == EFI_SUCCESS)
                return;

        /* A failed read may have left anything in the guard, perhaps a constant; fall back to the
         * build-time value mixed with the load address, as without an RNG. */
        stack_guard = seed ^ image_load_address();
}
