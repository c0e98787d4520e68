/*
 * The processor registers that the loader reads: CPSR, SCTLR, HSCTLR and ID_MMFR0. On the
 * target they are read directly (boot/arm.h names the CP15 registers); host builds have no such
 * registers, and their tests feed values through definitions of their own of these functions.
 */
#ifndef KELTU_UEFI_CPU_REGISTERS_H
#define KELTU_UEFI_CPU_REGISTERS_H

#include <stdint.h>

#define CPSR_MODE_MASK 0x1fu
#define CPSR_MODE_HYP 0x1au
#define ID_MMFR0_VMSA_MASK 0xfu

#if defined(__arm__)

#include "boot/arm.h"

static inline uint32_t cpu_read_cpsr()
{
    uint32_t v;
    asm volatile("mrs %0, cpsr" : "=r"(v));
    return v;
}
static inline uint32_t cpu_read_sctlr() { return read_sctlr(); }
/* Only in HYP mode: HSCTLR is UNDEFINED to a mode below it. */
static inline uint32_t cpu_read_hsctlr() { return read_hsctlr(); }
static inline uint32_t cpu_read_id_mmfr0() { return read_id_mmfr0(); }

#else

extern "C" {
uint32_t cpu_read_cpsr();
uint32_t cpu_read_sctlr();
uint32_t cpu_read_hsctlr();
uint32_t cpu_read_id_mmfr0();
}

#endif

#endif
