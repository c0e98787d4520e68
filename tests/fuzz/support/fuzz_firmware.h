// A minimal firmware for the fuzz targets: pools from the host heap at their exact size (so
// the sanitizer sees any access past a block), a console that checks what it is handed, and a
// count of the pool blocks still held.
#pragma once

#include "uefi/loader.h"

namespace fuzz_firmware {

// Sets system_table to the minimal firmware, and the loader's settings to their initial values.
void reset();
// Pool blocks allocated and not freed.
int live_blocks();

}  // namespace fuzz_firmware
