/* SMBIOS access, as far as the virtual-machine test needs it. */
#pragma once

#include "efi.h"

/* Whether the BIOS Information structure has its "describes a virtual machine" bit set; false
 * without a usable table. */
bool smbios_describes_vm(void);
