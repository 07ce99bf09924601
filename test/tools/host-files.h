/* Whole host files in and out, for the tools that run the stub's code on the host. Failures are
 * reported on stderr under the tool's name. */
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

static inline bool read_host_file(const char *tool, const char *path, std::vector<uint8_t> *ret) {
        FILE *f = std::fopen(path, "rb");
        if (!f) {
                std::fprintf(stderr, "%s: cannot open %s\n", tool, path);
                return false;
        }
        ret->clear();
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
                ret->insert(ret->end(), chunk, chunk + n);
        bool ok = !std::ferror(f);
        std::fclose(f);
        if (!ok)
                std::fprintf(stderr, "%s: cannot read %s\n", tool, path);
        return ok;
}

static inline bool write_host_file(const char *tool, const char *path, const void *data, size_t size) {
        FILE *f = std::fopen(path, "wb");
        if (!f) {
                std::fprintf(stderr, "%s: cannot create %s\n", tool, path);
                return false;
        }
        bool ok = (size == 0 || std::fwrite(data, 1, size, f) == size);
        ok = std::fclose(f) == 0 && ok;
        if (!ok)
                std::fprintf(stderr, "%s: cannot write %s\n", tool, path);
        return ok;
}
