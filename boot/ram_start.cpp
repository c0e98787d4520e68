// RAM-start finder. Until it reads the device tree, the guess stands.

#include "boot/ram_start.h"

extern "C" uint32_t refine_ram_start_from_dt(uint32_t guess, const void*)
{
    return guess;
}
