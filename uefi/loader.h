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

}  // extern "C"

#endif
