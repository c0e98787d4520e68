// The processor registers that the loader reads (uefi/cpu_registers.h), as values a host test
// sets. Reading HSCTLR outside HYP mode is recorded as a fault: the real processor would take
// an undefined-instruction exception.
#pragma once

#include <cstdint>

namespace fake_cpu {

struct Registers {
    uint32_t cpsr = 0x600001d3;   // SVC mode, IRQ and FIQ masked
    uint32_t sctlr = 0x00c5187d;  // MMU, caches on
    uint32_t hsctlr = 0x30c50838;
    uint32_t id_mmfr0 = 0x10201105; // VMSA field 5: long descriptors
    unsigned hsctlr_reads_outside_hyp = 0;
};

// The registers that the next reads return; reset() puts back the values above.
Registers& registers();
void reset();

}  // namespace fake_cpu
