/* The unified image as the road sees it: the input's image, laid out as loaded, is the world's
 * loaded image, started with load options or shell arguments, with or without Secure Boot and a
 * TPM, and goes through the road's first steps: the arguments and their profile selector, the
 * section lookup with the chosen profile over the base group, the section measurements and the
 * command-line rules.
 *
 * Input: the image, then the options' bytes, then one byte of their length, then one of switches
 * (so that the image keeps the front of the input, where its headers are).
 *
 * The rule checked above all: under Secure Boot no passed command line is accepted (measured or
 * kept) when the image carries a ".cmdline" header anywhere, in the base group or in any profile,
 * as the harness's own scan of the headers finds them. */
#include "cmdline.h"
#include "fake-shell.h"
#include "measure.h"
#include "pe-model.h"
#include "sections.h"

enum : uint8_t {
        SW_SECURE_BOOT = 1 << 0,
        SW_SHELL = 1 << 1,
        SW_TPM = 1 << 2,
        SW_ODD_OPTIONS = 1 << 3, /* the options' size claims one byte fewer than given */
        SW_NO_OPTIONS_BUFFER = 1 << 4,
};

static size_t events_in(const fake::Firmware &fw, uint32_t pcr) {
        size_t n = 0;
        for (const fake::ExtendCall &c : fw.tcg2.extends)
                n += c.index == pcr;
        return n;
}

/* The shell's split: runs of spaces separate arguments; the image's own name comes first. */
static std::vector<std::u16string> shell_words(const std::u16string &text) {
        std::vector<std::u16string> args = { u"\\EFI\\Linux\\uki.efi" };
        std::u16string word;
        for (char16_t c : text) {
                if (c == u' ' || c == 0) {
                        if (!word.empty())
                                args.push_back(word);
                        word.clear();
                } else
                        word += c;
        }
        if (!word.empty())
                args.push_back(word);
        return args;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;
        fake::Firmware &fw = world.fw;
        if (size < 2)
                return 0;
        uint8_t sw = data[size - 1];
        size_t options_len = std::min<size_t>(data[size - 2], size - 2);
        size_t image_len = size - 2 - options_len;
        ExactBytes image(data, image_len);
        ExactBytes options(data + image_len, options_len);

        static uint8_t empty_image;
        fw.loaded_image.ImageBase = image_len > 0 ? image.data() : &empty_image;
        fw.loaded_image.ImageSize = image_len;

        if (sw & SW_SECURE_BOOT)
                fw.variables.set_secure_boot(std::vector<uint8_t>{ 1 });
        if (sw & SW_TPM)
                fw.tcg2.set_present(true);

        static fake::ShellParameters shell;
        if (sw & SW_SHELL) {
                std::u16string text;
                for (size_t i = 0; i + 1 < options_len; i += 2)
                        text += (char16_t) fuzz_le(options.data() + i, 2);
                shell.install(fw, shell_words(text));
        } else {
                fw.loaded_image.LoadOptions = (sw & SW_NO_OPTIONS_BUFFER) || options_len == 0 ? nullptr : options.data();
                fw.loaded_image.LoadOptionsSize = (uint32_t) (options_len - ((sw & SW_ODD_OPTIONS) && options_len > 0));
        }

        char16_t *cmdline = nullptr;
        uint32_t profile = 0xdeadbeef;
        process_arguments(fw.image_handle, &fw.loaded_image, &cmdline, &profile);
        FUZZ_CHECK(profile != 0xdeadbeef);

        PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
        EFI_STATUS err = find_sections(&fw.loaded_image, profile, sections);

        /* The harness's own view of the image and of what the lookup must give. */
        const uint8_t *base = (const uint8_t *) fw.loaded_image.ImageBase;
        std::optional<model::Image> img = model::read_headers(base, image_len, /* kernel= */ false);
        bool valid = img && img->table_fits;
        EFI_STATUS want = EFI_SUCCESS;
        PeSectionLocation expect[_UKI_SECTION_MAX + 1] = {};
        if (!valid)
                want = EFI_LOAD_ERROR;
        else {
                auto fill = [&](size_t begin, size_t end) {
                        for (size_t i = 0; i < _UKI_SECTION_MAX; i++) {
                                std::optional<model::Header> h =
                                        model::lookup(img->table, begin, end, uki_section_names[i], image_len);
                                if (h)
                                        expect[i] = { h->virtual_size, h->virtual_address,
                                                      std::min(h->raw_size, h->virtual_size), h->raw_offset };
                        }
                };
                auto base_run = model::profile_run(img->table, UINT32_MAX);
                fill(base_run->first, base_run->second);
                auto run = model::profile_run(img->table, profile);
                if (run)
                        fill(run->first, run->second);
                else if (profile != 0)
                        want = EFI_NOT_FOUND;
                if (want == EFI_SUCCESS && expect[UKI_SECTION_LINUX].virtual_size == 0)
                        want = EFI_NOT_FOUND;
        }
        if (err != want) {
                std::fprintf(stderr, "find_sections: 0x%llx, the model 0x%llx (profile %u)\n",
                             (unsigned long long) err, (unsigned long long) want, profile);
                std::abort();
        }

        if (err == EFI_SUCCESS) {
                FUZZ_CHECK(std::memcmp(sections, expect, sizeof(sections)) == 0);

                int sections_measured = -1, parameters_measured = -1;
                if (profile != 0)
                        measure_profile(profile, &parameters_measured);
                size_t before = fw.tcg2.extends.size();
                measure_sections(&fw.loaded_image, sections, &sections_measured);
                size_t present = 0;
                for (size_t i = 0; i < _UKI_SECTION_MAX; i++)
                        present += i != UKI_SECTION_PCRSIG && sections[i].virtual_size != 0;
                if (sw & SW_TPM) {
                        FUZZ_CHECK(fw.tcg2.extends.size() - before == 2 * present);
                        FUZZ_CHECK(sections_measured == (present > 0 ? 1 : -1));
                } else
                        FUZZ_CHECK(sections_measured <= 0);

                std::u16string passed = cmdline ? std::u16string(cmdline) : u"";
                bool passed_set = cmdline_is_set(cmdline);
                size_t pcr12_before = events_in(fw, TPM_PCR_KERNEL_PARAMETERS);
                settle_command_line(&fw.loaded_image, sections, &cmdline, &parameters_measured);
                size_t pcr12_events = events_in(fw, TPM_PCR_KERNEL_PARAMETERS) - pcr12_before;

                bool refuse = (sw & SW_SECURE_BOOT) && model::has_name(img->table, ".cmdline");
                if (passed_set && refuse) {
                        /* Refused: nothing measured, and only the image's own text, as the
                         * built-in path gives it, may stand. */
                        FUZZ_CHECK(pcr12_events == 0);
                        if (sections[UKI_SECTION_CMDLINE].virtual_size == 0)
                                FUZZ_CHECK(cmdline == nullptr);
                        else {
                                char16_t *own = tidy_command_line(
                                        pe_section_to_str16(&fw.loaded_image, &sections[UKI_SECTION_CMDLINE]));
                                FUZZ_CHECK((own == nullptr) == (cmdline == nullptr));
                                if (own)
                                        FUZZ_CHECK(std::u16string(own) == cmdline);
                                free_pool(own);
                        }
                } else if (passed_set) {
                        FUZZ_CHECK(cmdline && passed == cmdline);
                        FUZZ_CHECK(pcr12_events == ((sw & SW_TPM) ? 1u : 0u));
                } else {
                        FUZZ_CHECK(pcr12_events == 0);
                        if (sections[UKI_SECTION_CMDLINE].virtual_size == 0)
                                FUZZ_CHECK(cmdline == nullptr);
                }
                /* Whatever stands is tidy, unless it is the shell's arguments, which are kept
                 * as the shell split them: no control character at either end. */
                bool builtin = !passed_set || refuse;
                if (cmdline && cmdline[0] && (builtin || !(sw & SW_SHELL))) {
                        size_t n = strlen16(cmdline);
                        FUZZ_CHECK(cmdline[0] > 0x20 && cmdline[0] != 0x7F);
                        FUZZ_CHECK(cmdline[n - 1] > 0x20 && cmdline[n - 1] != 0x7F);
                }
        }
        free_pool(cmdline);

        shell.uninstall(fw);
        if (sw & SW_TPM)
                fw.tcg2.set_present(false);
        return 0;
}
