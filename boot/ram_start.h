/*
 * RAM-start finder: reads the bootloader's device tree for the lowest usable memory. Runs before
 * the GOT fix-up, with the caches as the bootloader left them: no global data, no GOT entry, no
 * unaligned access.
 */
#ifndef KELTU_BOOT_RAM_START_H
#define KELTU_BOOT_RAM_START_H

#include <stdint.h>

extern "C" uint32_t refine_ram_start_from_dt(uint32_t guess, const void* tree);

#endif
