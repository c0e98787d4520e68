// What the target provides outside the loader's C++ code, for fuzz builds that link the whole
// loader: the start-up code's continuation entry (no fuzz target reaches the hand-over, so
// reaching it is a finding) and the processor registers (a fixed SVC-mode state).

#include <cstdint>
#include <cstdlib>

extern "C" {

[[noreturn]] void uefi_boot_continue(uint32_t, void*, uint32_t)
{
    std::abort();
}

uint32_t cpu_read_cpsr() { return 0x600001d3; }
uint32_t cpu_read_sctlr() { return 0x00c5187d; }
uint32_t cpu_read_hsctlr() { return 0; }
uint32_t cpu_read_id_mmfr0() { return 0x10201105; }

}  // extern "C"
