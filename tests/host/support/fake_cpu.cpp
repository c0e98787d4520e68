/*
 * Serves the loader's register reads from one shared set of values that tests can change between
 * calls.
 */
#include "support/fake_cpu.h"

#include "uefi/cpu_registers.h"

namespace fake_cpu {

Registers& registers()
{
    static Registers r;
    return r;
}

void reset()
{
    registers() = Registers{};
}

}  // namespace fake_cpu

extern "C" {

uint32_t cpu_read_cpsr()
{
    return fake_cpu::registers().cpsr;
}

uint32_t cpu_read_sctlr()
{
    return fake_cpu::registers().sctlr;
}

// The value is returned in any mode; only the counter tells. The default CPSR is not in HYP mode,
// so a read straight after reset() counts.
uint32_t cpu_read_hsctlr()
{
    fake_cpu::Registers& r = fake_cpu::registers();
    if ((r.cpsr & CPSR_MODE_MASK) != CPSR_MODE_HYP)
        ++r.hsctlr_reads_outside_hyp;
    return r.hsctlr;
}

uint32_t cpu_read_id_mmfr0()
{
    return fake_cpu::registers().id_mmfr0;
}

}  // extern "C"
