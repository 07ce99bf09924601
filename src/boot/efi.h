/* UEFI type, status, GUID and protocol definitions, written from the UEFI and PI standards.
 * One place for every firmware layout the system touches; each protocol is defined once. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

/* The target is LLP64 (long is 32 bits), the host LP64: nothing here uses long. */
#if defined(__aarch64__) || defined(__x86_64__)
static_assert(sizeof(void *) == 8, "64-bit targets only");
#endif

#define EFIAPI

/* A one-byte integer rather than C++ bool: firmware writes results through BOOLEAN pointers, and
   reading a byte other than 0 or 1 through a bool would be undefined behaviour. Test it for
   nonzero instead of comparing it with 1. */
typedef uint8_t BOOLEAN;
/* Pinned to 64 bits, the pointer width of the targets asserted above. EFI_ERROR relies on this
   type being exactly as wide as EFI_STATUS, so that the error bit lands on the sign bit. */
typedef int64_t INTN;
typedef uint64_t UINTN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef char CHAR8;
/* char16_t is 16 bits on both the target and the host and is the element type of u"" literals.
   wchar_t would not do, as it is 32 bits on an ordinary Linux host. */
typedef char16_t CHAR16;
typedef void VOID;

/* A plain alias of UINTN, so the compiler does not notice a size passed where a status is meant,
   or the reverse. */
typedef UINTN EFI_STATUS;
/* An alias of void *, so an EFI_HANDLE * converts to it silently. Passing &handle to a service
   that takes the handle by value compiles and hands the firmware the address of the variable. */
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINT64 EFI_LBA;
typedef UINTN EFI_TPL;
/* An integer and not a pointer: what AllocatePages stores must be cast before it is dereferenced,
   and a buffer's address must be cast to this type before it goes to HashLogExtendEvent. */
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

/* The first three fields are little-endian numbers and the last eight are bytes in written order,
   so a Data1 of 0x01020304 lies in memory as 04 03 02 01. The fields add up to 4 + 2 + 2 + 8 = 16
   bytes without padding, which lets efi_guid_equal compare raw bytes. */
struct EFI_GUID {
        UINT32 Data1;
        UINT16 Data2;
        UINT16 Data3;
        UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

/* Yields a constant expression that can initialise the constexpr objects further down. Brace
   initialisation rejects a constant that does not fit its field, so a mistyped 0x100 among the
   last eight arguments fails to compile instead of being cut to 0. */
#define EFI_GUID_DEF(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
        EFI_GUID { a, b, c, { d0, d1, d2, d3, d4, d5, d6, d7 } }

/* Status codes */
#define EFI_ERROR_MASK 0x8000000000000000ULL
/* Sets the top bit over a small code, so EFIERR(14) is 0x800000000000000E. The cast widens the
   code to 64 bits before the two are combined. */
#define EFIERR(a) (EFI_ERROR_MASK | (EFI_STATUS) (a))
/* The cast turns the top bit into the sign, so a status is an error exactly when it is negative as
   an INTN. The warnings 1 to 7 stay positive and count as no error here; a caller that cannot
   accept a warning has to compare with EFI_SUCCESS. */
#define EFI_ERROR(s) (((INTN) (s)) < 0)

#define EFI_SUCCESS              ((EFI_STATUS) 0)
#define EFI_WARN_UNKNOWN_GLYPH   ((EFI_STATUS) 1)
#define EFI_WARN_DELETE_FAILURE  ((EFI_STATUS) 2)
#define EFI_WARN_WRITE_FAILURE   ((EFI_STATUS) 3)
/* Not the same as EFI_BUFFER_TOO_SMALL: this is the plain value 4, which EFI_ERROR lets through,
   while the error is 5 with the top bit set. */
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS) 4)
#define EFI_WARN_STALE_DATA      ((EFI_STATUS) 5)
#define EFI_WARN_FILE_SYSTEM     ((EFI_STATUS) 6)
#define EFI_WARN_RESET_REQUIRED  ((EFI_STATUS) 7)

#define EFI_LOAD_ERROR           EFIERR(1)
#define EFI_INVALID_PARAMETER    EFIERR(2)
#define EFI_UNSUPPORTED          EFIERR(3)
#define EFI_BAD_BUFFER_SIZE      EFIERR(4)
/* The usual answer of services that take a size by pointer. They store the size they need there,
   so the caller can allocate that much and call again; if the data can grow in between, the second
   call may need repeating too. */
#define EFI_BUFFER_TOO_SMALL     EFIERR(5)
#define EFI_NOT_READY            EFIERR(6)
#define EFI_DEVICE_ERROR         EFIERR(7)
#define EFI_WRITE_PROTECTED      EFIERR(8)
#define EFI_OUT_OF_RESOURCES     EFIERR(9)
#define EFI_VOLUME_CORRUPTED     EFIERR(10)
#define EFI_VOLUME_FULL          EFIERR(11)
#define EFI_NO_MEDIA             EFIERR(12)
#define EFI_MEDIA_CHANGED        EFIERR(13)
#define EFI_NOT_FOUND            EFIERR(14)
#define EFI_ACCESS_DENIED        EFIERR(15)
#define EFI_NO_RESPONSE          EFIERR(16)
#define EFI_NO_MAPPING           EFIERR(17)
#define EFI_TIMEOUT              EFIERR(18)
#define EFI_NOT_STARTED          EFIERR(19)
#define EFI_ALREADY_STARTED      EFIERR(20)
#define EFI_ABORTED              EFIERR(21)
#define EFI_ICMP_ERROR           EFIERR(22)
#define EFI_TFTP_ERROR           EFIERR(23)
#define EFI_PROTOCOL_ERROR       EFIERR(24)
#define EFI_INCOMPATIBLE_VERSION EFIERR(25)
#define EFI_SECURITY_VIOLATION   EFIERR(26)
#define EFI_CRC_ERROR            EFIERR(27)
#define EFI_END_OF_MEDIA         EFIERR(28)
/* The numbering jumps from 28 to 31. The codes are fixed by the firmware interface, so they are
   written out and must not be renumbered into a run. */
#define EFI_END_OF_FILE          EFIERR(31)
#define EFI_INVALID_LANGUAGE     EFIERR(32)
#define EFI_COMPROMISED_DATA     EFIERR(33)
#define EFI_IP_ADDRESS_CONFLICT  EFIERR(34)
#define EFI_HTTP_ERROR           EFIERR(35)

/* Text attributes */
#define EFI_BLACK        0x00
#define EFI_BLUE         0x01
#define EFI_GREEN        0x02
#define EFI_CYAN         0x03
#define EFI_RED          0x04
#define EFI_MAGENTA      0x05
#define EFI_BROWN        0x06
#define EFI_LIGHTGRAY    0x07
/* The intensity bit, which has the same value as EFI_DARKGRAY because dark grey is bright black.
   Combined with a dark colour it gives the light one: EFI_BLUE 0x01 | 0x08 is EFI_LIGHTBLUE 0x09. */
#define EFI_BRIGHT       0x08
#define EFI_DARKGRAY     0x08
#define EFI_LIGHTBLUE    0x09
#define EFI_LIGHTGREEN   0x0A
#define EFI_LIGHTCYAN    0x0B
#define EFI_LIGHTRED     0x0C
#define EFI_LIGHTMAGENTA 0x0D
#define EFI_YELLOW       0x0E
#define EFI_WHITE        0x0F
/* Foreground in the low four bits, background above it: white on blue is 0x0F | (0x01 << 4) =
   0x1F. The background has to be one of the colours 0x00 to 0x07, since the bright bit would land
   on bit 7, which a text attribute does not use. */
#define EFI_TEXT_ATTR(fg, bg) ((fg) | ((bg) << 4))

/* Memory */
enum EFI_ALLOCATE_TYPE : UINT32 {
        /* The values follow from the position, starting at 0, and are what the firmware receives.
           With AllocateAnyPages the incoming *Memory is ignored; with the next two it is an input,
           the highest acceptable address or the exact one, so it must be set before the call. */
        AllocateAnyPages,
        AllocateMaxAddress,
        AllocateAddress,
        MaxAllocateType,
};

/* The position gives the number the firmware uses, so EfiConventionalMemory is 7, and inserting an
   entry would shift those after it. The fixed UINT32 base keeps the type four bytes wide and lets
   it hold values beyond the named ones, which firmware and operating systems may use. */
enum EFI_MEMORY_TYPE : UINT32 {
        EfiReservedMemoryType,
        EfiLoaderCode,
        EfiLoaderData,
        EfiBootServicesCode,
        EfiBootServicesData,
        EfiRuntimeServicesCode,
        EfiRuntimeServicesData,
        EfiConventionalMemory,
        EfiUnusableMemory,
        EfiACPIReclaimMemory,
        EfiACPIMemoryNVS,
        EfiMemoryMappedIO,
        EfiMemoryMappedIOPortSpace,
        EfiPalCode,
        EfiPersistentMemory,
        EfiUnacceptedMemoryType,
        EfiMaxMemoryType,
};

#define EFI_PAGE_SIZE 4096U
/* Rounds up to whole pages: 4096 gives 1, 4097 gives (4097 + 4095) / 4096 = 2, and 0 gives 0. The
   sum is formed in the type of s, or unsigned int if that is wider, so s must be at least 4095
   below the maximum of that type or the result wraps to a tiny count. */
#define EFI_SIZE_TO_PAGES(s) (((s) + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE)

/* Walk a memory map in steps of the DescriptorSize that GetMemoryMap returns and not of sizeof,
   which is 40 here, because firmware may use longer entries. With 48-byte entries the third starts
   at byte 96, while array indexing would read it at 80. */
struct EFI_MEMORY_DESCRIPTOR {
        /* Kept as a plain UINT32, since a map can hold type numbers outside EFI_MEMORY_TYPE. Four
           bytes of padding follow, putting PhysicalStart at offset 8. */
        UINT32 Type;
        EFI_PHYSICAL_ADDRESS PhysicalStart;
        EFI_VIRTUAL_ADDRESS VirtualStart;
        UINT64 NumberOfPages;
        UINT64 Attribute;
};

/* Time */
struct EFI_TIME {
        UINT16 Year;
        UINT8 Month;
        UINT8 Day;
        UINT8 Hour;
        UINT8 Minute;
        UINT8 Second;
        /* Spells out the gap that would otherwise be implicit: the two-byte year and five single
           bytes end at 7, and Nanosecond needs offset 8. */
        UINT8 Pad1;
        UINT32 Nanosecond;
        /* Signed minutes, between -1440 and 1440, with 2047 meaning that no zone is given. Check
           for 2047 before doing arithmetic with it. */
        INT16 TimeZone;
        UINT8 Daylight;
        UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
        UINT32 Resolution;
        UINT32 Accuracy;
        BOOLEAN SetsToZero;
};

/* Device path header; the node types live with the device-path code. */
struct EFI_DEVICE_PATH_PROTOCOL {
        UINT8 Type;
        UINT8 SubType;
        /* The node's length in bytes, low byte first, header included: a 42-byte node stores 42,
           0. Kept as two bytes so that the struct has alignment 1, as nodes follow each other
           without padding. A walker must refuse a length below 4, which would make it step into
           the same header or stand still. */
        UINT8 Length[2];
};
typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

/* Leads the system, boot services and runtime services tables and the GUID partition table header.
   The CRC32 is computed over HeaderSize bytes with the CRC32 field itself taken as zero, so a
   check has to clear that field, or a copy of it, first. */
struct EFI_TABLE_HEADER {
        UINT64 Signature;
        UINT32 Revision;
        UINT32 HeaderSize;
        UINT32 CRC32;
        UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

/* Simple Text Input */
struct EFI_INPUT_KEY {
        /* Keys without a character, such as the arrows, arrive as a scan code with UnicodeChar 0;
           printable keys arrive the other way round with ScanCode 0. Both fields have to be looked
           at. */
        UINT16 ScanCode;
        CHAR16 UnicodeChar;
};

/* As in the protocols below, the order of the members is the binary interface: a call loads the
   pointer from a fixed offset and passes the protocol itself as This. EFIAPI expands to nothing,
   so on x86-64 the compiler's default calling convention has to be the Microsoft one that UEFI
   uses. */
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
        EFI_STATUS (EFIAPI *Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
        /* Does not wait: without a pending key it returns EFI_NOT_READY. To block, pass WaitForKey
           to WaitForEvent first and then read. */
        EFI_STATUS (EFIAPI *ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
        EFI_EVENT WaitForKey;
};

/* Simple Text Output */
struct SIMPLE_TEXT_OUTPUT_MODE {
        /* A count and not an index, so mode numbers run from 0 to MaxMode - 1. A number in that
           range can still be unsupported, and QueryMode then returns an error for it; a loop over
           the modes should skip it and go on. */
        INT32 MaxMode;
        INT32 Mode;
        INT32 Attribute;
        INT32 CursorColumn;
        INT32 CursorRow;
        BOOLEAN CursorVisible;
};
/* Five 32-bit integers fill bytes 0 to 19, so the cursor flag sits at 20. The fields have fixed
   widths, so the same numbers hold for the LP64 host and the LLP64 target. */
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, Attribute) == 8);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorColumn) == 12);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible) == 20);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
        EFI_STATUS (EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
        EFI_STATUS (EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
        EFI_STATUS (EFIAPI *TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
        EFI_STATUS (EFIAPI *QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
        EFI_STATUS (EFIAPI *SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
        EFI_STATUS (EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
        EFI_STATUS (EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
        EFI_STATUS (EFIAPI *SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
        EFI_STATUS (EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
        SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
/* Each slot takes 8 bytes, so a member's offset is 8 times its index: SetAttribute is the sixth
   member, at 5 * 8 = 40, and Mode the tenth, at 72. A member added, dropped or moved before one of
   these breaks the build instead of making the program call the wrong firmware function. */
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 40);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72);

/* Events */
#define EVT_TIMER                         0x80000000U
#define EVT_RUNTIME                       0x40000000U
#define EVT_NOTIFY_WAIT                   0x00000100U
#define EVT_NOTIFY_SIGNAL                 0x00000200U
/* A complete event type and not a flag to combine: it already contains EVT_NOTIFY_SIGNAL (0x200),
   so a test for that bit matches it as well. The next constant likewise contains both
   EVT_NOTIFY_SIGNAL and EVT_RUNTIME. */
#define EVT_SIGNAL_EXIT_BOOT_SERVICES     0x00000201U
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202U

/* Higher levels interrupt lower ones. RaiseTPL returns the former level, which has to go back
   through RestoreTPL on every path out, or lower-level notifications stay blocked. */
#define TPL_APPLICATION 4
#define TPL_CALLBACK    8
#define TPL_NOTIFY      16
#define TPL_HIGH_LEVEL  31

typedef void (EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, void *Context);

enum EFI_TIMER_DELAY : UINT32 {
        TimerCancel,
        TimerPeriodic,
        TimerRelative,
};

enum EFI_INTERFACE_TYPE : UINT32 {
        EFI_NATIVE_INTERFACE,
};

/* Decides which arguments of LocateHandle and LocateHandleBuffer count: ByProtocol reads Protocol,
   ByRegisterNotify reads SearchKey, and AllHandles ignores both. */
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
        AllHandles,
        ByRegisterNotify,
        ByProtocol,
};

/* Values for the Attributes argument of OpenProtocol. An open by driver or exclusive is recorded
   as a use that keeps conflicting opens out until CloseProtocol is called with the same agent and
   controller; one made with GET_PROTOCOL needs no close. */
#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL  0x00000001U
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL        0x00000002U
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL       0x00000004U
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008U
#define EFI_OPEN_PROTOCOL_BY_DRIVER           0x00000010U
#define EFI_OPEN_PROTOCOL_EXCLUSIVE           0x00000020U

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
        EFI_HANDLE AgentHandle;
        EFI_HANDLE ControllerHandle;
        UINT32 Attributes;
        UINT32 OpenCount;
};

/* One entry of the array at EFI_SYSTEM_TABLE.ConfigurationTable. Lookup is a linear search over
   NumberOfTableEntries with efi_guid_equal; the matching GUID alone says what VendorTable points
   to, such as a devicetree, a random seed or an SMBIOS entry point. */
struct EFI_CONFIGURATION_TABLE {
        EFI_GUID VendorGuid;
        void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

enum EFI_RESET_TYPE : UINT32 {
        EfiResetCold,
        EfiResetWarm,
        EfiResetShutdown,
        EfiResetPlatformSpecific,
};

/* The two capsule services just pass pointers to it, so an incomplete type is enough. Code that
   needs its size or fields has to define it first. */
struct EFI_CAPSULE_HEADER;

/* Boot services */
struct EFI_BOOT_SERVICES {
        /* The 24-byte header comes first, so the slot with index i lies at 24 + 8 * i: RaiseTPL at
           24, AllocatePages at 40. None of these services may be called once ExitBootServices has
           succeeded, and that includes freeing memory and printing to the console. */
        EFI_TABLE_HEADER Hdr;

        EFI_TPL (EFIAPI *RaiseTPL)(EFI_TPL NewTpl);
        void (EFIAPI *RestoreTPL)(EFI_TPL OldTpl);

        /* Counts in 4096-byte pages and not bytes; EFI_SIZE_TO_PAGES converts. FreePages needs the
           page count again, so the owner has to keep it with the address. */
        EFI_STATUS (EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
        EFI_STATUS (EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
        /* MapKey names the exact state of the map, and an allocation or release changes that
           state. Allocating the buffer for the map can itself add entries, so leave room for a few
           more than the first call asked for. */
        EFI_STATUS (EFIAPI *GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);
        /* Pool memory is aligned to 8 bytes and no more is promised. Data that needs a stricter
           alignment, such as a page, has to come from AllocatePages. FreePool takes the pointer
           without a size. */
        EFI_STATUS (EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
        EFI_STATUS (EFIAPI *FreePool)(void *Buffer);

        EFI_STATUS (EFIAPI *CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void *NotifyContext, EFI_EVENT *Event);
        /* TriggerTime is in units of 100 ns, so one second is 10000000. Stall below counts
           microseconds, where a second is 1000000, and SetWatchdogTimer counts whole seconds. */
        EFI_STATUS (EFIAPI *SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
        /* *Index receives the position in the array of the event that ended the wait, which is how
           a caller tells a key press from a timeout. May be called at TPL_APPLICATION only. */
        EFI_STATUS (EFIAPI *WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
        EFI_STATUS (EFIAPI *SignalEvent)(EFI_EVENT Event);
        EFI_STATUS (EFIAPI *CloseEvent)(EFI_EVENT Event);
        EFI_STATUS (EFIAPI *CheckEvent)(EFI_EVENT Event);

        /* *Handle is both input and output: a null handle makes the firmware create one and store
           it there. An uninitialised variable would be taken for an existing handle. */
        EFI_STATUS (EFIAPI *InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, void *Interface);
        EFI_STATUS (EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *OldInterface, void *NewInterface);
        EFI_STATUS (EFIAPI *UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface);
        EFI_STATUS (EFIAPI *HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
        /* Holds a slot open. Without it RegisterProtocolNotify and what follows would move down by
           8 bytes; the assertion that LoadImage is at 200 would catch that. */
        void *Reserved;
        EFI_STATUS (EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event, void **Registration);
        /* BufferSize is in bytes, so the number of handles is BufferSize / sizeof(EFI_HANDLE), and
           the caller supplies the buffer. LocateHandleBuffer below returns a count instead and
           allocates the array from the pool, for the caller to free. */
        EFI_STATUS (EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
        /* On success *DevicePath is moved on to the part of the path that the found handle did not
           cover. Pass a copy of the pointer if the start of the path is needed afterwards, for
           example to free it. */
        EFI_STATUS (EFIAPI *LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH **DevicePath, EFI_HANDLE *Device);
        /* Stores the pointer and does not copy the table, so the memory must stay valid for
           whoever reads it, including a kernel after boot services have ended. A null Table
           removes the entry. */
        EFI_STATUS (EFIAPI *InstallConfigurationTable)(const EFI_GUID *Guid, void *Table);

        /* An error does not always mean that there is no image: with EFI_SECURITY_VIOLATION the
           image is loaded and *ImageHandle is valid, so it still has to go to UnloadImage. Set the
           handle to null beforehand to tell the cases apart. */
        EFI_STATUS (EFIAPI *LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH *DevicePath, void *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle);
        EFI_STATUS (EFIAPI *StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
        EFI_STATUS (EFIAPI *Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);
        EFI_STATUS (EFIAPI *UnloadImage)(EFI_HANDLE ImageHandle);
        /* Fails with EFI_INVALID_PARAMETER if MapKey is no longer current. The caller then has to
           fetch the memory map again and retry with the new key, without calling anything but
           memory services in between, as the firmware may already have shut down part of itself. */
        EFI_STATUS (EFIAPI *ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

        EFI_STATUS (EFIAPI *GetNextMonotonicCount)(UINT64 *Count);
        EFI_STATUS (EFIAPI *Stall)(UINTN Microseconds);
        /* A Timeout of 0 switches the watchdog off. Otherwise the platform is reset when it runs
           out, so long waits for a user need it off or set again. */
        EFI_STATUS (EFIAPI *SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData);

        EFI_STATUS (EFIAPI *ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle, EFI_DEVICE_PATH *RemainingDevicePath, BOOLEAN Recursive);
        EFI_STATUS (EFIAPI *DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle);

        EFI_STATUS (EFIAPI *OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
        EFI_STATUS (EFIAPI *CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
        EFI_STATUS (EFIAPI *OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount);

        EFI_STATUS (EFIAPI *ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);
        EFI_STATUS (EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
        EFI_STATUS (EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
        /* After the handle come pairs of GUID pointer and interface pointer, ended by a null
           pointer. The compiler checks none of them, and the end mark must be pointer-sized: a
           plain 0 is a 32-bit int, whose upper half in the argument slot is not defined. The
           uninstall counterpart takes the handle by value and not its address. */
        EFI_STATUS (EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
        EFI_STATUS (EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);

        EFI_STATUS (EFIAPI *CalculateCrc32)(const void *Data, UINTN DataSize, UINT32 *Crc32);

        void (EFIAPI *CopyMem)(void *Destination, const void *Source, UINTN Length);
        /* The order is buffer, size, value, while memset takes value before size. Both are
           integers, so swapped arguments compile. */
        void (EFIAPI *SetMem)(void *Buffer, UINTN Size, UINT8 Value);
        EFI_STATUS (EFIAPI *CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const void *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
};
/* Anchors spread over the table narrow down where a slot went missing. The final size covers the
   rest: the header plus 44 slots is 24 + 44 * 8 = 376. */
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 200);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 344);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 352);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 360);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

/* Runtime services */
#define EFI_VARIABLE_NON_VOLATILE                          0x00000001U
/* EFI_VARIABLE_RUNTIME_ACCESS has to be combined with this bit: a variable the operating system
   can read is 0x02 | 0x04 = 0x06, or 0x07 if it is to survive a reset. */
#define EFI_VARIABLE_BOOTSERVICE_ACCESS                    0x00000002U
#define EFI_VARIABLE_RUNTIME_ACCESS                        0x00000004U
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD                 0x00000008U
#define EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS            0x00000010U
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020U
#define EFI_VARIABLE_APPEND_WRITE                          0x00000040U

/* Unlike the boot services, this table stays usable after ExitBootServices. Its 14 slots follow
   the 24-byte header, so GetVariable, the seventh, is at 24 + 6 * 8 = 72 and the whole is 136
   bytes. */
struct EFI_RUNTIME_SERVICES {
        EFI_TABLE_HEADER Hdr;

        EFI_STATUS (EFIAPI *GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
        EFI_STATUS (EFIAPI *SetTime)(EFI_TIME *Time);
        EFI_STATUS (EFIAPI *GetWakeupTime)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
        EFI_STATUS (EFIAPI *SetWakeupTime)(BOOLEAN Enable, EFI_TIME *Time);

        EFI_STATUS (EFIAPI *SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
        EFI_STATUS (EFIAPI *ConvertPointer)(UINTN DebugDisposition, void **Address);

        /* DataSize is the room in Data on the way in and the stored size on the way out, in bytes.
           The value is raw: text in it need not end in a NUL, so a reader has to bound it by
           DataSize or append a terminator. */
        EFI_STATUS (EFIAPI *GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, void *Data);
        /* The name and GUID buffers carry the state of the iteration: start with an empty name,
           then pass back what the last call stored until EFI_NOT_FOUND. When the name buffer has
           to grow, copy the old name over, or the walk loses its place. */
        EFI_STATUS (EFIAPI *GetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
        /* A DataSize of 0 deletes the variable unless EFI_VARIABLE_APPEND_WRITE is set, so an
           empty value cannot be stored. An existing variable must be rewritten with the attributes
           it already has, or deleted first. */
        EFI_STATUS (EFIAPI *SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize, const void *Data);

        EFI_STATUS (EFIAPI *GetNextHighMonotonicCount)(UINT32 *HighCount);
        /* Returns no status because it does not come back when the reset takes place; whatever has
           to reach the disk must be written before the call. */
        void (EFIAPI *ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, const void *ResetData);

        EFI_STATUS (EFIAPI *UpdateCapsule)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount, EFI_PHYSICAL_ADDRESS ScatterGatherList);
        EFI_STATUS (EFIAPI *QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount, UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);
        EFI_STATUS (EFIAPI *QueryVariableInfo)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize, UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);

/* System table */
struct EFI_SYSTEM_TABLE {
        EFI_TABLE_HEADER Hdr;
        CHAR16 *FirmwareVendor;
        /* Only four bytes wide, so four bytes of padding follow before ConsoleInHandle at 40. The
           offsets asserted below depend on that gap. */
        UINT32 FirmwareRevision;
        EFI_HANDLE ConsoleInHandle;
        EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
        EFI_HANDLE ConsoleOutHandle;
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
        EFI_HANDLE StandardErrorHandle;
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
        EFI_RUNTIME_SERVICES *RuntimeServices;
        EFI_BOOT_SERVICES *BootServices;
        UINTN NumberOfTableEntries;
        EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

/* Compare these with Hdr.Signature of the matching table. They are text read as a little-endian
   64-bit number, so the first character is the lowest byte. */
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ULL
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL

/* Loaded Image */
#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
        EFI_GUID_DEF(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)

/* Found on an image's own handle. DeviceHandle leads to the volume the image came from, and
   FilePath is the path on that device, not a full path. */
struct EFI_LOADED_IMAGE_PROTOCOL {
        UINT32 Revision;
        EFI_HANDLE ParentHandle;
        EFI_SYSTEM_TABLE *SystemTable;
        EFI_HANDLE DeviceHandle;
        EFI_DEVICE_PATH *FilePath;
        void *Reserved;
        /* A size in bytes, while the options are usually UTF-16: two characters and a terminator
           take 6. The terminator is not guaranteed, so text has to be bounded by this field. */
        UINT32 LoadOptionsSize;
        void *LoadOptions;
        void *ImageBase;
        UINT64 ImageSize;
        /* EFI_MEMORY_TYPE has a fixed 32-bit base, so the two types share the 8 bytes from 80 to
           87 and Unload lands at 88. A wider enum would push it out of place. */
        EFI_MEMORY_TYPE ImageCodeType;
        EFI_MEMORY_TYPE ImageDataType;
        /* Set by the image itself if it can be unloaded after it has started; otherwise it is
           null. */
        EFI_STATUS (EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);

/* RNG */
#define EFI_RNG_PROTOCOL_GUID \
        EFI_GUID_DEF(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44)

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL {
        EFI_STATUS (EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize, EFI_RNG_ALGORITHM *RNGAlgorithmList);
        /* A null RNGAlgorithm selects the firmware's default generator. The buffer may be used
           only on success, and the call can return EFI_NOT_READY when not enough entropy has been
           gathered. */
        EFI_STATUS (EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm, UINTN RNGValueLength, UINT8 *RNGValue);
};

/* The GUIDs, each spelled once. */
inline constexpr EFI_GUID LoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
/* An inline constexpr object is a single object for the whole program and has an address, which
   the services need for their const EFI_GUID * arguments. The macro by itself yields a temporary. */
inline constexpr EFI_GUID RngProtocolGuid = EFI_RNG_PROTOCOL_GUID;

/* Compares the 16 bytes one by one and stops at the first difference. This is sound because
   EFI_GUID has no padding whose contents could differ between equal values. Both pointers must be
   non-null. */
static inline bool efi_guid_equal(const EFI_GUID *a, const EFI_GUID *b) {
        const UINT8 *x = (const UINT8 *) a, *y = (const UINT8 *) b;
        for (size_t i = 0; i < sizeof(EFI_GUID); i++)
                if (x[i] != y[i])
                        return false;
        return true;
}

/* Image entry point: what StartImage calls, and what a kernel's compatibility entry is called as. */
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

/* Device Path protocol: a handle's device path is installed under this GUID. */
#define EFI_DEVICE_PATH_PROTOCOL_GUID \
        EFI_GUID_DEF(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)

/* Load File 2 */
#define EFI_LOAD_FILE2_PROTOCOL_GUID \
        EFI_GUID_DEF(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d)

struct EFI_LOAD_FILE2_PROTOCOL {
        /* Two calls are needed: with a null or too small Buffer it returns EFI_BUFFER_TOO_SMALL
           and the needed size in *BufferSize, with enough room it copies the file. BootPolicy must
           be false for this protocol. An implementation has to keep both halves consistent, since
           the caller allocates from the first answer. */
        EFI_STATUS (EFIAPI *LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH *FilePath, BOOLEAN BootPolicy,
                                      UINTN *BufferSize, void *Buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 8);

/* The vendor media GUID under which the Linux kernel's EFI entry looks for its initrd. */
#define LINUX_INITRD_MEDIA_GUID \
        EFI_GUID_DEF(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68)
/* The vendor media GUID of the device path that the kernel is loaded from memory under. */
#define KERNEL_VENDOR_MEDIA_GUID \
        EFI_GUID_DEF(0x55c5d1f8, 0x04cd, 0x46b5, 0x8a, 0x20, 0xe5, 0x6c, 0xbb, 0x30, 0x52, 0xd0)

/* PI Security Arch and Security2 Arch protocols: the firmware's image-authentication hooks. */
#define EFI_SECURITY_ARCH_PROTOCOL_GUID \
        EFI_GUID_DEF(0xa46423e3, 0x4617, 0x49f1, 0xb9, 0xff, 0xd1, 0xbf, 0xa9, 0x11, 0x58, 0x39)
#define EFI_SECURITY2_ARCH_PROTOCOL_GUID \
        EFI_GUID_DEF(0x94ab2f58, 0x1438, 0x4ef1, 0x91, 0x52, 0x18, 0x94, 0x1a, 0x3a, 0x0e, 0x68)

/* Declared ahead because the function types below take pointers to these structs, while the
   structs in turn have members of those function types. */
struct EFI_SECURITY_ARCH_PROTOCOL;
struct EFI_SECURITY2_ARCH_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL *This,
                                                                    UINT32 AuthenticationStatus,
                                                                    const EFI_DEVICE_PATH *File);
/* Gets the image's bytes as well as its path, whereas the older call above sees a path and a
   status word. FileBuffer can be checked only through this one. */
typedef EFI_STATUS (EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                                               const EFI_DEVICE_PATH *DevicePath, void *FileBuffer,
                                                               UINTN FileSize, BOOLEAN BootPolicy);

struct EFI_SECURITY_ARCH_PROTOCOL {
        EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
struct EFI_SECURITY2_ARCH_PROTOCOL {
        EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);

inline constexpr EFI_GUID DevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
inline constexpr EFI_GUID LoadFile2ProtocolGuid = EFI_LOAD_FILE2_PROTOCOL_GUID;
/* This and KernelVendorMediaGuid identify vendor media nodes inside device paths and are not
   protocols to look up on a handle. The shared EFI_GUID type means the compiler cannot tell the
   two uses apart. */
inline constexpr EFI_GUID LinuxInitrdMediaGuid = LINUX_INITRD_MEDIA_GUID;
inline constexpr EFI_GUID KernelVendorMediaGuid = KERNEL_VENDOR_MEDIA_GUID;
inline constexpr EFI_GUID SecurityArchProtocolGuid = EFI_SECURITY_ARCH_PROTOCOL_GUID;
inline constexpr EFI_GUID Security2ArchProtocolGuid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;

/* Simple File System: a volume's root directory; EFI_FILE_PROTOCOL is the File protocol. */
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID \
        EFI_GUID_DEF(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)

/* Declared ahead for OpenVolume, which needs just a pointer to it; the members follow in the File
   protocol section. */
struct EFI_FILE_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
        UINT64 Revision;
        /* Opens a new handle to the root directory, which the caller owns and has to give back
           through its Close member. */
        EFI_STATUS (EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

/* The vendor GUID of the loader-interface variables ("Loader…" and "Stub…"). */
#define LOADER_VENDOR_GUID \
        EFI_GUID_DEF(0x4a67b082, 0x0a4c, 0x41cf, 0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f)

inline constexpr EFI_GUID SimpleFileSystemProtocolGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
/* A variable is identified by name and vendor GUID together, so the same name under this GUID and
   under EfiGlobalVariableGuid is two different variables. */
inline constexpr EFI_GUID LoaderVendorGuid = LOADER_VENDOR_GUID;

/* The vendor GUID of the variables that the UEFI standard itself defines ("SecureBoot",
 * "OsIndicationsSupported", the Secure Boot key and mode variables). */
#define EFI_GLOBAL_VARIABLE \
        EFI_GUID_DEF(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c)

inline constexpr EFI_GUID EfiGlobalVariableGuid = EFI_GLOBAL_VARIABLE;

/* Shell Parameters: installed on an image's handle when the UEFI shell started it, holding the
 * command line as the shell split it (Argv[0] is the image's own name). */
#define EFI_SHELL_PARAMETERS_PROTOCOL_GUID \
        EFI_GUID_DEF(0x752f3136, 0x4e16, 0x4fdc, 0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca)

struct EFI_SHELL_PARAMETERS_PROTOCOL {
        /* The pointer comes before the count, the reverse of the arguments of main(). Argv[0]
           counts too, so the first real argument is Argv[1] and exists only if Argc is at least 2. */
        CHAR16 **Argv;
        UINTN Argc;
        void *StdIn;
        void *StdOut;
        void *StdErr;
};
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 8);
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40);

inline constexpr EFI_GUID ShellParametersProtocolGuid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;

/* TCG2 protocol (TCG EFI Protocol Specification): TPM 2.0 measurement and its event log. */
#define EFI_TCG2_PROTOCOL_GUID \
        EFI_GUID_DEF(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f)

/* Event types of the TCG PC Client firmware profile. */
#define EV_EVENT_TAG 0x00000006U
#define EV_IPL       0x0000000DU

/* The two log formats are bits, so SupportedEventLogs can hold 3 for both. GetEventLog takes one
   of them at a time. */
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001U
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2   0x00000002U
#define EFI_TCG2_EVENT_HEADER_VERSION     1

struct EFI_TCG2_VERSION {
        UINT8 Major;
        UINT8 Minor;
};

/* Naturally aligned as firmware lays it out: 36 bytes. */
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
        /* An input as well as an output: set it to sizeof the struct, 36, before calling
           GetCapability, as the firmware uses it to see how much it may write. Older firmware
           fills in less, so check the returned version before reading the later fields. */
        UINT8 Size;
        EFI_TCG2_VERSION StructureVersion;
        EFI_TCG2_VERSION ProtocolVersion;
        UINT32 HashAlgorithmBitmap;
        UINT32 SupportedEventLogs;
        BOOLEAN TPMPresentFlag;
        /* Sits at offset 18: the flag takes byte 16 and a byte of padding follows. Two more bytes
           of padding after MaxResponseSize bring ManufacturerID to 24. Packing this struct as the
           event records below are packed would break the layout. */
        UINT16 MaxCommandSize;
        UINT16 MaxResponseSize;
        UINT32 ManufacturerID;
        UINT32 NumberOfPCRBanks;
        UINT32 ActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);

/* Firmware of the first protocol revision answers with the smaller version 1.0 record, whose
 * present flag sits at this byte. */
#define EFI_TCG2_CAPABILITY_1_0_PRESENT_FLAG_OFFSET 10

#pragma pack(push, 1)
/* Packed to 4 + 2 + 4 + 4 = 14 bytes. With natural alignment PCRIndex would move from 6 to 8 and
   the header would grow to 16, and the firmware would misread the record. HeaderSize counts this
   header alone, so it is 14. */
struct EFI_TCG2_EVENT_HEADER {
        UINT32 HeaderSize;
        UINT16 HeaderVersion;
        UINT32 PCRIndex;
        UINT32 EventType;
};
/* Followed by the event data; Size counts the whole record. */
struct EFI_TCG2_EVENT {
        /* For n bytes of event data this is 18 + n: 4 for the field itself, 14 for the header,
           then the data. Inside the whole record PCRIndex lies at offset 10, so do not take a
           plain UINT32 pointer to it. */
        UINT32 Size;
        EFI_TCG2_EVENT_HEADER Header;
};
/* The event data of an EV_EVENT_TAG record; followed by taggedEventDataSize bytes. */
struct TCG_PCClientTaggedEvent {
        /* This 8-byte prefix is itself part of the event data. A tagged record with 20 bytes of
           payload has taggedEventDataSize 20 and an outer Size of 18 + 8 + 20 = 46. */
        UINT32 taggedEventID;
        UINT32 taggedEventDataSize;
};
#pragma pack(pop)
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(sizeof(EFI_TCG2_EVENT) == 18);
static_assert(sizeof(TCG_PCClientTaggedEvent) == 8);

struct EFI_TCG2_PROTOCOL {
        EFI_STATUS (EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
        EFI_STATUS (EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *This, UINT32 EventLogFormat, EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                         EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
        /* The bytes that are hashed and the event that is logged are separate arguments, so the
           log can describe data without containing it. EFI_VOLUME_FULL means that the register was
           extended although the log had no room; repeating the call would extend it a second time. */
        EFI_STATUS (EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                                UINT64 DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent);
        EFI_STATUS (EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize, UINT8 *InputParameterBlock,
                                           UINT32 OutputParameterBlockSize, UINT8 *OutputParameterBlock);
        EFI_STATUS (EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
        /* Takes effect through a restart of the platform, not at once, so measurements made in the
           current boot still go to the banks that GetActivePcrBanks reports. */
        EFI_STATUS (EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
        EFI_STATUS (EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *OperationPresent, UINT32 *Response);
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56);

/* Confidential-computing measurement protocol (UEFI): measurement registers of a confidential
 * guest, with records laid out as the TCG2 ones. */
#define EFI_CC_MEASUREMENT_PROTOCOL_GUID \
        EFI_GUID_DEF(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b)

#define EFI_CC_EVENT_LOG_FORMAT_TCG_2 0x00000002U
#define EFI_CC_EVENT_HEADER_VERSION   1

struct EFI_CC_VERSION {
        UINT8 Major;
        UINT8 Minor;
};
struct EFI_CC_TYPE {
        UINT8 Type;
        UINT8 SubType;
};

/* Naturally aligned: 20 bytes. */
struct EFI_CC_BOOT_SERVICE_CAPABILITY {
        UINT8 Size;
        EFI_CC_VERSION StructureVersion;
        EFI_CC_VERSION ProtocolVersion;
        UINT32 HashAlgorithmBitmap;
        UINT32 SupportedEventLogs;
        /* Two bytes at offset 16; the alignment of the 32-bit fields rounds the struct up from 18
           to 20. */
        EFI_CC_TYPE CcType;
};
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, CcType) == 16);
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);

#pragma pack(push, 1)
struct EFI_CC_EVENT_HEADER {
        UINT32 HeaderSize;
        UINT16 HeaderVersion;
        /* A measurement register index and not a PCR number, although it takes the place of
           PCRIndex in the TCG2 header. Obtain it from MapPcrToMrIndex, as the numbering of the two
           differs. */
        UINT32 MrIndex;
        UINT32 EventType;
};
/* Followed by the event data; Size counts the whole record. */
struct EFI_CC_EVENT {
        UINT32 Size;
        EFI_CC_EVENT_HEADER Header;
};
#pragma pack(pop)
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);
static_assert(sizeof(EFI_CC_EVENT) == 18);

/* The first three members match EFI_TCG2_PROTOCOL in position, but the fourth is MapPcrToMrIndex
   where TCG2 has SubmitCommand, so one protocol pointer must never be cast to the other. */
struct EFI_CC_MEASUREMENT_PROTOCOL {
        EFI_STATUS (EFIAPI *GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
        EFI_STATUS (EFIAPI *GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 EventLogFormat,
                                         EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                         BOOLEAN *EventLogTruncated);
        EFI_STATUS (EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                                UINT64 DataToHashLen, EFI_CC_EVENT *EfiCcEvent);
        EFI_STATUS (EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 PcrIndex, UINT32 *MrIndex);
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 24);
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 32);

inline constexpr EFI_GUID Tcg2ProtocolGuid = EFI_TCG2_PROTOCOL_GUID;
inline constexpr EFI_GUID CcMeasurementProtocolGuid = EFI_CC_MEASUREMENT_PROTOCOL_GUID;

/* File protocol: an open file or directory on a volume. Members after Flush exist from revision 2
 * on; the system only calls the revision-1 members. */
#define EFI_FILE_MODE_READ   0x0000000000000001ULL
/* Has to be combined with EFI_FILE_MODE_READ. The accepted modes are read, read and write, or
   read, write and create; creating without the other two bits is refused. */
#define EFI_FILE_MODE_WRITE  0x0000000000000002ULL
#define EFI_FILE_MODE_CREATE 0x8000000000000000ULL

#define EFI_FILE_READ_ONLY  0x01ULL
#define EFI_FILE_HIDDEN     0x02ULL
#define EFI_FILE_SYSTEM     0x04ULL
#define EFI_FILE_RESERVED   0x08ULL
#define EFI_FILE_DIRECTORY  0x10ULL
#define EFI_FILE_ARCHIVE    0x20ULL
/* The sum of the settable bits: 0x01 + 0x02 + 0x04 + 0x10 + 0x20 = 0x37. EFI_FILE_RESERVED, 0x08,
   is left out. */
#define EFI_FILE_VALID_ATTR 0x37ULL

struct EFI_FILE_IO_TOKEN {
        EFI_EVENT Event;
        /* Filled in when the operation finishes, which can be after the call has returned. The
           token and its buffer must therefore stay in place until Event has been signalled. */
        EFI_STATUS Status;
        UINTN BufferSize;
        void *Buffer;
};
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 32);

/* A revision 1 table ends after Flush, at byte 88. Check Revision before using a later member, and
   do not copy sizeof(EFI_FILE_PROTOCOL) bytes from a table that may be the shorter one. */
struct EFI_FILE_PROTOCOL {
        UINT64 Revision;
        EFI_STATUS (EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                  UINT64 OpenMode, UINT64 Attributes);
        EFI_STATUS (EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
        /* Closes the handle even if the file could not be deleted, so Close must not follow.
           Failure to delete is reported as EFI_WARN_DELETE_FAILURE, which EFI_ERROR does not
           catch. */
        EFI_STATUS (EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
        /* *BufferSize comes back as the number of bytes read, and at the end of the file that is 0
           with EFI_SUCCESS. On a directory each call returns one EFI_FILE_INFO instead, 0 again
           marks the end, and a buffer too small for the entry gives EFI_BUFFER_TOO_SMALL. */
        EFI_STATUS (EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
        EFI_STATUS (EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const void *Buffer);
        EFI_STATUS (EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
        /* A position with all 64 bits set moves to the end of the file. On a directory the only
           accepted position is 0, which restarts the listing. */
        EFI_STATUS (EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
        EFI_STATUS (EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                                     void *Buffer);
        EFI_STATUS (EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
                                     const void *Buffer);
        EFI_STATUS (EFIAPI *Flush)(EFI_FILE_PROTOCOL *This);
        EFI_STATUS (EFIAPI *OpenEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                    UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
        EFI_STATUS (EFIAPI *ReadEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
        EFI_STATUS (EFIAPI *WriteEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
        EFI_STATUS (EFIAPI *FlushEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 56);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 80);
static_assert(offsetof(EFI_FILE_PROTOCOL, OpenEx) == 88);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);

/* File information, as GetInfo hands it back: the fixed part, then the file's name (UTF-16, NUL
 * terminated) filling the rest of Size bytes. */
#define EFI_FILE_INFO_GUID \
        EFI_GUID_DEF(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)

struct EFI_FILE_INFO {
        /* The size of this record including the name, while FileSize is the length of the file's
           contents. For a file named "ab" the record takes 80 + 3 * 2 = 86 bytes. */
        UINT64 Size;
        UINT64 FileSize;
        UINT64 PhysicalSize;
        EFI_TIME CreateTime;
        EFI_TIME LastAccessTime;
        EFI_TIME ModificationTime;
        UINT64 Attribute;
        /* Adds nothing to sizeof, so a buffer of sizeof(EFI_FILE_INFO) has no room even for the
           terminator. Allocate the 80 bytes plus the name, or the size that GetInfo asks for. */
        CHAR16 FileName[];
};
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);
static_assert(sizeof(EFI_FILE_INFO) == 80);

inline constexpr EFI_GUID FileInfoGuid = EFI_FILE_INFO_GUID;

/* Device Path To Text: the firmware's own rendering of device paths. Both members return pool
 * memory that the caller frees, or NULL. */
#define EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID \
        EFI_GUID_DEF(0x8b843e20, 0x8132, 0x4852, 0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c)

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
        /* Renders a single node, while the next member renders a whole path. DisplayOnly allows a
           shorter text that cannot always be parsed back into a path. */
        CHAR16 *(EFIAPI *ConvertDeviceNodeToText)(const EFI_DEVICE_PATH *DeviceNode, BOOLEAN DisplayOnly,
                                                  BOOLEAN AllowShortcuts);
        CHAR16 *(EFIAPI *ConvertDevicePathToText)(const EFI_DEVICE_PATH *DevicePath, BOOLEAN DisplayOnly,
                                                  BOOLEAN AllowShortcuts);
};
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);

inline constexpr EFI_GUID DevicePathToTextProtocolGuid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;

/* Partition discovery: the Block I/O protocol, the GUID partition table on disk and the
 * hard-drive media device path node. */
#define EFI_BLOCK_IO_PROTOCOL_GUID \
        EFI_GUID_DEF(0x964e5b21, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
/* The partition type of an EFI System Partition. */
#define EFI_PART_TYPE_EFI_SYSTEM_PART_GUID \
        EFI_GUID_DEF(0xc12a7328, 0xf81f, 0x11d2, 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b)

struct EFI_BLOCK_IO_MEDIA {
        /* Changes when the medium is exchanged. ReadBlocks and WriteBlocks take the value the
           caller last saw and return EFI_MEDIA_CHANGED if it is out of date, so read it afresh
           before trying again. */
        UINT32 MediaId;
        BOOLEAN RemovableMedia;
        BOOLEAN MediaPresent;
        BOOLEAN LogicalPartition;
        BOOLEAN ReadOnly;
        BOOLEAN WriteCaching;
        /* Do not assume 512, as disks with 4096-byte blocks exist. The five flags end at byte 8,
           and three bytes of padding put this field at 12. */
        UINT32 BlockSize;
        /* The alignment that transfer buffers need, a power of two; 0 and 1 mean there is no
           requirement. Pool memory satisfies it up to 8, and larger values call for page
           allocations. */
        UINT32 IoAlign;
        /* The number of the last block, not the count: the capacity is (LastBlock + 1) *
           BlockSize, so 2047 with 512-byte blocks is 1 MiB. */
        EFI_LBA LastBlock;
        /* Revision 2 and later */
        EFI_LBA LowestAlignedLba;
        UINT32 LogicalBlocksPerPhysicalBlock;
        /* Revision 3 */
        UINT32 OptimalTransferLengthGranularity;
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, MediaPresent) == 5);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalPartition) == 6);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL {
        UINT64 Revision;
        EFI_BLOCK_IO_MEDIA *Media;
        EFI_STATUS (EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
        /* BufferSize is in bytes and must be a multiple of the block size. Reading the 92-byte
           partition table header thus takes a buffer of one full block. */
        EFI_STATUS (EFIAPI *ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                        void *Buffer);
        EFI_STATUS (EFIAPI *WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                         const void *Buffer);
        EFI_STATUS (EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *This);
};
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);

/* In little-endian memory the lowest byte, 0x45 for "E", comes first, so the number can be
   compared directly with Header.Signature. */
#define EFI_PTAB_HEADER_ID 0x5452415020494645ULL /* "EFI PART" */
#define GPT_HEADER_REVISION_V1 0x00010000U

#pragma pack(push, 1)
/* Packed so that sizeof is the 92 bytes the fields occupy; the 8-byte alignment would otherwise
   round it up to 96. The header's checksum covers the HeaderSize bytes that the disk states, so
   that value must be checked against the block that was read before it is used as a length. */
struct EFI_PARTITION_TABLE_HEADER {
        EFI_TABLE_HEADER Header; /* Signature, Revision, HeaderSize, CRC32 */
        EFI_LBA MyLBA;
        EFI_LBA AlternateLBA;
        EFI_LBA FirstUsableLBA;
        EFI_LBA LastUsableLBA;
        EFI_GUID DiskGUID;
        EFI_LBA PartitionEntryLBA;
        UINT32 NumberOfPartitionEntries;
        /* The distance between entries on disk, which may be larger than the 128 bytes declared
           below. Step by this value and not by sizeof, and check that it is not smaller. */
        UINT32 SizeOfPartitionEntry;
        /* A second checksum, over NumberOfPartitionEntries * SizeOfPartitionEntry bytes; 128
           entries of 128 bytes make 16384. Both factors are 32-bit values from the disk, so widen
           to 64 bits before multiplying and bound the product before allocating. */
        UINT32 PartitionEntryArrayCRC32;
};
struct EFI_PARTITION_ENTRY {
        /* An all-zero type marks an unused slot. Unused slots can lie between used ones, so a scan
           has to go on past them. */
        EFI_GUID PartitionTypeGUID;
        EFI_GUID UniquePartitionGUID;
        EFI_LBA StartingLBA;
        /* Inclusive: the partition has EndingLBA - StartingLBA + 1 blocks, so 2048 to 4095 is 2048
           blocks. */
        EFI_LBA EndingLBA;
        UINT64 Attributes;
        /* A name that uses all 36 units has no terminator, so reading must stop at the array's
           end. */
        CHAR16 PartitionName[36];
};
#pragma pack(pop)
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, MyLBA) == 24);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, AlternateLBA) == 32);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA) == 72);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, NumberOfPartitionEntries) == 80);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88);
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == 92);
static_assert(offsetof(EFI_PARTITION_ENTRY, UniquePartitionGUID) == 16);
static_assert(offsetof(EFI_PARTITION_ENTRY, StartingLBA) == 32);
static_assert(offsetof(EFI_PARTITION_ENTRY, EndingLBA) == 40);
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);

/* Hard-drive media device path node (type 4, subtype 1): one partition of a disk. */
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02

#pragma pack(push, 1)
/* Packed to 42 bytes, the value its Header.Length has to carry; natural alignment would make it
   48. In a path the node may start at any address, so copy it out before using the 64-bit fields. */
struct HARDDRIVE_DEVICE_PATH {
        EFI_DEVICE_PATH Header;
        UINT32 PartitionNumber;
        UINT64 PartitionStart;
        /* A number of blocks and not the last block: a partition from 2048 to 4095 has
           PartitionStart 2048 and PartitionSize 2048. */
        UINT64 PartitionSize;
        /* What it holds depends on SignatureType: with SIGNATURE_TYPE_GUID it is the entry's
           UniquePartitionGUID in its memory layout, with SIGNATURE_TYPE_MBR just the first four
           bytes carry the disk's signature. Check the type before comparing. */
        UINT8 Signature[16];
        UINT8 MBRType;
        UINT8 SignatureType;
};
#pragma pack(pop)
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart) == 8);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 41);
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);

inline constexpr EFI_GUID BlockIoProtocolGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
/* Matches PartitionTypeGUID, which all EFI System Partitions share; UniquePartitionGUID tells
   individual partitions apart. */
inline constexpr EFI_GUID EspPartitionTypeGuid = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;

/* random-seed: the Linux kernel's random-seed configuration table, little-endian: a count of seed
 * bytes, then the bytes. */
#define LINUX_EFI_RANDOM_SEED_TABLE_GUID \
        EFI_GUID_DEF(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b)

struct RandomSeedTable {
        /* Counts the seed bytes alone: a 32-byte seed has size 32 and takes 36 bytes of memory.
           Since sizeof is 4, the allocation must add the seed's length. */
        UINT32 size;
        UINT8 seed[];
};
static_assert(offsetof(RandomSeedTable, seed) == 4);
static_assert(sizeof(RandomSeedTable) == 4);

inline constexpr EFI_GUID LinuxRandomSeedTableGuid = LINUX_EFI_RANDOM_SEED_TABLE_GUID;

/* SMBIOS (smbios): the configuration tables that point at the 3.x (64-bit) and the 2.x (32-bit)
 * entry point of the firmware's SMBIOS structure table. */
#define SMBIOS3_TABLE_GUID \
        EFI_GUID_DEF(0xf2fd1544, 0x9794, 0x4a2c, 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94)
#define SMBIOS_TABLE_GUID \
        EFI_GUID_DEF(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)

/* The two entry points have different layouts, so remember which GUID matched before parsing
   VendorTable. */
inline constexpr EFI_GUID Smbios3TableGuid = SMBIOS3_TABLE_GUID;
inline constexpr EFI_GUID SmbiosTableGuid = SMBIOS_TABLE_GUID;

/* Splash and console control: Graphics Output (the screen as an array of pixels, drawn with Blt)
 * and the legacy console-control protocol that some firmware uses to switch its console between
 * text and graphics. */
#define EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID \
        EFI_GUID_DEF(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a)

enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
        PixelRedGreenBlueReserved8BitPerColor,
        /* The names list the bytes from the lowest address up, so this format has the same layout
           as EFI_GRAPHICS_OUTPUT_BLT_PIXEL. */
        PixelBlueGreenRedReserved8BitPerColor,
        PixelBitMask,
        /* There is no frame buffer to write to in this format, and drawing has to go through Blt. */
        PixelBltOnly,
        PixelFormatMax,
};

struct EFI_PIXEL_BITMASK {
        UINT32 RedMask;
        UINT32 GreenMask;
        UINT32 BlueMask;
        UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
        UINT32 Version;
        UINT32 HorizontalResolution;
        UINT32 VerticalResolution;
        EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
        /* Meaningful only when PixelFormat is PixelBitMask; ignore it for the other formats. */
        EFI_PIXEL_BITMASK PixelInformation;
        /* Can exceed HorizontalResolution, as lines may be padded. With 1366 visible pixels, 1376
           per line and 4 bytes each, the second line starts at byte 1376 * 4 = 5504; using the
           visible width would slant the picture. */
        UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
        UINT32 MaxMode;
        UINT32 Mode;
        /* Belongs to the firmware and describes the current mode. The information that QueryMode
           returns is a pool copy instead, which the caller frees. */
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
        UINTN SizeOfInfo;
        EFI_PHYSICAL_ADDRESS FrameBufferBase;
        UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);

/* The order in a Blt buffer is fixed, whatever PixelFormat the screen has; the firmware converts
   while drawing. */
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
        UINT8 Blue;
        UINT8 Green;
        UINT8 Red;
        UINT8 Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
        /* Reads a single pixel from BltBuffer and fills the rectangle with it, so clearing the
           screen needs no full-sized buffer. */
        EfiBltVideoFill,
        EfiBltVideoToBltBuffer,
        EfiBltBufferToVideo,
        EfiBltVideoToVideo,
        EfiGraphicsOutputBltOperationMax,
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
        EFI_STATUS (EFIAPI *QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                       EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
        EFI_STATUS (EFIAPI *SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
        /* Coordinates and sizes are in pixels, but Delta is the length of a buffer row in bytes.
           It may be 0 if the rectangle spans the buffer's full width; to draw part of an image 640
           pixels wide it must be 640 * 4 = 2560. */
        EFI_STATUS (EFIAPI *Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                 EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                                 UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
        EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 16);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32);

#define EFI_CONSOLE_CONTROL_PROTOCOL_GUID \
        EFI_GUID_DEF(0xf42f7782, 0x012e, 0x4c12, 0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21)

/* The fixed 32-bit base matters because GetMode writes the mode through a pointer, so the caller's
   variable must have exactly the width the firmware stores. */
enum EFI_CONSOLE_CONTROL_SCREEN_MODE : UINT32 {
        EfiConsoleControlScreenText,
        EfiConsoleControlScreenGraphics,
        EfiConsoleControlScreenMaxValue,
};

struct EFI_CONSOLE_CONTROL_PROTOCOL {
        EFI_STATUS (EFIAPI *GetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE *Mode,
                                     BOOLEAN *GopUgaExists, BOOLEAN *StdInLocked);
        EFI_STATUS (EFIAPI *SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE Mode);
        EFI_STATUS (EFIAPI *LockStdIn)(EFI_CONSOLE_CONTROL_PROTOCOL *This, CHAR16 *Password);
};
static_assert(sizeof(EFI_CONSOLE_CONTROL_PROTOCOL) == 24);

inline constexpr EFI_GUID GraphicsOutputProtocolGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
inline constexpr EFI_GUID ConsoleControlProtocolGuid = EFI_CONSOLE_CONTROL_PROTOCOL_GUID;

/* shim's lock protocol. Only its first member, the verification of an image in memory, is ever
 * called; the members after it are left undeclared. */
#define SHIM_LOCK_GUID \
        EFI_GUID_DEF(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23)

struct SHIM_LOCK_PROTOCOL {
        /* Takes no This pointer, unlike the protocols above. Size is 32 bits wide, so a 64-bit
           length must be checked before it is narrowed: 4 GiB + 16 would arrive as 16 and just the
           start of the image would be verified. */
        EFI_STATUS (EFIAPI *Verify)(void *Buffer, UINT32 Size);
};

inline constexpr EFI_GUID ShimLockGuid = SHIM_LOCK_GUID;

/* Devicetree: the configuration table that hands the kernel its flattened devicetree, and the
 * firmware's fix-up protocol, which adjusts a devicetree copy in place before it is installed. */
#define EFI_DTB_TABLE_GUID \
        EFI_GUID_DEF(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0)
#define EFI_DT_FIXUP_PROTOCOL_GUID \
        EFI_GUID_DEF(0xe617d64c, 0xfe08, 0x46da, 0xf4, 0xdc, 0xbb, 0xd5, 0x87, 0x0c, 0x73, 0x00)

/* Bits to combine in Fixup's Flags: 0x1 | 0x2 = 0x3 asks for both the fix-ups and the memory
   reservations. */
#define EFI_DT_APPLY_FIXUPS 0x00000001U
#define EFI_DT_RESERVE_MEMORY 0x00000002U

/* Fixup works on the blob at Fdt, BufferSize bytes of room; EFI_BUFFER_TOO_SMALL answers with the
 * room it needs in *BufferSize. */
struct EFI_DT_FIXUP_PROTOCOL {
        UINT64 Revision;
        EFI_STATUS (EFIAPI *Fixup)(EFI_DT_FIXUP_PROTOCOL *This, void *Fdt, UINTN *BufferSize, UINT32 Flags);
};
static_assert(sizeof(EFI_DT_FIXUP_PROTOCOL) == 16);
static_assert(offsetof(EFI_DT_FIXUP_PROTOCOL, Fixup) == 8);

/* Names an entry of the configuration table array, whereas DtFixupProtocolGuid below names a
   protocol to be located through the boot services. */
inline constexpr EFI_GUID DtbTableGuid = EFI_DTB_TABLE_GUID;
inline constexpr EFI_GUID DtFixupProtocolGuid = EFI_DT_FIXUP_PROTOCOL_GUID;

/* ---- Auxiliary facilities: console input and text modes, Graphics Output's resolution, drivers,
 * Secure Boot key enrolment, the boot volume of a virtual machine ---- */

/* Extended console input: keys with their shift and toggle state. */
#define EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID \
        EFI_GUID_DEF(0xdd9e7534, 0x7762, 0x4698, 0x8c, 0x14, 0xf5, 0x85, 0x17, 0xa6, 0x25, 0xaa)

/* The other bits mean something only when this one is set. Left and right keys have separate bits,
   so a test for Control has to accept either: the mask is 0x04 | 0x08 = 0x0C, and 0x80000008 is a
   valid state with the left key down. */
#define EFI_SHIFT_STATE_VALID     0x80000000U
#define EFI_RIGHT_SHIFT_PRESSED   0x00000001U
#define EFI_LEFT_SHIFT_PRESSED    0x00000002U
#define EFI_RIGHT_CONTROL_PRESSED 0x00000004U
#define EFI_LEFT_CONTROL_PRESSED  0x00000008U
#define EFI_RIGHT_ALT_PRESSED     0x00000010U
#define EFI_LEFT_ALT_PRESSED      0x00000020U
#define EFI_RIGHT_LOGO_PRESSED    0x00000040U
#define EFI_LEFT_LOGO_PRESSED     0x00000080U
#define EFI_MENU_KEY_PRESSED      0x00000100U
#define EFI_SYS_REQ_PRESSED       0x00000200U

/* Five bytes of fields rounded up to 8 by the alignment of the 32-bit member; behind the 4-byte
   EFI_INPUT_KEY this gives EFI_KEY_DATA its 12 bytes. */
struct EFI_KEY_STATE {
        UINT32 KeyShiftState;
        UINT8 KeyToggleState;
};
static_assert(sizeof(EFI_KEY_STATE) == 8);

struct EFI_KEY_DATA {
        EFI_INPUT_KEY Key;
        EFI_KEY_STATE KeyState;
};
static_assert(offsetof(EFI_KEY_DATA, KeyState) == 4);
static_assert(sizeof(EFI_KEY_DATA) == 12);

typedef EFI_STATUS (EFIAPI *EFI_KEY_NOTIFY_FUNCTION)(EFI_KEY_DATA *KeyData);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
        EFI_STATUS (EFIAPI *Reset)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN ExtendedVerification);
        EFI_STATUS (EFIAPI *ReadKeyStrokeEx)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData);
        EFI_EVENT WaitForKeyEx;
        EFI_STATUS (EFIAPI *SetState)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, const UINT8 *KeyToggleState);
        EFI_STATUS (EFIAPI *RegisterKeyNotify)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData,
                                               EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction, void **NotifyHandle);
        /* Takes the value that RegisterKeyNotify stored in *NotifyHandle. An image that is about
           to end must unregister first, or the firmware would call into memory that has been
           released. */
        EFI_STATUS (EFIAPI *UnregisterKeyNotify)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, void *NotificationHandle);
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, WaitForKeyEx) == 16);
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL) == 48);
/* These three add anchors for the plain text protocols declared near the top, for members that the
   assertions there do not pin. */
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 16);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, QueryMode) == 24);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetCursorPosition) == 56);

inline constexpr EFI_GUID SimpleTextInputExProtocolGuid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;

/* Secure Boot key variables and the firmware's custom-mode switch. */
#define EFI_IMAGE_SECURITY_DATABASE_GUID \
        EFI_GUID_DEF(0xd719b2cb, 0x3d3a, 0x4596, 0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f)
#define EFI_CUSTOM_MODE_ENABLE_GUID \
        EFI_GUID_DEF(0xc076ec0c, 0x7028, 0x4399, 0xa0, 0x72, 0x71, 0xee, 0x5c, 0x44, 0x8b, 0x9f)

/* The signature databases "db" and "dbx" live under this vendor GUID, while "PK" and "KEK" live
   under EfiGlobalVariableGuid. Writing a key variable under the wrong one does not reach the
   variable the firmware consults. */
inline constexpr EFI_GUID ImageSecurityDatabaseGuid = EFI_IMAGE_SECURITY_DATABASE_GUID;
inline constexpr EFI_GUID CustomModeEnableGuid = EFI_CUSTOM_MODE_ENABLE_GUID;

/* The hypervisor's boot-order variables, and the vendor media node under which a hypervisor's
 * firmware hands over an image it was given directly. */
#define VMM_BOOT_ORDER_GUID \
        EFI_GUID_DEF(0x668f4529, 0x63d0, 0x4bb5, 0xb6, 0x5d, 0x6f, 0xbb, 0x9d, 0x36, 0xa4, 0x4a)
#define FIRMWARE_DIRECT_BOOT_MEDIA_GUID \
        EFI_GUID_DEF(0x1428f772, 0xb64a, 0x441e, 0xb8, 0xc3, 0x9e, 0xbd, 0xd7, 0xf8, 0x93, 0xc7)

/* A vendor GUID for variables, to be passed to GetVariable; the next one is instead compared with
   the GUID inside a device path node. */
inline constexpr EFI_GUID VmmBootOrderGuid = VMM_BOOT_ORDER_GUID;
inline constexpr EFI_GUID FirmwareDirectBootMediaGuid = FIRMWARE_DIRECT_BOOT_MEDIA_GUID;
