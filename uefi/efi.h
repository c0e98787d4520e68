/*
 * UEFI types, tables and protocol interfaces as the UEFI specification defines them, in their
 * 32-bit ARM layout: UINTN, EFI_STATUS, EFI_HANDLE and pointers are 32 bits, UINT64 members are
 * aligned to 8. The host test build (-m32 -malign-double) has the same layout; every record that
 * the firmware reads or writes is pinned below by static_assert, so both builds check it.
 *
 * Names are the UEFI specification's, so each definition can be checked against it line by line.
 * Protocols used by later parts of the loader go into headers of their own (uefi/efi_*.h) that
 * include this one.
 */
#ifndef KELTU_UEFI_EFI_H
#define KELTU_UEFI_EFI_H

#include <stddef.h>
#include <stdint.h>

/* UEFI enumerations are 32-bit values; the ARM EABI's short enums would shrink them, hence
 * the fixed underlying type. Calls into the firmware follow the platform's procedure call standard (AAPCS on ARM). */
#define EFIAPI
#define IN
#define OUT
#define OPTIONAL
/* Unlike the empty markers above, this one expands to a real qualifier, so the two CONST
   parameters of EFI_CREATE_EVENT_EX are const pointers to the compiler as well as to the reader. */
#define CONST const

/* One byte, and deliberately not C++ bool: the firmware may store any nonzero value for true,
   which a bool object could not legally hold. Test it against zero, not against 1. */
typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int32_t INTN;
typedef uint32_t UINTN;
/* Plain char is unsigned on ARM and signed on x86, so bytes of 0x80 and above compare differently
   on the target and the host. Convert to an unsigned type before looking at their values, as the
   console decoder does. */
typedef char CHAR8;
/* A distinct type with a fixed width of 16 bits, so u"..." literals such as the option name
   u"dtb=" match it directly. wchar_t would not do, since its width depends on the compiler's
   settings. */
typedef char16_t CHAR16;
typedef void VOID;

/* Unsigned, so a failure is a large value and not a negative one: a test such as status < 0 is
   false for every status. EFI_ERROR looks at the top bit instead. */
typedef UINTN EFI_STATUS;
/* Handles and events are both plain void pointers. The compiler therefore accepts one in place of
   the other, and the order of arguments in calls that take both has to be checked by eye. */
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
/* Stays 64 bits wide although pointers have 32. Going from an address to a pointer drops the upper
   half, so 0x100000000 would become 0; memory that the loader itself touches has to lie below 4
   GiB. */
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(sizeof(void*) == 4, "the loader is built for 32-bit addresses");
static_assert(sizeof(UINTN) == sizeof(void*), "UINTN is pointer-sized");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is a UTF-16 unit");
/* With an alignment of 4, EFI_MEMORY_DESCRIPTOR would have PhysicalStart at 4 instead of 8 and a
   size of 36 instead of 40, and the loader would misread the firmware's memory map. */
static_assert(alignof(UINT64) == 8, "64-bit members are aligned to 8, as on ARM");

#define EFI_ERROR_BIT 0x80000000u
/* Sets the error bit on a small code: EFIERR(5) is 0x80000005. The unsigned constant keeps the
   result unsigned, the same as EFI_STATUS. */
#define EFIERR(a) (EFI_ERROR_BIT | (a))
/* True when the top bit is set, whatever the code below it. Thus 0x80000002 is an error, while 0
   and a warning such as 2 are not. Code that must tell full success from a warning compares with
   EFI_SUCCESS, as the exit stage does after SetVirtualAddressMap. */
#define EFI_ERROR(status) (((EFI_STATUS)(status) & EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS 0u
#define EFI_LOAD_ERROR EFIERR(1)
#define EFI_INVALID_PARAMETER EFIERR(2)
#define EFI_UNSUPPORTED EFIERR(3)
#define EFI_BAD_BUFFER_SIZE EFIERR(4)
/* An error by EFI_ERROR, yet the hoped-for answer to a size query: set_up_graphics asks with no
   buffer and goes on just when it gets this status, because it proves that there are handles to
   return. */
#define EFI_BUFFER_TOO_SMALL EFIERR(5)
/* The device-tree stage gives this status a meaning of its own when it comes from the file loader:
   no tree was loaded, so look in the firmware's table next. Any other status but EFI_SUCCESS makes
   that stage fail. */
#define EFI_NOT_READY EFIERR(6)
#define EFI_DEVICE_ERROR EFIERR(7)
#define EFI_WRITE_PROTECTED EFIERR(8)
#define EFI_OUT_OF_RESOURCES EFIERR(9)
#define EFI_VOLUME_CORRUPTED EFIERR(10)
#define EFI_VOLUME_FULL EFIERR(11)
#define EFI_NO_MEDIA EFIERR(12)
#define EFI_MEDIA_CHANGED EFIERR(13)
#define EFI_NOT_FOUND EFIERR(14)
#define EFI_ACCESS_DENIED EFIERR(15)
#define EFI_NO_RESPONSE EFIERR(16)
#define EFI_NO_MAPPING EFIERR(17)
#define EFI_TIMEOUT EFIERR(18)
#define EFI_NOT_STARTED EFIERR(19)
#define EFI_ALREADY_STARTED EFIERR(20)
#define EFI_ABORTED EFIERR(21)
#define EFI_ICMP_ERROR EFIERR(22)
#define EFI_TFTP_ERROR EFIERR(23)
#define EFI_PROTOCOL_ERROR EFIERR(24)
#define EFI_INCOMPATIBLE_VERSION EFIERR(25)
#define EFI_SECURITY_VIOLATION EFIERR(26)
#define EFI_CRC_ERROR EFIERR(27)

/* The first three fields are numbers in the processor's byte order and Data4 is a run of bytes. On
   a little-endian machine Data1 0x5b1b31a1 lies in memory as a1 31 1b 5b, so a GUID copied from a
   byte dump cannot be typed in digit by digit. */
typedef struct {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
} EFI_GUID;
/* The size leaves no padding (4 + 2 + 2 + 8), which lets find_config_table compare with memcmp.
   The alignment matters too: with 8, a configuration table entry would grow from 20 to 24 bytes
   and the walk over the firmware's array would go astray. */
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4, "EFI_GUID layout");

/* GUIDs are written as the UEFI specification prints them: 8-4-4-4-12 hexadecimal digits. */
#define EFI_GUID_INIT(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    { (d1), (d2), (d3), { (b0), (b1), (b2), (b3), (b4), (b5), (b6), (b7) } }

/* The common head of the system, boot services and runtime services tables. Its 24 bytes put the
   first member after it at offset 24, and the 64-bit Signature gives these tables an alignment of
   8. */
typedef struct {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");

/* ------------------------------------------------------------------ memory */

enum EFI_MEMORY_TYPE : UINT32 {
    /* The values come from the position in the list, starting at 0: EfiLoaderData is 2,
       EfiConventionalMemory 7, EfiMaxMemoryType 16. The firmware uses the same numbers, so a new
       type goes directly before the last one and nothing is reordered. */
    EfiReservedMemoryType,
    EfiLoaderCode,
    /* The type used for the command line, the memory-reservation record and the processor state
       record. The latter two are read by the kernel after the firmware has exited, so they must
       not come from a boot services type, which the kernel may reuse at once. */
    EfiLoaderData,
    EfiBootServicesCode,
    EfiBootServicesData,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiConventionalMemory,
    EfiUnusableMemory,
    /* The display-info block is allocated with this type, unlike the other records for the kernel,
       so a change of memory type has to be made record by record. */
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiMemoryMappedIO,
    EfiMemoryMappedIOPortSpace,
    EfiPalCode,
    EfiPersistentMemory,
    EfiUnacceptedMemoryType,
    /* The end of the list and not a type of memory. A map may still hold larger numbers, so a
       table indexed by type needs a range check first. */
    EfiMaxMemoryType
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "UEFI enums are 32 bits");

enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages,
    AllocateMaxAddress,
    AllocateAddress,
    MaxAllocateType
};
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4, "UEFI enums are 32 bits");

/* The attributes are single bits that may be combined, so they are tested with & and not with ==.
   The ull suffix makes each mask 64 bits wide, like the Attribute field. */
#define EFI_MEMORY_UC 0x0000000000000001ull
#define EFI_MEMORY_WC 0x0000000000000002ull
#define EFI_MEMORY_WT 0x0000000000000004ull
#define EFI_MEMORY_WB 0x0000000000000008ull
#define EFI_MEMORY_UCE 0x0000000000000010ull
#define EFI_MEMORY_WP 0x0000000000001000ull
#define EFI_MEMORY_RP 0x0000000000002000ull
#define EFI_MEMORY_XP 0x0000000000004000ull
#define EFI_MEMORY_NV 0x0000000000008000ull
#define EFI_MEMORY_MORE_RELIABLE 0x0000000000010000ull
#define EFI_MEMORY_RO 0x0000000000020000ull
#define EFI_MEMORY_SP 0x0000000000040000ull
#define EFI_MEMORY_CPU_CRYPTO 0x0000000000080000ull
/* Bit 63, so it is lost as soon as an attribute word is stored in a UINT32 or UINTN. The exit
   stage uses it to pick the regions that the firmware still needs when the kernel runs. */
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull

/* The version of the layout below. The exit stage hands SetVirtualAddressMap the version it
   obtained together with the descriptor size, not this constant. */
#define EFI_MEMORY_DESCRIPTOR_VERSION 1
/* The unit of page counts in the firmware's interfaces, whatever page size the kernel uses. It
   must stay equal to 1 << EFI_PAGE_SHIFT. Rounding up 10000 bytes gives (10000 + 4095) >> 12 = 3
   pages; in 32 bits the same sum wraps to 0 for a size of 0xfffff001. */
#define EFI_PAGE_SIZE 4096u
#define EFI_PAGE_SHIFT 12

/* One region of the memory map. The firmware may use longer records than this struct, so a map is
   walked by the descriptor size it reports and not by array index: with a size of 48 the second
   record starts at byte 48, while [1] would read at 40. */
typedef struct {
    /* A plain number and not the enumeration, followed by four bytes of padding that bring
       PhysicalStart to offset 8. Because of the padding, two equal regions need not be equal under
       memcmp. */
    UINT32 Type;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    /* Meaningful for runtime regions once a virtual layout has been made. All ones is the mark for
       "not mapped", which the exit stage writes when the firmware refuses the layout. */
    EFI_VIRTUAL_ADDRESS VirtualStart;
    /* Counted in units of EFI_PAGE_SIZE. The field has 64 bits, so shifting it by EFI_PAGE_SHIFT
       does not overflow for real regions, but the result may not fit a UINTN. */
    UINT64 NumberOfPages;
    UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "EFI_MEMORY_DESCRIPTOR");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16, "EFI_MEMORY_DESCRIPTOR");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24, "EFI_MEMORY_DESCRIPTOR");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32, "EFI_MEMORY_DESCRIPTOR");
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR");

/* ------------------------------------------------------------------ device path */

typedef struct {
    /* The head of one node in a device path; the node's own data follows it directly. The struct
       has byte members only, hence an alignment of 1, and can be laid over a node at any address. */
    UINT8 Type;
    UINT8 SubType;
    /* Low byte first, and counting these four header bytes: {0x04, 0x01} means 260 bytes up to the
       next node. It is split into bytes because a node need not be aligned. A walk has to refuse a
       length below 4, as 0 would keep it on the same node for ever. */
    UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "EFI_DEVICE_PATH_PROTOCOL layout");

/* ------------------------------------------------------------------ time */

typedef struct {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    /* Written out so that the bytes before Nanosecond add up to 8 (2 for Year and 6 single ones),
       its natural offset. Pad2 fills the end in the same way, to 16. */
    UINT8 Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
} EFI_TIME;
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME layout");

typedef struct {
    UINT32 Resolution;
    UINT32 Accuracy;
    /* The single byte is followed by three of padding, which makes the size 12 and not 9. */
    BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12, "EFI_TIME_CAPABILITIES layout");

/* ------------------------------------------------------------------ console */

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
/* Named ahead of its definition because the method types below take a pointer to the very struct
   that will hold them. */
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

typedef struct {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
} EFI_INPUT_KEY;
static_assert(sizeof(EFI_INPUT_KEY) == 4, "EFI_INPUT_KEY layout");

/* A protocol method is a plain function pointer, so the caller passes the protocol itself as the
   first argument, as in out->OutputString(out, text). This pattern holds for the input and output
   protocols here; the services of the boot and runtime tables take no such argument. */
typedef EFI_STATUS(EFIAPI* EFI_INPUT_RESET)(struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This,
                                            BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI* EFI_INPUT_READ_KEY)(struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This,
                                               EFI_INPUT_KEY* Key);

typedef struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_INPUT_RESET Reset;
    EFI_INPUT_READ_KEY ReadKeyStroke;
    EFI_EVENT WaitForKey;
} EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8, "ConIn layout");
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12, "ConIn layout");

typedef struct {
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
} SIMPLE_TEXT_OUTPUT_MODE;
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24, "SIMPLE_TEXT_OUTPUT_MODE layout");

typedef EFI_STATUS(EFIAPI* EFI_TEXT_RESET)(struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                           BOOLEAN ExtendedVerification);
/* The string is a zero-terminated run of UTF-16 units, without a length. The parameter is not
   const, which is why console_write_wide casts the qualifier away from its argument. */
typedef EFI_STATUS(EFIAPI* EFI_TEXT_STRING)(struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                            CHAR16* String);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_TEST_STRING)(struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                 CHAR16* String);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_QUERY_MODE)(struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                UINTN ModeNumber, UINTN* Columns, UINTN* Rows);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_MODE)(struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                              UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_ATTRIBUTE)(struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                   UINTN Attribute);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_CLEAR_SCREEN)(struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_CURSOR_POSITION)(
    struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_ENABLE_CURSOR)(struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                   BOOLEAN Visible);

/* Nine method pointers of 4 bytes put Mode at 36. The firmware allocates and fills the struct, so
   methods that the loader does not call must keep their slots: dropping Reset would make
   OutputString call the wrong function. */
typedef struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_TEXT_RESET Reset;
    EFI_TEXT_STRING OutputString;
    EFI_TEXT_TEST_STRING TestString;
    EFI_TEXT_QUERY_MODE QueryMode;
    EFI_TEXT_SET_MODE SetMode;
    EFI_TEXT_SET_ATTRIBUTE SetAttribute;
    EFI_TEXT_CLEAR_SCREEN ClearScreen;
    EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
    EFI_TEXT_ENABLE_CURSOR EnableCursor;
    /* A pointer to state that the firmware keeps up to date, so cursor and attribute values are
       read afresh after output and not cached. */
    SIMPLE_TEXT_OUTPUT_MODE* Mode;
} EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4, "ConOut layout");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 36, "ConOut layout");
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40, "ConOut layout");

/* ------------------------------------------------------------------ runtime services */

enum EFI_RESET_TYPE : UINT32 {
    EfiResetCold,
    EfiResetWarm,
    EfiResetShutdown,
    EfiResetPlatformSpecific
};
static_assert(sizeof(EFI_RESET_TYPE) == 4, "UEFI enums are 32 bits");

typedef struct {
    EFI_GUID CapsuleGuid;
    UINT32 HeaderSize;
    UINT32 Flags;
    UINT32 CapsuleImageSize;
} EFI_CAPSULE_HEADER;

typedef EFI_STATUS(EFIAPI* EFI_GET_TIME)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIME)(EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_GET_WAKEUP_TIME)(BOOLEAN* Enabled, BOOLEAN* Pending,
                                                EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME* Time);
/* MemoryMapSize is in bytes and not in descriptors: 5 records of 48 bytes are passed as 240. The
   call belongs after the exit from boot services and can succeed once per boot, so the exit stage
   does not try again after a failure. */
typedef EFI_STATUS(EFIAPI* EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize,
                                                        UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR* VirtualMap);
typedef EFI_STATUS(EFIAPI* EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID** Address);
/* DataSize is the capacity of the buffer on the way in and the size of the variable on the way
   out. It has to be set before a call, and again before a retry, or the second call works with the
   first one's result. */
typedef EFI_STATUS(EFIAPI* EFI_GET_VARIABLE)(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                             UINT32* Attributes, UINTN* DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_VARIABLE_NAME)(UINTN* VariableNameSize,
                                                       CHAR16* VariableName,
                                                       EFI_GUID* VendorGuid);
typedef EFI_STATUS(EFIAPI* EFI_SET_VARIABLE)(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32* HighCount);
/* The one service of the runtime table that gives no status: it is not expected to come back, so
   there is nobody to report to. */
typedef VOID(EFIAPI* EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, VOID* ResetData);
typedef EFI_STATUS(EFIAPI* EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                               UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_CAPSULE_CAPABILITIES)(
    EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount, UINT64* MaximumCapsuleSize,
    EFI_RESET_TYPE* ResetType);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes,
                                                    UINT64* MaximumVariableStorageSize,
                                                    UINT64* RemainingVariableStorageSize,
                                                    UINT64* MaximumVariableSize);

#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ull

/* The services that stay usable after the exit from boot services. The header and 14 pointers make
   24 + 14 * 4 = 80 bytes, and SetVirtualAddressMap, the fifth pointer, lies at 24 + 4 * 4 = 40. */
typedef struct {
    EFI_TABLE_HEADER Hdr;
    EFI_GET_TIME GetTime;
    EFI_SET_TIME SetTime;
    EFI_GET_WAKEUP_TIME GetWakeupTime;
    EFI_SET_WAKEUP_TIME SetWakeupTime;
    /* Called at most once, between the exit from boot services and the hand-over, and skipped when
       no_virtual_map is set, for instance because the runtime-properties table says that the
       service is absent. */
    EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
    EFI_CONVERT_POINTER ConvertPointer;
    EFI_GET_VARIABLE GetVariable;
    EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
    EFI_SET_VARIABLE SetVariable;
    EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
    EFI_RESET_SYSTEM ResetSystem;
    EFI_UPDATE_CAPSULE UpdateCapsule;
    EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
    EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
} EFI_RUNTIME_SERVICES;
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24, "EFI_RUNTIME_SERVICES layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40, "RT layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48, "RT layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56, "RT layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64, "RT layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 76, "RT layout");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80, "EFI_RUNTIME_SERVICES layout");

/* ------------------------------------------------------------------ boot services */

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };
static_assert(sizeof(EFI_TIMER_DELAY) == 4, "UEFI enums are 32 bits");
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
static_assert(sizeof(EFI_INTERFACE_TYPE) == 4, "UEFI enums are 32 bits");
/* ByProtocol, value 2, is the search that the graphics step makes. It selects by GUID and ignores
   the search key, which is why a null key is passed there. */
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };
static_assert(sizeof(EFI_LOCATE_SEARCH_TYPE) == 4, "UEFI enums are 32 bits");

typedef struct {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    UINT32 OpenCount;
} EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 16, "open information layout");

#define TPL_APPLICATION 4
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define TPL_HIGH_LEVEL 31

#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u
/* Not a single flag: 0x201 contains EVT_NOTIFY_SIGNAL (0x200), and the next value contains both
   that bit and EVT_RUNTIME. Compare these two for equality, since a test with & also matches
   ordinary signal events. */
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201u
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202u

#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001u
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002u
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004u
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008u
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010u
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020u

typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

/* Returns the level that was in force before. That value, and not a constant, goes back to
   RestoreTPL, so that nested raises unwind in the right order. */
typedef EFI_TPL(EFIAPI* EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI* EFI_RESTORE_TPL)(EFI_TPL OldTpl);
/* Memory is read as well as written, except with AllocateAnyPages: it holds the highest acceptable
   address for AllocateMaxAddress and the exact one for AllocateAddress. It must point to a full
   64-bit variable, because the firmware writes 8 bytes through it. */
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type,
                                               EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS* Memory);
/* The firmware does not look up the length, so the caller has to keep the page count of the
   allocation. FreePool, by contrast, needs nothing but the pointer. */
typedef EFI_STATUS(EFIAPI* EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
/* MemoryMapSize goes in as the capacity and comes out as the size, both in bytes. MapKey names
   this state of the map; an allocation or release made afterwards can change the map and make the
   key stale, so nothing of the kind may come between this call and ExitBootServices. */
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_MAP)(UINTN* MemoryMapSize,
                                               EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                               UINTN* DescriptorSize,
                                               UINT32* DescriptorVersion);
/* The buffer comes back with whatever it held before. Callers therefore write each field the
   reader depends on, or clear the whole block as create_display_info_block does. */
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                              VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID* NotifyContext, EFI_EVENT* Event);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                          UINT64 TriggerTime);
typedef EFI_STATUS(EFIAPI* EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT* Event,
                                               UINTN* Index);
typedef EFI_STATUS(EFIAPI* EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CHECK_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle,
                                                           EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             EFI_GUID* Protocol,
                                                             VOID* OldInterface,
                                                             VOID* NewInterface);
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             EFI_GUID* Protocol,
                                                             VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                VOID** Interface);
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID* Protocol, EFI_EVENT Event,
                                                         VOID** Registration);
/* BufferSize counts bytes: two handles need 8. With a size of 0 and no buffer the call serves as a
   query, answering EFI_BUFFER_TOO_SMALL and the size needed, or EFI_NOT_FOUND when no handle
   matches. */
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              EFI_GUID* Protocol, VOID* SearchKey,
                                              UINTN* BufferSize, EFI_HANDLE* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_DEVICE_PATH)(EFI_GUID* Protocol,
                                                   EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                   EFI_HANDLE* Device);
/* Adds the entry for a GUID, replaces it if there is one, or removes it when Table is null. The
   firmware keeps the pointer and makes no copy, so the block has to outlive its entry;
   remove_config_table frees the block only after the entry is gone. */
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID* Guid, VOID* Table);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                           VOID* SourceBuffer, UINTN SourceSize,
                                           EFI_HANDLE* ImageHandle);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize,
                                            CHAR16** ExitData);
typedef EFI_STATUS(EFIAPI* EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                     UINTN ExitDataSize, CHAR16* ExitData);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
/* MapKey must come from the latest GetMemoryMap. A stale key gives EFI_INVALID_PARAMETER, and by
   then some boot services may have stopped, so what may follow is a new memory map and another
   attempt, not a normal clean-up. */
typedef EFI_STATUS(EFIAPI* EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64* Count);
/* With a 32-bit UINTN the longest single wait is 4294967295 microseconds, about 71 minutes. */
typedef EFI_STATUS(EFIAPI* EFI_STALL)(UINTN Microseconds);
/* The exact parameter types decide where the arguments travel. On ARM a 64-bit value starts at an
   even register, so Timeout goes in r0, r1 stays unused, WatchdogCode takes r2 and r3, and the
   rest goes on the stack. Declaring WatchdogCode as UINTN would shift everything after it. */
typedef EFI_STATUS(EFIAPI* EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode,
                                                   UINTN DataSize, CHAR16* WatchdogData);
typedef EFI_STATUS(EFIAPI* EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                   EFI_HANDLE* DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath,
                                                   BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI* EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                      EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                              VOID** Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                               EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL_INFORMATION)(
    EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
    UINTN* EntryCount);
typedef EFI_STATUS(EFIAPI* EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle,
                                                     EFI_GUID*** ProtocolBuffer,
                                                     UINTN* ProtocolBufferCount);
/* Here the count is in handles, whereas LocateHandle counts bytes. The firmware allocates the
   array, and the caller releases it with FreePool. */
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     EFI_GUID* Protocol, VOID* SearchKey,
                                                     UINTN* NoHandles, EFI_HANDLE** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(EFI_GUID* Protocol, VOID* Registration,
                                                VOID** Interface);
/* Pairs of GUID pointer and interface follow the handle, ended by a null pointer. The compiler
   checks none of them, and without the null the firmware would read on through the stack.
   Installing takes the address of the handle, because it may create one; uninstalling takes the
   handle itself. */
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE* Handle, ...);
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI* EFI_CALCULATE_CRC32)(VOID* Data, UINTN DataSize, UINT32* Crc32);
typedef VOID(EFIAPI* EFI_COPY_MEM)(VOID* Destination, VOID* Source, UINTN Length);
typedef VOID(EFIAPI* EFI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
/* The event group is a const pointer here, so a GUID constant can be passed by its address without
   efi_guid_arg. */
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                CONST VOID* NotifyContext,
                                                CONST EFI_GUID* EventGroup, EFI_EVENT* Event);

#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ull

/* Valid until ExitBootServices succeeds; after that no pointer in it may be called. The header and
   44 pointers make 24 + 44 * 4 = 200 bytes, and the position of a member is its meaning, so unused
   services stay in the list. */
typedef struct {
    EFI_TABLE_HEADER Hdr;
    EFI_RAISE_TPL RaiseTPL;
    EFI_RESTORE_TPL RestoreTPL;
    EFI_ALLOCATE_PAGES AllocatePages;
    EFI_FREE_PAGES FreePages;
    EFI_GET_MEMORY_MAP GetMemoryMap;
    EFI_ALLOCATE_POOL AllocatePool;
    EFI_FREE_POOL FreePool;
    EFI_CREATE_EVENT CreateEvent;
    EFI_SET_TIMER SetTimer;
    EFI_WAIT_FOR_EVENT WaitForEvent;
    EFI_SIGNAL_EVENT SignalEvent;
    EFI_CLOSE_EVENT CloseEvent;
    EFI_CHECK_EVENT CheckEvent;
    EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
    EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
    EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
    EFI_HANDLE_PROTOCOL HandleProtocol;
    /* Holds the slot at offset 92. Without it RegisterProtocolNotify and everything after it would
       move down by 4, and LocateHandle would no longer be at 100. */
    VOID* Reserved;
    EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
    EFI_LOCATE_HANDLE LocateHandle;
    EFI_LOCATE_DEVICE_PATH LocateDevicePath;
    EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
    EFI_IMAGE_LOAD LoadImage;
    EFI_IMAGE_START StartImage;
    EFI_EXIT Exit;
    EFI_IMAGE_UNLOAD UnloadImage;
    EFI_EXIT_BOOT_SERVICES ExitBootServices;
    EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
    EFI_STALL Stall;
    EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
    EFI_CONNECT_CONTROLLER ConnectController;
    EFI_DISCONNECT_CONTROLLER DisconnectController;
    EFI_OPEN_PROTOCOL OpenProtocol;
    EFI_CLOSE_PROTOCOL CloseProtocol;
    EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
    EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
    EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
    EFI_LOCATE_PROTOCOL LocateProtocol;
    EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
    EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
    EFI_CALCULATE_CRC32 CalculateCrc32;
    EFI_COPY_MEM CopyMem;
    EFI_SET_MEM SetMem;
    EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;
/* A slot inserted or dropped shifts the later offsets and stops the build here. Two slots
   exchanged between pinned ones leave these offsets as they are, so the order of the members
   themselves is kept by hand. */
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 56, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108,
              "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 168,
              "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 184, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196, "EFI_BOOT_SERVICES layout");
static_assert(sizeof(EFI_BOOT_SERVICES) == 200, "EFI_BOOT_SERVICES layout");

/* ------------------------------------------------------------------ system table */

typedef struct {
    /* An entry of the array that find_config_table walks. What VendorTable points to depends on
       the GUID alone, so the caller casts the result to the type that belongs to the GUID it asked
       for. */
    EFI_GUID VendorGuid;
    VOID* VendorTable;
} EFI_CONFIGURATION_TABLE;
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16, "configuration table");
/* The stride of the array: entry 3 starts at byte 60. Padding here would make the lookup compare
   GUIDs at the wrong places from the second entry on. */
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "configuration table entries are 20 bytes");

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull

typedef struct {
    /* The root from which the loader reaches the console, both service tables and the
       configuration tables. Twelve members of 4 bytes after the header give 24 + 12 * 4 = 72. */
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    EFI_BOOT_SERVICES* BootServices;
    /* Count and array change when InstallConfigurationTable adds or removes an entry, and the
       array may move. find_config_table therefore reads both from the system table on each lookup,
       and no pointer to an entry should be kept across an installation. */
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
} EFI_SYSTEM_TABLE;
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68, "EFI_SYSTEM_TABLE layout");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72, "EFI_SYSTEM_TABLE layout");

/* ------------------------------------------------------------------ loaded image */

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000

typedef struct {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    VOID* Reserved;
    /* In bytes, not in UTF-16 units, and possibly odd: 9 bytes give 9 >> 1 = 4 units for the
       command line, while the TPM measurement covers the 9 bytes. */
    UINT32 LoadOptionsSize;
    VOID* LoadOptions;
    VOID* ImageBase;
    /* Being 64 bits wide it needs an offset that is a multiple of 8, so four bytes of padding
       follow ImageBase at 32 and this field lies at 40. Unload ends at 60, and the struct is
       filled up to 64. */
    UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_IMAGE_UNLOAD Unload;
} EFI_LOADED_IMAGE_PROTOCOL;
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 16, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24, "loaded image");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 48, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56, "loaded image layout");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64, "loaded image layout");

/* ------------------------------------------------------------------ runtime properties */

#define EFI_RT_PROPERTIES_TABLE_VERSION 0x1
/* One bit per runtime service, numbered independently of the table: SetVirtualAddressMap is the
   fifth pointer there but bit 7 here. A bit cannot be worked out from a member's position. */
#define EFI_RT_SUPPORTED_GET_TIME 0x0001
#define EFI_RT_SUPPORTED_SET_TIME 0x0002
#define EFI_RT_SUPPORTED_GET_WAKEUP_TIME 0x0004
#define EFI_RT_SUPPORTED_SET_WAKEUP_TIME 0x0008
#define EFI_RT_SUPPORTED_GET_VARIABLE 0x0010
#define EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME 0x0020
#define EFI_RT_SUPPORTED_SET_VARIABLE 0x0040
/* The bit that check_runtime_properties tests. A firmware that reports 0x3f7f offers the other 13
   services but not this one, and so sets no_virtual_map. */
#define EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP 0x0080
#define EFI_RT_SUPPORTED_CONVERT_POINTER 0x0100
#define EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT 0x0200
#define EFI_RT_SUPPORTED_RESET_SYSTEM 0x0400
#define EFI_RT_SUPPORTED_UPDATE_CAPSULE 0x0800
#define EFI_RT_SUPPORTED_QUERY_CAPSULE_CAPABILITIES 0x1000
#define EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO 0x2000
/* The 14 bits above together, (1 << 14) - 1. It serves as the mask that drops unknown higher bits
   and as the assumed value when the firmware has no properties table, so silence counts as full
   support. */
#define EFI_RT_SUPPORTED_ALL 0x3fff

typedef struct {
    UINT16 Version;
    UINT16 Length;
    UINT32 RuntimeServicesSupported;
} EFI_RT_PROPERTIES_TABLE;
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4, "RT properties");
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8, "EFI_RT_PROPERTIES_TABLE layout");

/* ------------------------------------------------------------------ GUIDs */

/* Constants in read-only data (internal linkage: each file has its own copy, reached relative
 * to the code, never through the GOT); the loader passes their addresses to the firmware. */
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID =
    EFI_GUID_INIT(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
/* GUIDs are compared by content and not by address, since the same constant has a different
   address in another source file. */
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID =
    EFI_GUID_INIT(0xeb66918a, 0x7eef, 0x402a, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9);
constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x387477c2, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
/* Differs from the text output GUID in a single digit, the last of the first group (c1 against
   c2). A comparison has to cover the whole 16 bytes, and a copied line is easily left unchanged. */
constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x387477c1, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID =
    EFI_GUID_INIT(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

/* The firmware's interfaces take non-const GUID pointers; the GUIDs themselves stay const. */
inline EFI_GUID* efi_guid_arg(const EFI_GUID& guid)
{
    /* The result is the address of the argument itself, so pass a named GUID and not a temporary,
       which would be gone after the full expression. Removing const is valid as long as the
       firmware just reads through the pointer; the constants lie in read-only data. */
    return const_cast<EFI_GUID*>(&guid);
}

#endif
