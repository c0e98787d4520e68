// The start-up code's continuation entry, for fuzz builds that link the whole loader: no fuzz
// target reaches the hand-over, so reaching it is a finding.

#include <cstdint>
#include <cstdlib>

extern "C" [[noreturn]] void uefi_boot_continue(uint32_t, void*, uint32_t)
{
    std::abort();
}
