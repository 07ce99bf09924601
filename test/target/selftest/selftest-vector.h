/* The self-test's case vector, shared by the firmware application and the host program that
 * runs the same cases, so that the two outputs can be compared line by line. */
#pragma once

#include "efi-string.h"
#include "log.h"
#include "sort.h"
#include "util.h"

/* Receives one result line: printable ASCII, without its line end. */
typedef void (*SelftestSink)(const char *line);

/* Runs every case and emits, in order:
 *   trelvex-selftest: begin
 *   R <index> <group> ok "<result>"                              (one per case)
 *   R <index> <group> FAIL "<result>" want "<expected>"
 *   trelvex-selftest: end <cases> cases, <failed> failed
 * A result is written with every unit outside printable ASCII, and the backslash and double
 * quote, as \uXXXX; a NULL result is written as NULL without quotes. Returns the failures. */
size_t selftest_run_vector(SelftestSink sink);

/* Emits "<prefix><decimal value>"; needs neither the formatter nor an allocation. */
void selftest_emit_number(SelftestSink sink, const char *prefix, uint64_t value);
