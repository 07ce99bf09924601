/* The loader interface: volatile variables under LoaderVendorGuid that tell the booted system
 * where the image came from, which firmware ran it, which stub and profile booted it, and into
 * which PCRs the measurements went. "Loader…" variables are written only when absent, so that a
 * boot manager that ran before keeps its values; "Stub…" variables are the stub's own and always
 * written. No write's failure is reported: a variable that cannot be written stays unwritten. */
#pragma once

#include "efi.h"
#include "measure.h"

/* The stub's name and version: what "StubInfo" holds and the image's marker section names. */
#define STUB_INFO_TEXT "trelvex-stub " TRELVEX_VERSION

/* "LoaderDevicePartUUID", "LoaderImageIdentifier", "LoaderFirmwareInfo", "LoaderFirmwareType",
 * each when it cannot be read yet. */
void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
/* "StubInfo", "StubFeatures", "StubProfile", and "StubDevicePartUUID" and "StubImageIdentifier"
 * when the image has a device with a partition GUID and a file path with a text form. */
void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile);
/* The PCR variables from the road's tri-state measured flags: each written only at 1, when every
 * measurement that belongs to its PCR happened. */
void export_pcr_variables(const MeasuredFlags *measured);
