/* Load options and shell arguments: UTF-16 of any length (odd byte counts too) as a boot manager
 * or the shell hands it over, the profile selector at their front, and the tidying of the text
 * that becomes the kernel's command line. Each answer is compared with a model written here.
 *
 * Input: one byte of switches, then the options' bytes. */
#include "cmdline.h"
#include "fake-shell.h"
#include "fuzz-world.h"

static bool control(char16_t c) {
        return c <= 0x20 || c == 0x7F;
}

static std::u16string model_tidy(const std::u16string &s) {
        size_t b = 0;
        while (b < s.size() && control(s[b]))
                b++;
        size_t e = s.size();
        while (e > b && control(s[e - 1]))
                e--;
        std::u16string r;
        for (size_t i = b; i < e; i++)
                r += control(s[i]) ? u' ' : s[i];
        return r;
}

/* "@" and decimal digits fitting in 32 bits, then the end or (with a tail allowed) anything; the
 * length of the selector, or nothing. */
static std::optional<std::pair<uint32_t, size_t>> model_selector(const std::u16string &s) {
        if (s.size() < 2 || s[0] != u'@' || s[1] < u'0' || s[1] > u'9')
                return std::nullopt;
        uint64_t v = 0;
        size_t i = 1;
        for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; i++) {
                if (v > (UINT64_MAX - (s[i] - u'0')) / 10)
                        return std::nullopt;
                v = v * 10 + (s[i] - u'0');
        }
        if (v > UINT32_MAX)
                return std::nullopt;
        return std::make_pair((uint32_t) v, i);
}

static std::u16string units_of(const uint8_t *p, size_t bytes) {
        std::u16string r;
        for (size_t i = 0; i + 1 < bytes; i += 2)
                r += (char16_t) fuzz_le(p + i, 2);
        return r;
}

static std::u16string upto_nul(const std::u16string &s) {
        return s.substr(0, s.find(u'\0'));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;
        fake::Firmware &fw = world.fw;
        if (size == 0)
                return 0;
        uint8_t sw = data[0];
        ExactBytes options(data + 1, size - 1);
        std::u16string units = units_of(options.data(), options.size);

        /* The pieces on their own. */
        {
                std::u16string text = upto_nul(units);
                char16_t *t = xstrdup16(text.c_str());
                FUZZ_CHECK(tidy_command_line(t) == t);
                FUZZ_CHECK(std::u16string(t) == model_tidy(text));
                free_pool(t);

                uint32_t profile = 7;
                std::optional<std::pair<uint32_t, size_t>> sel = model_selector(text);
                bool whole = sel && sel->second == text.size();
                FUZZ_CHECK(parse_profile_from_argument(text.c_str(), &profile) == whole);
                FUZZ_CHECK(profile == (whole ? sel->first : 7u));

                char16_t *c = xstrdup16(text.c_str());
                char16_t *orig = c;
                profile = 7;
                bool at_front = sel && (sel->second == text.size() || text[sel->second] == u' ');
                FUZZ_CHECK(parse_profile_from_cmdline(&c, &profile) == at_front);
                if (at_front) {
                        FUZZ_CHECK(profile == sel->first);
                        size_t rest = std::min(text.size(), sel->second + 1);
                        FUZZ_CHECK(std::u16string(c) == text.substr(rest));
                } else {
                        FUZZ_CHECK(c == orig && profile == 7);
                        FUZZ_CHECK(std::u16string(c) == text);
                }
                free_pool(c);
        }

        /* As the road receives them: from a boot manager, or from the shell. */
        static fake::ShellParameters shell;
        std::u16string want_cmdline;
        bool want_set = false;
        uint32_t want_profile = 0;
        if (sw & 1) {
                /* Arguments at NUL units; Argv[0] is the image's name and never joins. */
                std::vector<std::u16string> args = { u"uki.efi" };
                std::u16string a;
                for (char16_t u : units) {
                        if (u == 0) {
                                args.push_back(a);
                                a.clear();
                        } else
                                a += u;
                }
                if (!units.empty())
                        args.push_back(a);
                shell.install(fw, args);
                size_t first = 1;
                if (args.size() > 1) {
                        std::optional<std::pair<uint32_t, size_t>> sel = model_selector(args[1]);
                        if (sel && sel->second == args[1].size()) {
                                want_profile = sel->first;
                                first = 2;
                        }
                }
                for (size_t i = first; i < args.size(); i++) {
                        want_cmdline += (i > first ? u" " : u"") + args[i];
                        want_set = true;
                }
        } else {
                /* Any byte count, a size beyond the buffer's none; a size without a buffer is none. */
                bool no_buffer = (sw & 2) && options.size > 0;
                fw.loaded_image.LoadOptions = no_buffer || options.size == 0 ? nullptr : options.data();
                fw.loaded_image.LoadOptionsSize = (uint32_t) options.size;
                if (!no_buffer && units.size() > 0 && units[0] > 0x1F) {
                        std::u16string text = upto_nul(units);
                        std::optional<std::pair<uint32_t, size_t>> sel = model_selector(text);
                        if (sel && (sel->second == text.size() || text[sel->second] == u' ')) {
                                want_profile = sel->first;
                                text = text.substr(std::min(text.size(), sel->second + 1));
                        }
                        want_cmdline = model_tidy(text);
                        want_set = true;
                }
        }

        char16_t *cmdline = nullptr;
        uint32_t profile = 0xdeadbeef;
        process_arguments(fw.image_handle, &fw.loaded_image, &cmdline, &profile);
        FUZZ_CHECK(profile == want_profile);
        FUZZ_CHECK((cmdline != nullptr) == want_set);
        if (cmdline)
                FUZZ_CHECK(std::u16string(cmdline) == want_cmdline);
        free_pool(cmdline);
        shell.uninstall(fw);
        return 0;
}
