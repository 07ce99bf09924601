/* The entry point and the boot road: from the firmware's call to the start of the kernel. */
#include "stub.h"

#include "addons.h"
#include "cmdline.h"
#include "console.h"
#include "devicetree-steps.h"
#include "drivers.h"
#include "efi-string.h"
#include "export-vars.h"
#include "initrd-assembly.h"
#include "initrd.h"
#include "linux.h"
#include "log.h"
#include "measure.h"
#include "random-seed.h"
#include "sections.h"
#include "secure-boot.h"
#include "shim.h"
#include "splash.h"
#include "util.h"
#include "vmm.h"

/* The stub's name for tools that read the image file without running it: the text alone, without
 * a NUL, in a section of its own. Nothing reads it at run time; the used attribute (an /INCLUDE for
 * the linker) keeps /opt:ref from dropping it. */
template <size_t N>
struct MarkerText {
        char text[N - 1];
};
template <size_t N>
static constexpr MarkerText<N> marker_text(const char (&s)[N]) {
        MarkerText<N> m = {};
        for (size_t i = 0; i < N - 1; i++)
                m.text[i] = s[i];
        return m;
}
extern "C" _used_ __attribute__((section(".kxmagic"))) const auto stub_marker =
        marker_text("#### LoaderInfo: " STUB_INFO_TEXT " ####");

/* Everything the road holds. What it owns is released by road_free, on every exit. */
struct Road {
        EFI_HANDLE image;
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
        char16_t *cmdline; /* the kernel's load options point into it */
        uint32_t profile;
        PeSectionLocation sections[_UKI_SECTION_MAX + 1];
        char *uname;
        MeasuredFlags measured;
        Addons addons;
        iovec initrds[_INITRD_SLOT_MAX]; /* slots 2 to 9 own their archives */
        InitrdQueue queue;
        Pages joined; /* the joined initrd, when there was more than one piece */
        iovec initrd; /* what the kernel is offered */
        /* One undo record per step that installs something for the kernel, withdrawn last. */
        DevicetreeState devicetree;
};

/* In clean-up order. Each item is released only when it exists, so this serves every exit. */
static void road_free(Road *road) {
        /* When the firmware refused to take the initrd service down, it still points at the joined
         * pages or at the one piece handed over in place (an archive, an addon's copy): the pieces
         * stay, rather than be served from freed memory. */
        bool initrd_served = iovec_is_set(&road->initrd) && initrd_registration_stands();
        if (!initrd_served) {
                if (road->joined.n_pages > 0)
                        BS->FreePages(road->joined.addr, road->joined.n_pages);
                addons_free(&road->addons);
        }
        free_pool(road->queue.items);
        free_pool(road->uname);
        if (!initrd_served)
                free_generated_initrds(road->initrds);
        free_pool(road->cmdline);
        devicetree_cleanup(&road->devicetree);
        *road = {};
}

static EFI_STATUS get_loaded_image(Road *road) {
        EFI_STATUS err = BS->HandleProtocol(road->image, &LoadedImageProtocolGuid, (void **) &road->loaded_image);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");
        return EFI_SUCCESS;
}

/* Microcode addons go first and initrd addons last, around the slots. A failed addon measurement
 * has been logged and only shortens its own list. */
static void queue_initrds(Road *road) {
        (void) measure_and_append_ucode_addons(road->addons.ucode.items, road->addons.ucode.n, &road->queue,
                                               &road->measured.parameters);
        for (size_t i = 0; i < _INITRD_SLOT_MAX; i++)
                initrd_queue_append(&road->queue, &road->initrds[i]);
        (void) measure_and_append_initrd_addons(road->addons.initrd.items, road->addons.initrd.n, &road->queue,
                                                &road->measured.parameters);
}

/* More than one piece is joined into pages, whose copy holds the archives' bytes; a lone piece is
 * handed over in place; none offers no initrd. */
static EFI_STATUS hand_over_initrd(Road *road) {
        if (road->queue.n == 1) {
                road->initrd = road->queue.items[0];
                return EFI_SUCCESS;
        }
        if (road->queue.n == 0)
                return EFI_SUCCESS;

        EFI_STATUS err = combine_initrds(road->queue.items, road->queue.n, &road->joined, &road->initrd);
        if (err != EFI_SUCCESS)
                return err;
        free_generated_initrds(road->initrds);
        return EFI_SUCCESS;
}

static EFI_STATUS start_kernel(Road *road) {
        const PeSectionLocation *linux = &road->sections[UKI_SECTION_LINUX];
        return linux_exec(road->image, road->cmdline,
                          { section_data(road->loaded_image, linux), (size_t) linux->virtual_size }, road->initrd);
}

static EFI_STATUS run(EFI_HANDLE image) {
        EFI_STATUS err;
        Road road = {};
        road.image = image;

        err = get_loaded_image(&road);
        if (err != EFI_SUCCESS)
                return err;

        process_arguments(image, road.loaded_image, &road.cmdline, &road.profile);

        err = find_sections(road.loaded_image, road.profile, road.sections);
        if (err != EFI_SUCCESS)
                goto finish;

        /* Profile 0 is the default, asked for or not, and leaves no event. */
        if (road.profile != 0)
                measure_profile(road.profile, &road.measured.parameters);
        measure_sections(road.loaded_image, road.sections, &road.measured.sections);
        display_splash(road.loaded_image, road.sections);

        refresh_random_seed(road.loaded_image);

        road.uname = pe_section_to_str8(road.loaded_image, &road.sections[UKI_SECTION_UNAME]);

        settle_command_line(road.loaded_image, road.sections, &road.cmdline, &road.measured.parameters);

        load_all_addons(image, road.loaded_image, road.uname, &road.addons);
        if (cmdline_is_set(road.addons.cmdline))
                cmdline_append_and_measure(&road.cmdline, xstrdup16(road.addons.cmdline), &road.measured.parameters);
        cmdline_append_smbios_extra(&road.cmdline, &road.measured.parameters);

        export_common_variables(road.loaded_image);
        export_stub_variables(road.loaded_image, road.profile);

        install_embedded_devicetree(road.loaded_image, road.sections, &road.devicetree);
        install_addon_devicetrees(&road.devicetree, road.addons.devicetree.items, road.addons.devicetree.n,
                                  &road.measured.parameters);

        generate_sidecar_initrds(road.loaded_image, road.initrds, &road.measured);
        generate_embedded_initrds(road.loaded_image, road.sections, road.initrds);
        lookup_embedded_initrds(road.loaded_image, road.sections, road.initrds);
        queue_initrds(&road);
        export_pcr_variables(&road.measured);

        err = hand_over_initrd(&road);
        if (err != EFI_SUCCESS)
                goto finish;

        err = start_kernel(&road);
        /* The kernel could not be started or came back: the console goes back to text. */
        (void) console_control_switch_graphics(false);

finish:
        road_free(&road);
        return err;
}

extern "C" _no_stack_protector_ EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;

        stack_guard_initialize();
        startup_hook("trelvex-stub", false);

        EFI_STATUS err = run(image);

        log_reading_pause();
        return err;
}

/* Facilities the image carries for callers other than the boot road, which never calls them.
 * Referenced from here, an object the stub always links, and kept by the compiler (used) and by
 * the linker (the include directive "used" emits), so that discarding unreferenced code leaves
 * them and everything they call in the image. */
extern "C" __attribute__((used)) const void *const trelvex_auxiliary_facilities[] = {
        (const void *) console_key_read,
        (const void *) console_set_mode,
        (const void *) print_at,
        (const void *) clear_console,
        (const void *) load_drivers,
        (const void *) reconnect_all_drivers,
        (const void *) read_secure_boot_mode,
        (const void *) secure_boot_mode_name,
        (const void *) secure_boot_enroll_at,
        (const void *) vmm_open,
        (const void *) is_firmware_direct_boot,
        (const void *) in_virtual_machine,
        (const void *) set_shim_retain_protocol,
};
