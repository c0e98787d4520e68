// EFI_MEMORY_ATTRIBUTE_PROTOCOL of the fake firmware (see memory_attributes.h).

#include "support/fake_uefi/memory_attributes.h"

namespace fake_uefi {

namespace {
// The bits that change() accepts; a request with any other bit is rejected as a whole.
constexpr uint64_t kAccessBits = EFI_MEMORY_RP | EFI_MEMORY_RO | EFI_MEMORY_XP;
constexpr uint64_t kPageMask = EFI_PAGE_SIZE - 1;
}  // namespace

// A new machine does not offer the protocol until this runs. The handle check makes a repeated
// call do nothing, so the protocol is not installed on a second handle.
void MemoryAttributes::install(Machine& m)
{
    if (handle == nullptr) {
        handle = m.new_handle();
        m.install_protocol(handle, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &protocol);
    }
}

void MemoryAttributes::assign(uint64_t base, uint64_t length, uint64_t attributes)
{
    // Both ends round down to a page: base 0x1000 with length 0x2000 sets pages 1 and 2, while a
    // length of 0x800 sets none. Earlier values are overwritten, and kAccessBits is not checked
    // here.
    for (uint64_t p = base >> EFI_PAGE_SHIFT; p < (base + length) >> EFI_PAGE_SHIFT; ++p)
        pages[p] = attributes;
}

uint64_t MemoryAttributes::at(uint64_t address) const
{
    auto it = pages.find(address >> EFI_PAGE_SHIFT);
    return it == pages.end() ? unset : it->second;
}

namespace {

std::string range_text(EFI_PHYSICAL_ADDRESS base, UINT64 length)
{
    return strprintf("base=%#llx length=%#llx", static_cast<unsigned long long>(base),
                     static_cast<unsigned long long>(length));
}

// The last test catches wraparound: 0xfffffffffffff000 + 0x1000 gives 0, which is below base. The
// page loops run while a < base + length and would visit no page after such a wrap.
bool bad_range(EFI_PHYSICAL_ADDRESS base, UINT64 length)
{
    return length == 0 || (base & kPageMask) != 0 || (length & kPageMask) != 0 ||
           base + length < base;
}

EFI_STATUS EFIAPI get_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self,
                                        EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                        UINT64* attributes)
{
    ServiceCall call("MemoryAttribute.GetMemoryAttributes", range_text(base, length));
    if (call.injected())
        return call.status();
    MemoryAttributes& ma = call.machine().state<MemoryAttributes>();
    if (self != &ma.protocol || attributes == nullptr || bad_range(base, length))
        return call.finish(EFI_INVALID_PARAMETER);
    const uint64_t first = ma.at(base);
    // One value can describe the range if its pages all agree; otherwise the answer is
    // EFI_NO_MAPPING and *attributes stays untouched. Pages without an entry take part as unset.
    for (uint64_t a = base; a < base + length; a += EFI_PAGE_SIZE)
        if (ma.at(a) != first)
            return call.finish(EFI_NO_MAPPING);
    *attributes = first;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS change(const char* member, EFI_MEMORY_ATTRIBUTE_PROTOCOL* self,
                  EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes, bool set)
{
    ServiceCall call(std::string("MemoryAttribute.") + member,
                     range_text(base, length) +
                         strprintf(" attributes=%#llx", static_cast<unsigned long long>(attributes)));
    if (call.injected())
        return call.status();
    MemoryAttributes& ma = call.machine().state<MemoryAttributes>();
    // The checks come before the first write, so a rejected call leaves the page map as it was.
    if (self != &ma.protocol || bad_range(base, length) || attributes == 0 ||
        (attributes & ~kAccessBits) != 0)
        return call.finish(EFI_INVALID_PARAMETER);
    for (uint64_t a = base; a < base + length; a += EFI_PAGE_SIZE) {
        const uint64_t old = ma.at(a);
        // Bits not named in the request are kept: setting EFI_MEMORY_XP on a page that has
        // EFI_MEMORY_RO leaves both. A page without an entry starts from unset and gets an entry.
        ma.pages[a >> EFI_PAGE_SHIFT] = set ? old | attributes : old & ~attributes;
    }
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI set_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self,
                                        EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                        UINT64 attributes)
{
    return change("SetMemoryAttributes", self, base, length, attributes, true);
}

EFI_STATUS EFIAPI clear_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self,
                                          EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                          UINT64 attributes)
{
    return change("ClearMemoryAttributes", self, base, length, attributes, false);
}

}  // namespace
}  // namespace fake_uefi

// Fills in the functions but installs no handle; that is left to MemoryAttributes::install().
FAKE_UEFI_EXTENSION(memory_attributes)
{
    fake_uefi::MemoryAttributes& ma = machine.state<fake_uefi::MemoryAttributes>();
    ma.protocol.GetMemoryAttributes = &fake_uefi::get_memory_attributes;
    ma.protocol.SetMemoryAttributes = &fake_uefi::set_memory_attributes;
    ma.protocol.ClearMemoryAttributes = &fake_uefi::clear_memory_attributes;
}
