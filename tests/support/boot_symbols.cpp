// What the linker script and boot/bss.S provide on the target, for host builds of the
// start-up code's procedures.
#include <stdint.h>

extern "C" {
uint8_t* heap_end;
uint8_t* heap_start;
uint32_t crc32_lookup_table[256];
uint32_t heap_live_count;
uint8_t* heap_cursor;
extern const uint8_t payload_start[8] = {};
extern const uint8_t payload_size_word[4] = {};
extern const uint8_t payload_end[1] = {};
}
