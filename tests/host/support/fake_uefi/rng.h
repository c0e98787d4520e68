// The random number generator of the fake firmware: EFI_RNG_PROTOCOL with GetInfo and GetRNG.
//
// The protocol is absent until a test installs it, with the algorithms it offers (the first is
// its default). Its bytes are deterministic and never zero: byte k of everything it has handed
// out is stream_byte(k), so a test knows exactly which bytes went where, and a zeroed copy is
// told apart from a live one. GetRNG answers EFI_UNSUPPORTED for an algorithm it does not offer
// (NULL asks for the default; with no algorithm at all there is none). Failures are injected as
// for any service ("RNG.GetRNG", "RNG.GetInfo"); with fill_on_failure a failing GetRNG still
// scribbles bytes into the buffer first, as a driver that fails half way would.
#pragma once

#include <cstdint>
#include <vector>

#include "support/fake_uefi/machine.h"
#include "uefi/efi_rng.h"

namespace fake_uefi {

// A deterministic generator algorithm that drivers offer as their default.
constexpr EFI_GUID kRngAlgorithmCtrDrbg =
    EFI_GUID_INIT(0x44f0de6e, 0x4d8c, 0x4045, 0xa8, 0xc7, 0x4d, 0xd1, 0x68, 0x85, 0x6b, 0x9e);

struct Rng : Machine::Extension {
    EFI_RNG_PROTOCOL protocol{};
    EFI_HANDLE handle = nullptr;       // set while the protocol is installed
    std::vector<EFI_GUID> algorithms;  // offered; the first is the default
    bool fill_on_failure = false;
    uint64_t produced = 0;             // bytes handed out (or scribbled) so far

    static uint8_t stream_byte(uint64_t k) { return static_cast<uint8_t>((k * 73 + 0x5a) % 255 + 1); }
    // The n bytes of the stream from byte `from` on.
    static std::vector<uint8_t> stream(uint64_t from, size_t n);

    void install(Machine& m, std::vector<EFI_GUID> offered = {EFI_RNG_ALGORITHM_RAW,
                                                              kRngAlgorithmCtrDrbg});
};

}  // namespace fake_uefi
