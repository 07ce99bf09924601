/* The entry point of the image. */
#pragma once

#include "efi.h"

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
