// The processor registers that the loader reads (uefi/cpu_registers.h), for the fuzz targets,
// which link the whole loader: SVC mode with the MMU on, long descriptors present.
#include "uefi/cpu_registers.h"

extern "C" {
uint32_t cpu_read_cpsr() { return 0x600001d3; }
uint32_t cpu_read_sctlr() { return 0x00c5187d; }
uint32_t cpu_read_hsctlr() { return 0; }
uint32_t cpu_read_id_mmfr0() { return 0x10201105; }
}
