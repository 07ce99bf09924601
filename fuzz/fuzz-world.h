/* What every fuzz target shares: a fresh firmware world per input, and findings that end the run.
 *
 * No target arms the halt escape unless a halt is the documented answer to the input: a halt in
 * the fake's Stall then aborts with the console text, and libFuzzer keeps the input as a crash. */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fake-firmware.h"
#include "efi-string.h"
#include "log.h"
#include "util.h"

/* A broken invariant: say which, keep the input. */
#define FUZZ_CHECK(cond)                                                                          \
        do {                                                                                      \
                if (!(cond)) {                                                                    \
                        std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, \
                                     #cond);                                                      \
                        std::abort();                                                             \
                }                                                                                 \
        } while (0)

/* One world per input. At the end every pool allocation must have been returned, and the fake
 * must not have seen a misuse (it reports those as test failures, which have no test to land in
 * here). */
struct FuzzWorld {
        fake::Firmware fw;

        FuzzWorld() { fw.activate(); }
        ~FuzzWorld() {
                if (fw.memory.outstanding() != 0) {
                        std::fprintf(stderr, "%zu pool/page allocations leaked\n", fw.memory.outstanding());
                        std::abort();
                }
                FUZZ_CHECK(!::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed());
                fw.deactivate();
        }
};
