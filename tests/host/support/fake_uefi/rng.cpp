// EFI_RNG_PROTOCOL of the fake firmware (see rng.h).

#include "support/fake_uefi/rng.h"

#include <cstring>

namespace fake_uefi {

// Computes the bytes without touching `produced`, so a test can predict output before or after the
// calls. stream(0, 3) is 91, 164, 237.
std::vector<uint8_t> Rng::stream(uint64_t from, size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = stream_byte(from + i);
    return out;
}

void Rng::install(Machine& m, std::vector<EFI_GUID> offered)
{
    // A repeated install replaces only the list: the handle stays, and the stream goes on from
    // `produced`.
    algorithms = std::move(offered);
    if (handle == nullptr) {
        handle = m.new_handle();
        m.install_protocol(handle, EFI_RNG_PROTOCOL_GUID, &protocol);
    }
}

namespace {

std::string algorithm_text(const EFI_GUID* algorithm)
{
    if (algorithm == nullptr)
        return "default";
    if (guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW))
        return "raw";
    return guid_text(*algorithm);
}

// Advances `produced` once per byte, so calls continue one stream: after a 16-byte request the
// next starts at stream_byte(16).
void fill(Rng& rng, UINT8* out, UINTN length)
{
    for (UINTN i = 0; i < length; ++i)
        out[i] = Rng::stream_byte(rng.produced++);
}

EFI_STATUS EFIAPI get_info(EFI_RNG_PROTOCOL* self, UINTN* list_size, EFI_RNG_ALGORITHM* list)
{
    ServiceCall call("RNG.GetInfo", strprintf("size=%u", list_size ? *list_size : 0u));
    if (call.injected())
        return call.status();
    Rng& rng = call.machine().state<Rng>();
    if (self != &rng.protocol || list_size == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    const UINTN need = static_cast<UINTN>(rng.algorithms.size() * sizeof(EFI_RNG_ALGORITHM));
    // Tested before the size, so an empty list is EFI_UNSUPPORTED even for a size query.
    if (need == 0)
        return call.finish(EFI_UNSUPPORTED);
    // With two 16-byte GUIDs need is 32; a caller passing size 0 and a null list gets 32 back,
    // because the list pointer is checked only afterwards.
    if (*list_size < need) {
        *list_size = need;
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    if (list == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    copy_bytes(list, rng.algorithms.data(), need);
    *list_size = need;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL* self, EFI_RNG_ALGORITHM* algorithm, UINTN length,
                          UINT8* out)
{
    ServiceCall call("RNG.GetRNG", algorithm_text(algorithm) + strprintf(" length=%u", length));
    Rng& rng = call.machine().state<Rng>();
    if (call.injected()) {
        // This runs ahead of the argument checks, hence its own null test. The scribbled bytes use
        // up the stream, so a retry receives later ones.
        if (rng.fill_on_failure && out != nullptr)
            fill(rng, out, length);
        return call.status();
    }
    if (self != &rng.protocol || out == nullptr || length == 0)
        return call.finish(EFI_INVALID_PARAMETER);
    // The algorithm decides only whether the request is accepted; the bytes are the same for each
    // one offered.
    bool offered = false;
    if (algorithm == nullptr)
        offered = !rng.algorithms.empty();
    for (const EFI_GUID& a : rng.algorithms)
        offered = offered || (algorithm != nullptr && guid_equal(a, *algorithm));
    if (!offered)
        return call.finish(EFI_UNSUPPORTED);
    fill(rng, out, length);
    return call.finish(EFI_SUCCESS);
}

}  // namespace
}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(rng)
{
    // The function pointers are set here, so install only has to publish the protocol.
    fake_uefi::Rng& rng = machine.state<fake_uefi::Rng>();
    rng.protocol.GetInfo = &fake_uefi::get_info;
    rng.protocol.GetRNG = &fake_uefi::get_rng;
}
