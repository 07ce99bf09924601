/* Runs the firmware self-test's case vector on the host, in a fake firmware world, and prints
 * the same result lines; the end-to-end test compares them with the firmware's. With --check it
 * also fails on a failed case or an allocation left behind. */
#include <cstdio>
#include <cstring>

#include "fake-firmware.h"
#include "selftest-vector.h"

static void stdout_sink(const char *line) {
        std::fputs(line, stdout);
        std::fputc('\n', stdout);
}

int main(int argc, char **argv) {
        bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
        fake::Firmware fw;
        fw.activate();
        size_t failed = selftest_run_vector(stdout_sink);
        size_t held = fw.memory.outstanding();
        if (held > 0)
                std::fprintf(stderr, "selftest-host: %zu allocations still held\n", held);
        fw.deactivate();
        return check && (failed > 0 || held > 0) ? 1 : 0;
}
