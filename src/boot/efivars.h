/* Firmware variables: typed readers and writers over the runtime services' GetVariable and
 * SetVariable. Every call goes to the firmware; nothing is cached.
 *
 * A variable is addressed by its vendor GUID and UTF-16 name, neither of which may be NULL. Every
 * write uses the caller's flags ORed with boot-service and runtime access. Readers never ask for
 * the attributes, always read the whole variable, hand out pool memory that the caller frees, and
 * leave their out-parameters untouched when they fail; a NULL out-parameter turns a read into a
 * check of existence and shape. */
#pragma once

#include "efi.h"

EFI_STATUS efivar_set_raw(const EFI_GUID *vendor, const char16_t *name, const void *buf, size_t size, uint32_t flags);
/* A NULL value writes no bytes, which deletes the variable. */
EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const char16_t *name, const char16_t *value, uint32_t flags);
/* Decimal text with its NUL. */
EFI_STATUS efivar_set_uint64_str16(const EFI_GUID *vendor, const char16_t *name, uint64_t value, uint32_t flags);
/* Little-endian numbers of exactly 4 and 8 bytes. */
EFI_STATUS efivar_set_uint32_le(const EFI_GUID *vendor, const char16_t *name, uint32_t value, uint32_t flags);
EFI_STATUS efivar_set_uint64_le(const EFI_GUID *vendor, const char16_t *name, uint64_t value, uint32_t flags);
/* Deletes the variable if it exists; an absent one gives EFI_NOT_FOUND and no write. */
EFI_STATUS efivar_unset(const EFI_GUID *vendor, const char16_t *name, uint32_t flags);

/* Reads the whole variable into a new buffer. With both out-parameters NULL it is the existence
 * test. A variable that exists without bytes reads as EFI_SUCCESS with no buffer (NULL) and a
 * size of 0. */
EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const char16_t *name, void **ret_data, size_t *ret_size);

/* The typed readers. A variable without bytes reads as absent (EFI_NOT_FOUND). */
/* A UTF-16 string, NUL-terminated even when the variable holds no NUL; odd sizes are refused. */
EFI_STATUS efivar_get_str16(const EFI_GUID *vendor, const char16_t *name, char16_t **ret);
/* Decimal text: digits only, fitting in 64 bits. */
EFI_STATUS efivar_get_uint64_str16(const EFI_GUID *vendor, const char16_t *name, uint64_t *ret);
/* Exactly 4 or 8 bytes, little-endian; another size gives EFI_BUFFER_TOO_SMALL. */
EFI_STATUS efivar_get_uint32_le(const EFI_GUID *vendor, const char16_t *name, uint32_t *ret);
EFI_STATUS efivar_get_uint64_le(const EFI_GUID *vendor, const char16_t *name, uint64_t *ret);
/* The first byte, non-zero meaning true. */
EFI_STATUS efivar_get_boolean_u8(const EFI_GUID *vendor, const char16_t *name, bool *ret);

/* Writes a microsecond time stamp as decimal text into a volatile variable; 0 means now. Without
 * a usable clock nothing is written. The write's status is not reported. */
void efivar_set_time_usec(const EFI_GUID *vendor, const char16_t *name, uint64_t usec);

/* The firmware's "OsIndicationsSupported" bits; 0 when absent or malformed. */
uint64_t read_os_indications_supported(void);
