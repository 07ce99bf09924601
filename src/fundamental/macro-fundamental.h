/* Small helpers that need no firmware: assertions, checked arithmetic, set membership, array
 * sizes. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ELEMENTSOF(x) (sizeof(x) / sizeof((x)[0]))
#define _unused_ __attribute__((unused))
#define _noreturn_ __attribute__((noreturn))
#define _printf_(a, b) __attribute__((format(printf, a, b)))
#define _used_ __attribute__((used))
#define _no_stack_protector_ __attribute__((no_stack_protector))

/* Prints the assertion line and halts; the firmware side of the system provides it, so that code
 * without firmware can check its arguments too. */
_noreturn_ void efi_assert(const char *expr, const char *file, uint32_t line, const char *function);

/* Every argument and consistency check; always active. The expression's own source text is what
 * the assertion line names. */
#define assert_or_halt(expr) \
        ((expr) ? (void) 0 : efi_assert(#expr, __FILE__, __LINE__, __func__))
#define assert_not_reached() efi_assert("Code should not be reached", __FILE__, __LINE__, __func__)

/* Checked arithmetic for every size computed from outside input. Each returns true when the
 * result fits; on overflow the destination is left unchanged. */
template <typename T, typename A, typename B>
static inline bool add_safe(T *ret, A a, B b) {
        T r;
        if (__builtin_add_overflow(a, b, &r))
                return false;
        *ret = r;
        return true;
}

template <typename T, typename A, typename B>
static inline bool mul_safe(T *ret, A a, B b) {
        T r;
        if (__builtin_mul_overflow(a, b, &r))
                return false;
        *ret = r;
        return true;
}

template <typename T, typename A, typename B>
static inline bool sub_safe(T *ret, A a, B b) {
        T r;
        if (__builtin_sub_overflow(a, b, &r))
                return false;
        *ret = r;
        return true;
}

#define ADD_SAFE(ret, a, b) add_safe(ret, a, b)
#define MUL_SAFE(ret, a, b) mul_safe(ret, a, b)
#define SUB_SAFE(ret, a, b) sub_safe(ret, a, b)
#define INC_SAFE(a, b) add_safe(a, *(a), b)
#define MUL_ASSIGN_SAFE(a, b) mul_safe(a, *(a), b)

/* Rounds up to a multiple of a power of two; false when the result does not fit. */
template <typename T>
static inline bool align_up_safe(T *ret, T v, T alignment) {
        T r;
        if (__builtin_add_overflow(v, alignment - 1, &r))
                return false;
        *ret = r & ~(alignment - 1);
        return true;
}

template <typename T, typename... Ts>
static constexpr bool in_set_impl(T x, Ts... set) {
        return ((x == (T) set) || ...);
}
#define IN_SET(x, ...) in_set_impl(x, __VA_ARGS__)

template <typename T>
static constexpr T max_of(T a, T b) {
        return a > b ? a : b;
}
template <typename T>
static constexpr T min_of(T a, T b) {
        return a < b ? a : b;
}
#define MAX(a, b) max_of(a, b)
#define MIN(a, b) min_of(a, b)
