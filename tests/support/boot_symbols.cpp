// What the linker script and boot/bss.S provide on the target, for host builds of the
// start-up code's procedures and of the loader. The size word and the information table are
// writable here so that a test can describe the kernel that the image carries (the loader
// refuses one that does not fit its window); at load they describe an empty kernel.
#include <stdint.h>

#include "boot/image_layout.h"

extern "C" {
uint8_t* heap_end;
uint8_t* heap_start;
uint32_t crc32_lookup_table[256];
uint32_t heap_live_count;
uint8_t* heap_cursor;
extern const uint8_t payload_start[8] = {};
uint8_t payload_size_word[4] = {};
extern const uint8_t payload_end[1] = {};
struct image_info_table image_info_table = {6, BOOT_INFO_TAG, 0, 0, BOOT_KERNEL_OFFSET,
                                            BOOT_HEAP_SIZE, 0};
}
