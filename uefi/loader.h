/*
 * The UEFI loader's shared records, settings and routines: what every file of uefi/ may use.
 *
 * Contract of the loader as a whole:
 * - Every firmware call goes through `system_table`, set once on entry.
 * - A failure is an EFI_STATUS returned up the chain; the firmware's status is passed on unless
 *   a routine documents a fixed code of its own.
 * - All globals live in initialised data (the zero-filled area belongs to the start-up code and
 *   is cleared after the loader has handed over); nothing reaches a global through the GOT.
 * - Console messages are log_printf formats that begin with a level marker (LOG_ERR ...).
 */
#ifndef KELTU_UEFI_LOADER_H
#define KELTU_UEFI_LOADER_H

#include <stdarg.h>

#include "uefi/efi.h"
#include "uefi/efi_file.h"
#include "uefi/efi_graphics.h"

extern "C" {

/* ------------------------------------------------------------------ entry and boot sequence */

/* The firmware's system table; NULL until the entry sets it, then never changed. */
extern EFI_SYSTEM_TABLE* system_table;

EFI_STATUS uefi_image_entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

/* Builds the command line from the load options and parses its options. Writes *cmdline only
 * on success; on failure nothing stays allocated. */
EFI_STATUS take_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char** cmdline);

/* The boot sequence, in its fixed order. Returns only on failure, with the failing step's
 * status. */
EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                             UINT32 image_addr, char* cmdline);

/* VendorTable of the first configuration-table entry with this GUID, or NULL. */
void* find_config_table(EFI_GUID guid);

/* Removes the configuration table under this GUID and frees its pool block. When the firmware
 * refuses the removal the block stays allocated: the table still points at it. */
void remove_config_table(const EFI_GUID& guid, void* block);

/* The device-tree and firmware-exit stage: returns only on failure. */
EFI_STATUS prepare_device_tree_and_leave_firmware(EFI_HANDLE image_handle,
                                                  EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                  UINT32 image_addr, char* cmdline);

/* An empty memory-reservation list for the kernel, installed under MEMRESERVE_TABLE_GUID. */
struct memreserve_record {
    UINT32 size;
    UINT32 count;
    UINT64 next;
};
static_assert(sizeof(memreserve_record) == 16, "memreserve_record layout");
static_assert(offsetof(memreserve_record, count) == 4, "memreserve_record layout");
static_assert(offsetof(memreserve_record, next) == 8, "memreserve_record layout");

constexpr EFI_GUID MEMRESERVE_TABLE_GUID =
    EFI_GUID_INIT(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2);

/* ------------------------------------------------------------------ settings */

/* Initial values: log_level 7, no_kaslr 1, every other setting 0. */
extern INT32 log_level;      /* a message of level n prints when log_level > n */
extern UINT8 no_kaslr;       /* accepted, not acted on */
extern UINT8 option_flag0;   /* accepted, not acted on */
extern UINT8 no_initrd;      /* "noinitrd": load no initrd */
extern UINT8 no_chunk;       /* accepted, not acted on */
extern UINT8 no_virtual_map; /* no runtime virtual map, no SetVirtualAddressMap */
extern UINT8 disable_pci_dma; /* PCI bus mastering off before the firmware exit */

/* ------------------------------------------------------------------ options */

/* Parses one command line (NULL does nothing) on a copy and sets the settings. Fails only when
 * the copy cannot be allocated, with AllocatePool's status. */
EFI_STATUS parse_boot_options(const char* cmdline);

/* Splits off the token at args (a non-blank), writing NULs into it; *param = name, *val = value
 * or NULL. Returns where the next token starts. */
char* next_option_token(char* args, char** param, char** val);

/* 1 when word is one whole element of the ","-separated list, else 0. */
UINT8 list_has_option(const char* list, const char* word);

UINT8 option_flag0_is_clear(void);

/* The items of a "video=efifb:" value (the text after "efifb:"): the wanted graphics mode. */
void parse_framebuffer_options(const char* items);

/* ------------------------------------------------------------------ graphics */

/* The wanted graphics mode, from the "video=efifb:" items. All zero at load (kind 0: keep the
 * firmware's mode); only parse_framebuffer_options writes it and only setup_graphics_output
 * reads it. An item writes kind and the fields its kind reads; the others keep their values. */
enum graphics_option_kind : UINT32 {
    graphics_keep_mode = 0,
    graphics_mode_number = 1,  /* mode_or_width: the mode number */
    graphics_resolution = 2,   /* width, height, pixel_format (<0 any), bits_per_pixel (0 any) */
    graphics_auto = 3,         /* the largest mode, then the deepest */
    graphics_list = 4,         /* list the modes and wait for a key */
};

struct graphics_option_record {
    UINT32 kind;
    UINT32 mode_or_width;
    UINT32 height;
    INT32 pixel_format;
    UINT8 bits_per_pixel;
};

extern graphics_option_record graphics_option;

/* 1 when s begins with prefix (case matters; an empty prefix always matches), else 0. */
int has_prefix(const char* s, const char* prefix);

/* The framebuffer description left for the kernel under DISPLAY_INFO_TABLE_GUID: 64 bytes of
 * EfiACPIReclaimMemory pool, packed little-endian fields; the kernel reads it, so the layout is
 * fixed. Bytes without a field stay zero. */
struct __attribute__((packed)) display_info_block {
    UINT8 zero_00[15];
    UINT8 display_type;           /* 0x70: a linear framebuffer set up by the firmware */
    UINT8 zero_10[2];
    UINT16 width;
    UINT16 height;
    UINT16 bits_per_pixel;
    UINT32 framebuffer_base_low;
    UINT32 framebuffer_size;      /* line_length * height */
    UINT8 zero_20[4];
    UINT16 line_length;           /* bytes per scan line */
    UINT8 red_size;
    UINT8 red_position;
    UINT8 green_size;
    UINT8 green_position;
    UINT8 blue_size;
    UINT8 blue_position;
    UINT8 reserved_size;
    UINT8 reserved_position;
    UINT8 zero_2e[4];
    UINT16 fixed_one;             /* 1 */
    UINT8 zero_34[2];
    UINT32 flags;                 /* bit 0 always; bit 1: framebuffer_base_high is not 0 */
    UINT32 framebuffer_base_high;
    UINT8 zero_3e[2];
};
static_assert(sizeof(display_info_block) == 64, "display_info_block layout");
static_assert(offsetof(display_info_block, display_type) == 0x0f, "display_info_block layout");
static_assert(offsetof(display_info_block, width) == 0x12, "display_info_block layout");
static_assert(offsetof(display_info_block, height) == 0x14, "display_info_block layout");
static_assert(offsetof(display_info_block, bits_per_pixel) == 0x16, "display_info_block layout");
static_assert(offsetof(display_info_block, framebuffer_base_low) == 0x18,
              "display_info_block layout");
static_assert(offsetof(display_info_block, framebuffer_size) == 0x1c,
              "display_info_block layout");
static_assert(offsetof(display_info_block, line_length) == 0x24, "display_info_block layout");
static_assert(offsetof(display_info_block, red_size) == 0x26, "display_info_block layout");
static_assert(offsetof(display_info_block, green_size) == 0x28, "display_info_block layout");
static_assert(offsetof(display_info_block, blue_size) == 0x2a, "display_info_block layout");
static_assert(offsetof(display_info_block, reserved_size) == 0x2c, "display_info_block layout");
static_assert(offsetof(display_info_block, reserved_position) == 0x2d,
              "display_info_block layout");
static_assert(offsetof(display_info_block, fixed_one) == 0x32, "display_info_block layout");
static_assert(offsetof(display_info_block, flags) == 0x36, "display_info_block layout");
static_assert(offsetof(display_info_block, framebuffer_base_high) == 0x3a,
              "display_info_block layout");

#define DISPLAY_TYPE_EFI_FRAMEBUFFER 0x70u
#define DISPLAY_INFO_FLAG_VALID 0x1u
#define DISPLAY_INFO_FLAG_BASE_ABOVE_4G 0x2u

constexpr EFI_GUID DISPLAY_INFO_TABLE_GUID =
    EFI_GUID_INIT(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95);

/* A zeroed block, installed under DISPLAY_INFO_TABLE_GUID, or NULL (nothing left allocated). */
display_info_block* create_display_info_block(void);
/* The entry the boot sequence calls; passes straight on to create_display_info_block. */
display_info_block* create_display_info_block_forwarder(void);
/* Removes the table (its status is not looked at) and frees the block; NULL does nothing. */
void free_display_info_block(display_info_block* block);

/* Position of the mask's lowest set bit and the span from it to the highest set bit; 0 and 0
 * for an empty mask. */
void mask_to_position_and_width(UINT32 mask, UINT8* position, UINT8* size);

/* Describes the device's mode in force into the block (only the fields of the layout). */
void fill_display_info_block(display_info_block* block, const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop);

/* A mode's depth for matching and listing: 32 for every format but PixelBitMask, whose depth is
 * the span of the four masks together (0 when all are 0). */
UINT8 mode_bits_per_pixel(INT32 pixel_format, UINT32 red_mask, UINT32 green_mask,
                          UINT32 blue_mask, UINT32 reserved_mask);

/* Picks the graphics device (a usable one, the console-output device first), sets the wanted
 * mode (or lists the modes), and fills the block. EFI_SUCCESS once the block is filled, even
 * when the wanted mode was refused; else AllocatePool's or LocateHandle's status, or
 * EFI_NOT_FOUND without a usable device, with the block untouched. */
EFI_STATUS setup_graphics_output(display_info_block* block, EFI_GUID* protocol,
                                 UINTN handles_size);

/* Waits for a key on ConIn or for the time to run out: EFI_SUCCESS with *key stored,
 * EFI_TIMEOUT, EFI_UNSUPPORTED without ConIn, else the failing service's status. The timer
 * event is closed on every return after its creation. */
EFI_STATUS wait_for_key_or_timeout(UINT32 microseconds, EFI_INPUT_KEY* key);

/* ------------------------------------------------------------------ command line */

/* The load options as a NUL-terminated UTF-8 pool buffer of at most 1023 bytes of text, *size =
 * its size with the NUL; NULL (and *size untouched) when the buffer cannot be allocated. */
char* load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, UINT32* size);

/* Hands the load options searched for file options; changes nothing in this system. */
void load_options_hook(CHAR16** options, UINT32* options_size);

/* Measures size bytes at data as tagged event number `event` (see tagged_event_table). */
EFI_STATUS extend_pcr_with_tagged_event(const void* data, UINT32 size, UINT32 event);

#define TAGGED_EVENT_INITRD 0u
#define TAGGED_EVENT_LOAD_OPTIONS 1u

/* ------------------------------------------------------------------ TPM */

/* One kind of measured event: the register it extends and the tag it is logged with. */
struct tagged_event {
    UINT32 pcr;
    UINT32 tagged_event_id;
    UINT32 tagged_event_data_size; /* bytes of the text that go into the event, NUL included */
    char tagged_event_data[52];    /* NUL-terminated, zero bytes after it */
};
static_assert(sizeof(tagged_event) == 64, "tagged_event layout");
static_assert(offsetof(tagged_event, tagged_event_data) == 12, "tagged_event layout");

/* Indexed by TAGGED_EVENT_INITRD and TAGGED_EVENT_LOAD_OPTIONS. */
extern const tagged_event tagged_event_table[2];

/* The firmware's TPM event log, copied for the kernel under TPM_LOG_TABLE_GUID. */
struct __attribute__((packed)) tpm_log_table {
    UINT32 log_bytes;
    UINT32 preboot_final_events_bytes; /* final-events bytes already there at the copy */
    UINT8 log_format;                  /* EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2 */
    UINT8 log_data[];                  /* log_bytes of events, then 3 zero bytes */
};
static_assert(offsetof(tpm_log_table, preboot_final_events_bytes) == 4, "tpm_log_table layout");
static_assert(offsetof(tpm_log_table, log_format) == 8, "tpm_log_table layout");
static_assert(offsetof(tpm_log_table, log_data) == 9, "tpm_log_table layout");
static_assert(sizeof(tpm_log_table) == 9, "tpm_log_table layout");

#define TPM_LOG_TABLE_EXTRA 12u /* bytes of the record beyond the log itself */

constexpr EFI_GUID TPM_LOG_TABLE_GUID =
    EFI_GUID_INIT(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);

/* Copies the firmware's event log (crypto-agile if it has one, else TCG 1.2) into a new
 * tpm_log_table and installs it. Soft: only a failed allocation prints. */
void install_tpm_event_log_table(void);

/* Size of the crypto-agile event at `event`, with the digest sizes of the Spec ID event
 * `spec_id` (the log's first event); 0 when either fails its tests. Reads only. */
UINT32 tcg2_event_size(const void* event, const void* spec_id);

/* ------------------------------------------------------------------ initrd */

/* Where the kernel finds the initrd: installed under KELTU_EFI_INITRD_MEDIA_GUID. */
struct initrd_location {
    UINT32 base;
    UINT32 size;
};
static_assert(sizeof(initrd_location) == 8, "initrd_location layout");
static_assert(offsetof(initrd_location, size) == 4, "initrd_location layout");

constexpr EFI_GUID KELTU_EFI_INITRD_MEDIA_GUID =
    EFI_GUID_INIT(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);

/* The vendor media device path (then an end node) on which a load-file initrd is offered. */
struct initrd_device_path_bytes {
    UINT8 bytes[24];
};
extern const initrd_device_path_bytes initrd_device_path;

/* Loads the initrd (the load-file device first, measured when not empty; else the "initrd="
 * files) at or below hard_limit and installs its location; *table gets the record when table
 * is not NULL. EFI_SUCCESS also when none is wanted or found; a failure leaves nothing of this
 * step allocated. */
EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, UINT32 soft_limit,
                       UINT32 hard_limit, initrd_location** table);

/* ------------------------------------------------------------------ console and formatting */

/* Level markers that begin a log_printf format. */
#define LOG_MARKER "\001"
#define LOG_ERR LOG_MARKER "3"
#define LOG_WARN LOG_MARKER "4"
#define LOG_INFO LOG_MARKER "6"
#define LOG_DEBUG LOG_MARKER "7"
#define LOG_CONT LOG_MARKER "c"

/* Level-filtered message with the "EFI stub: " prefix, cut at 255 bytes. Returns 0 when
 * dropped, -1 when cut, else the formatted length. */
int log_printf(const char* format, ...);

/* Writes UTF-8 text to ConOut as UTF-16, each LF as CR LF. */
void console_write_text(const char* text);

/* OutputString of ConOut with a NUL-terminated UTF-16 text. */
EFI_STATUS console_write_wide(const CHAR16* text);

/* Bounded formatting: stores at most size bytes, NUL-terminated when size > 0, and returns the
 * length of the complete output. */
int vformat_bounded(char* buffer, UINT32 size, const char* format, va_list args);
int format_bounded(char* buffer, UINT32 size, const char* format, ...);

/* ------------------------------------------------------------------ memory */

/* A copy of the firmware's memory map with room for 32 more descriptors. The kernel reads it
 * when it is installed under BOOT_MEMORY_MAP_TABLE_GUID, so the layout is fixed. */
struct memory_map_record {
    UINT32 size;               /* bytes of descriptors stored by the last GetMemoryMap */
    UINT32 descriptor_size;    /* distance from one descriptor to the next */
    UINT32 descriptor_version;
    UINT32 key;                /* the map key that ExitBootServices takes */
    UINT32 capacity;           /* bytes available for descriptors */
    UINT8 reserved[4];         /* never written */
    UINT8 descriptors[];       /* EFI_MEMORY_DESCRIPTORs, descriptor_size bytes apart */
};
static_assert(offsetof(memory_map_record, descriptor_size) == 4, "memory_map_record layout");
static_assert(offsetof(memory_map_record, key) == 12, "memory_map_record layout");
static_assert(offsetof(memory_map_record, capacity) == 16, "memory_map_record layout");
static_assert(offsetof(memory_map_record, descriptors) == 24, "memory_map_record layout");
static_assert(sizeof(memory_map_record) == 24, "memory_map_record layout");

#define MEMORY_MAP_SPARE_DESCRIPTORS 32u

constexpr EFI_GUID BOOT_MEMORY_MAP_TABLE_GUID =
    EFI_GUID_INIT(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);

#define EFI_MEMORY_HOT_PLUGGABLE 0x0000000000100000ull

/* Takes a snapshot of the memory map into a new pool block (EfiACPIReclaimMemory and installed
 * as a configuration table, before it is filled, when install is non-zero; else EfiLoaderData).
 * Stores the record only on success; after a failure neither the block nor the table remains.
 * A size query that does not answer EFI_BUFFER_TOO_SMALL gives EFI_LOAD_ERROR; one whose record
 * (header, map and spare descriptors) would pass 4 GiB gives EFI_OUT_OF_RESOURCES. */
EFI_STATUS snapshot_memory_map(memory_map_record** map, int install);

/* Whether a map whose descriptors lie descriptor_size bytes apart can be walked: each one a
 * whole EFI_MEMORY_DESCRIPTOR (a shorter distance overlaps them, 0 never advances) on the
 * record's 8-byte alignment (else the 64-bit fields cannot be loaded as such). The firmware
 * chooses the distance; a map that fails this is walked by nobody. */
bool memory_descriptor_size_usable(UINT32 descriptor_size);

/* EfiLoaderData pages for size bytes, anywhere at or below highest. *addr is written only on
 * success; AllocatePages' status is returned. */
EFI_STATUS alloc_pages_below(UINT32 size, UINT32* addr, UINT32 highest);

/* Gives back the pages of size bytes at addr; a size of 0 does nothing. */
void free_page_range(UINT32 size, UINT32 addr);

/* EfiLoaderData pages for size bytes in the first fitting range of conventional memory, in the
 * order of the memory map, starting at or above lowest on an alignment (a power of two; below
 * 0x1000 it counts as 0x1000). A place that would not lie wholly below 4 GiB is passed over.
 * *addr is written only on success; EFI_NOT_FOUND when nothing fits. */
EFI_STATUS alloc_pages_lowest(UINT32 size, UINT32 align, UINT32* addr, UINT32 lowest);

/* Copies copy_size bytes of the block at *block_addr into a new allocation of block_size bytes,
 * at preferred when the firmware gives it, else by alloc_pages_lowest(align, lowest), and
 * stores the new block's address. The old block is left as it is. */
EFI_STATUS relocate_image_copy(UINT32* block_addr, UINT32 copy_size, UINT32 block_size,
                               UINT32 preferred, UINT32 align, UINT32 lowest);

/* ------------------------------------------------------------------ kernel placement */

#define KERNEL_ALLOC_SIZE 0x2200000u   /* 34 MiB taken from the firmware */
#define KERNEL_RESERVE_SIZE 0x2000000u /* 32 MiB kept */
#define KERNEL_BASE_ALIGN 0x200000u
#define KERNEL_RESERVE_OFFSET 0x3000u  /* the window starts this far above the 2 MiB base */
#define KERNEL_IMAGE_OFFSET 0x8000u    /* the kernel destination, above the base */
/* Bytes from the kernel destination to the window's end (32 MiB - 0x5000): room for the
 * unpacked kernel and its BSS. */
#define KERNEL_WINDOW_FROM_IMAGE \
    (KERNEL_RESERVE_SIZE - (KERNEL_IMAGE_OFFSET - KERNEL_RESERVE_OFFSET))

/* Keeps the kernel's 32 MiB window and chooses the kernel destination. On success all four
 * values are stored; on failure none is and nothing stays allocated. A kernel whose unpacked
 * size and BSS figure together pass KERNEL_WINDOW_FROM_IMAGE is refused with EFI_LOAD_ERROR
 * before anything is allocated. loaded_image and image_handle are not read. */
EFI_STATUS place_kernel_image(UINT32* image_addr, UINT32* image_alloc_size, UINT32* reserve_addr,
                              UINT32* reserve_length, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                              EFI_HANDLE image_handle);

/* ------------------------------------------------------------------ CPU state */

/* The processor state at entry and at exit, installed for the kernel under
 * CPU_STATE_TABLE_GUID. */
struct cpu_state_record {
    UINT32 entry_cpsr;
    UINT32 entry_sctlr; /* HSCTLR in HYP mode, else SCTLR */
    UINT32 exit_cpsr;
    UINT32 exit_sctlr;
};
static_assert(sizeof(cpu_state_record) == 16, "cpu_state_record layout");
static_assert(offsetof(cpu_state_record, entry_sctlr) == 4, "cpu_state_record layout");
static_assert(offsetof(cpu_state_record, exit_cpsr) == 8, "cpu_state_record layout");
static_assert(offsetof(cpu_state_record, exit_sctlr) == 12, "cpu_state_record layout");

constexpr EFI_GUID CPU_STATE_TABLE_GUID =
    EFI_GUID_INIT(0xef79e4aa, 0x3c3d, 0x4989, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2);

/* The installed record; NULL until check_cpu_and_record_entry_state allocates it. */
extern cpu_state_record* cpu_state;

/* Reports the entry mode, records and installs the entry state, and refuses a processor without
 * the long-descriptor translation format (EFI_UNSUPPORTED). On any failure the record is
 * neither installed nor allocated any more. */
EFI_STATUS check_cpu_and_record_entry_state(void);

/* Writes the exit words of the installed record. Calls no firmware service. */
void record_exit_cpu_state(void);

/* ------------------------------------------------------------------ Secure Boot */

enum secure_boot_state : INT32 {
    secure_boot_undetermined = 1, /* "SecureBoot" could not be read */
    secure_boot_disabled = 2,
    secure_boot_enabled = 3,
};

/* The Secure Boot state from "SecureBoot", "SetupMode" and "MokSBStateRT". */
secure_boot_state query_secure_boot_state(void);

/* ------------------------------------------------------------------ random seed */

/* The random seed handed to the kernel under SEED_TABLE_GUID (which is also the vendor GUID of
 * the "RandomSeed" variable). The kernel reads it, so the layout is fixed: a size word, then
 * that many seed bytes. The block may be larger than 4 + size; the bytes past the seed are no
 * part of it. */
struct seed_table {
    UINT32 size;     /* seed bytes that follow */
    UINT8 bytes[];
};
static_assert(offsetof(seed_table, bytes) == 4, "seed_table layout");
static_assert(sizeof(seed_table) == 4, "seed_table layout");

constexpr EFI_GUID SEED_TABLE_GUID =
    EFI_GUID_INIT(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);

#define SEED_RNG_BYTES 32u            /* asked of the RNG protocol */
#define SEED_EARLIER_MAX_BYTES 512u   /* the largest earlier table that is merged */

/* Joins 32 bytes of the RNG protocol, the "RandomSeed" variable (deleted once read) and an
 * earlier seed table of at most 512 bytes into a new table in EfiACPIReclaimMemory and installs
 * it. 0 when a table was installed, else an error status; every failure leaves no new block
 * behind, the earlier table installed and untouched, and every seed byte it no longer needs
 * zeroed. Prints warnings only, and never a seed byte. */
EFI_STATUS install_random_seed_table(void);

/* size bytes of the RNG protocol's default algorithm into out: LocateProtocol's status when
 * there is no protocol, else GetRNG's. */
EFI_STATUS fetch_random_bytes(UINTN size, UINT8* out);

/* ------------------------------------------------------------------ image memory attributes */

/* Makes the first exec_size bytes of the region at base read-only and executable and the rest
 * of its total_size bytes non-executable, through EFI_MEMORY_ATTRIBUTE_PROTOCOL (exec_size at
 * most total_size). Nothing happens without the protocol; a failing call ends the routine with
 * a warning, keeping what was changed before it. */
void remap_image_attributes(UINT32 base, UINT32 total_size, UINT32 exec_size);

/* ------------------------------------------------------------------ files named by options */

/* The firmware's text-to-device-path converter: NULL until the first successful lookup, then
 * kept for every later file. */
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_protocol;

/* Loads every file that the option (opt_bytes bytes of UTF-16, "dtb=" or "initrd=") names in the
 * raw load options, back to back into one block of EfiLoaderData pages at or below the limits.
 * EFI_SUCCESS with *addr and *size stored when at least one byte was loaded; EFI_NOT_READY with
 * NULL and 0 stored when no file or only empty files are named; any other status is a failure
 * after which nothing is stored and every page taken has been freed. */
EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                      const CHAR16* option, INT32 opt_bytes, UINT32 soft_limit,
                                      UINT32 hard_limit, UINT32* addr, UINT32* size);

/* The search of the load options for a file option: a position and the UTF-16 units left. */
struct file_option_cursor {
    const CHAR16* position;
    UINT32 units_left;
};

#define FILE_NAME_UNITS 256u /* the name buffer: at most 255 units and a NUL */

/* Finds the next occurrence of the option at or after the cursor and copies the name that
 * follows it (leading slashes and backslashes skipped, ended by NUL, space or line feed, at most
 * 255 units) NUL-terminated into name. Returns 1 and moves the cursor past everything consumed,
 * or 0, with the cursor unchanged, when the option does not occur again. */
int next_file_option_name(file_option_cursor* cursor, const CHAR16* option, INT32 opt_bytes,
                          CHAR16 name[FILE_NAME_UNITS]);

/* ------------------------------------------------------------------ device tree and exit */

constexpr EFI_GUID EFI_DTB_TABLE_GUID =
    EFI_GUID_INIT(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0);

/* The new device tree is one block of 2 MiB; libfdt always gets this size. */
#define KERNEL_TREE_SIZE 0x200000u

/* The four bytes at p as a big-endian number. */
UINT32 load_be32(const void* p);
// Stores v as a big-endian device-tree cell, a byte at a time (p need not be aligned).
void store_be32(UINT8* p, UINT32 v);

/* The firmware's device tree (configuration table) with *size = its totalsize, or NULL (size
 * untouched) when there is none or it fails the header or structural check (common/fdt_check.h):
 * a bad tree of the firmware's is no tree. */
const void* find_firmware_device_tree(UINTN* size);

/* Fills the 2 MiB block `tree` from `source` (tree_size bytes, 0 when unknown) or, with no
 * source, as an empty tree; then no memory reservations, /chosen with "bootargs" (when cmdline
 * is not empty), the system-table address and the four memory-map placeholders, packed.
 * A source must pass the header check, hold its whole totalsize (when tree_size is known) and
 * then the structural check (common/fdt_check.h) before libfdt copies it: a source that fails
 * the first or the last is refused as a bad header. Prints the specific message of a bad or
 * truncated source; nonzero on failure. */
int fill_kernel_device_tree(void* tree, const void* source, UINT32 tree_size,
                            const char* cmdline);

/* What the stage hands through the firmware exit to its callback. */
struct exit_context {
    memory_map_record* map;            /* the final snapshot (set by the callback) */
    EFI_MEMORY_DESCRIPTOR* runtime_descriptors; /* copies of the runtime descriptors */
    UINT32 runtime_descriptor_count;   /* copied by the last layout */
    void* device_tree;                 /* the new tree, whose placeholders get the final map */
    UINT32 runtime_buffer_size;        /* bytes at runtime_descriptors; the copy stops there */
};

typedef EFI_STATUS (*final_map_callback)(memory_map_record* map, void* context);

/* A pool buffer of exactly the current map's size for the runtime descriptors, with the map's
 * descriptor size and version. EFI_LOAD_ERROR when the size query does not answer
 * EFI_BUFFER_TOO_SMALL, else AllocatePool's status. */
EFI_STATUS alloc_runtime_descriptor_buffer(void** buffer, UINTN* descriptor_size,
                                           UINT32* descriptor_version, UINT32* buffer_size);

/* PCI DMA off when asked, the final snapshot installed for the kernel, callback, then
 * ExitBootServices with one retry on EFI_INVALID_PARAMETER. Returns the failing status. */
EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image_handle, void* context,
                                         final_map_callback callback);

/* Set (never cleared) when the first ExitBootServices call answers EFI_INVALID_PARAMETER: the
 * firmware may then have shut parts of boot services down, and a failure path that follows
 * prints nothing and releases nothing (only GetMemoryMap and ExitBootServices are still
 * allowed). */
extern UINT8 boot_services_may_be_down;

/* Lays out the runtime virtual map and writes the final map into the tree's placeholders. */
EFI_STATUS on_final_memory_map(memory_map_record* map, exit_context* context);

/* Gives each runtime descriptor of the map a virtual address (VirtualStart = PhysicalStart
 * with no_virtual_map) and, without no_virtual_map, copies it to out. The copy never passes
 * out_size bytes: a runtime descriptor without room gives EFI_BUFFER_TOO_SMALL. Only whole
 * descriptors are walked; a descriptor size below sizeof(EFI_MEMORY_DESCRIPTOR), or not a
 * multiple of its alignment, gives EFI_INVALID_PARAMETER with nothing changed. */
EFI_STATUS assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR* descriptors, UINT32 map_size,
                                            UINT32 descriptor_size, EFI_MEMORY_DESCRIPTOR* out,
                                            UINT32* count, UINT32 out_size);

/* Ahead of the exit: drivers of PCI devices off bus 0 (VGA controllers excepted) disconnected,
 * Bus Master Enable cleared on every PCI-to-PCI bridge. Never fails the boot. */
void disable_pci_bus_mastering(void);

/* The start-up code's continuation entry (boot/uefi_continue.S): unpacks and enters the
 * kernel. Never returns. The host tests link a recording stand-in in its place. */
[[noreturn]] void uefi_boot_continue(UINT32 kernel_destination, void* tree, UINT32 tree_size);

}  // extern "C"

#endif
