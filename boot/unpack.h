/*
 * Payload unpacking, the boot heap and the halt routine: the start-up code's ordinary
 * procedures (ARM procedure call standard). They reach their globals through the GOT, which the
 * start-up road has fixed before it calls them.
 */
#ifndef KELTU_BOOT_UNPACK_H
#define KELTU_BOOT_UNPACK_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

/* BSS words, in this order (boot/bss.S). */
extern uint8_t* heap_end;           /* first byte past the boot heap */
extern uint8_t* heap_start;         /* first byte of the boot heap */
extern uint32_t crc32_lookup_table[256];
extern uint32_t heap_live_count;    /* blocks handed out and not released */
extern uint8_t* heap_cursor;        /* next free byte; 0 before the first allocation */

/* Unpacks the payload to output; returns only when the kernel lies there whole. */
void unpack_payload(uint8_t* output, uint8_t* heap_start, uint8_t* heap_end);

typedef void (*xz_error_callback)(const char* text);

/* One single-call run of the XZ decoder over input into [output, output + output_limit).
 * Returns 0 on success; -1 after calling on_error with the failure's text. */
int xz_single_call_unpack(const uint8_t* input, uint32_t input_length, uint8_t* output,
                          uint32_t output_limit, xz_error_callback on_error);

/* The text that a decoder result other than XZ_STREAM_END is reported with. */
const char* xz_result_text(int result);

/* Fills crc32_lookup_table (IEEE 802.3, bit-reflected, polynomial 0xEDB88320). */
void crc32_table_fill(void);

/* 8-byte-aligned block of at least size bytes from the boot heap, or null. */
void* heap_alloc(uint32_t size);
/* Gives a block back; memory returns only when every block has been released. */
void heap_release(void* block);

[[noreturn]] void halt_with_message(const char* text);
[[noreturn]] void division_by_zero_trap(void);
[[noreturn]] void buffer_overflow_trap(const char* routine);

}

#endif
