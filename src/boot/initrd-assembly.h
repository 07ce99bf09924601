/* The initrd the kernel receives: the image's own initrd and microcode, the archives packed from
 * sidecar files and embedded metadata, and the initrd and microcode addons, queued in a fixed
 * order and joined into one buffer. */
#pragma once

#include "addons.h"
#include "efi.h"
#include "measure.h"
#include "pe.h"
#include "util.h"

enum InitrdSlot : uint32_t {
        INITRD_SLOT_UCODE,
        INITRD_SLOT_BASE,
        INITRD_SLOT_CREDENTIAL,
        INITRD_SLOT_GLOBAL_CREDENTIAL,
        INITRD_SLOT_SYSEXT,
        INITRD_SLOT_CONFEXT,
        INITRD_SLOT_PCRSIG,
        INITRD_SLOT_PCRPKEY,
        INITRD_SLOT_OSREL,
        INITRD_SLOT_PROFILE,
        _INITRD_SLOT_MAX,
};

/* The spans handed to the kernel, in order. The queue owns its array, not the spans' buffers. */
struct InitrdQueue {
        iovec *items;
        size_t n;
};
/* Appends a non-empty span; an empty one is left out. */
void initrd_queue_append(InitrdQueue *queue, const iovec *span);

/* Slots 2 to 5: credentials, global credentials, system and configuration extensions. The
 * credential archives fold into the parameters flag when packing succeeded; the system-extension
 * and configuration-extension flags become the archive's measured state, or -1 when packing
 * failed. */
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec initrds[], MeasuredFlags *measured);
/* Slots 6 to 9: one-file archives of .pcrsig, .pcrpkey, .osrel and .profile. */
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                               iovec initrds[]);
/* Slots 0 and 1: .ucode and .initrd, in place in the image. */
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                             iovec initrds[]);

/* Measure each addon's section into PCR 12 and queue it: microcode last-loaded first, initrds
 * first-loaded first. EFI_SUCCESS, or the first failed measurement's status (logged), which stops
 * the loop: the addons after it are neither measured nor queued. */
EFI_STATUS measure_and_append_ucode_addons(const NamedAddon *ucode_addons, size_t n_ucode_addons, InitrdQueue *queue,
                                           int *parameters_measured);
EFI_STATUS measure_and_append_initrd_addons(const NamedAddon *initrd_addons, size_t n_initrd_addons,
                                            InitrdQueue *queue, int *parameters_measured);

/* Joins the spans into new pages of loader data, each padded with zeros to a multiple of 4 bytes.
 * EFI_SUCCESS; EFI_OUT_OF_RESOURCES, with nothing allocated, when the total does not fit the
 * address space or the firmware cannot give the pages. */
EFI_STATUS combine_initrds(const iovec initrds[], size_t n_initrds, Pages *ret_pages, iovec *ret_initrd);
/* Frees the archives of slots 2 to 9 and empties the slots. */
void free_generated_initrds(iovec initrds[]);
