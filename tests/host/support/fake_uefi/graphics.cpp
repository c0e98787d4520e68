// Graphics output devices: QueryMode and SetMode over the modes a test describes.

#include "support/fake_uefi/graphics.h"

#include <cstdlib>
#include <cstring>

namespace fake_uefi {
namespace {

// NULL when self is not the protocol of a device of the current machine.
GopDevice* device_from(EFI_GRAPHICS_OUTPUT_PROTOCOL* self)
{
    return Machine::current().state<Graphics>().device_of(self);
}

EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number, UINTN* size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info)
{
    // Looked up before the call record is made, because the record names the device; an unknown
    // one is logged as "?".
    GopDevice* device = device_from(self);
    ServiceCall call("GOP.QueryMode",
                     strprintf("%s mode=%u", device ? device->name.c_str() : "?", number));
    if (call.injected())
        return call.status();
    if (device == nullptr || size == nullptr || info == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    if (number >= device->mode.MaxMode)
        return call.finish(EFI_INVALID_PARAMETER);
    // MaxMode may be larger than the list of modes. With two modes and MaxMode 4, numbers 2 and 3
    // fail here with EFI_DEVICE_ERROR, while 4 was already refused above as out of range.
    if (number >= device->modes.size() || device->modes[number].query_fails)
        return call.finish(EFI_DEVICE_ERROR);
    const GopMode& mode = device->modes[number];
    // A pool block that the caller frees with FreePool, as the firmware's would be.
    auto* block = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
        std::aligned_alloc(8, (sizeof **info + 7) & ~7u));
    *block = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION{
        0, mode.width, mode.height, mode.format, mode.masks,
        mode.pixels_per_scan_line != 0 ? mode.pixels_per_scan_line : mode.width};
    Machine& m = call.machine();
    // Two records with separate uses: info_blocks lets ~Graphics free the host memory, and the
    // ledger entry makes a block that the loader never releases show up as a leak.
    m.state<Graphics>().info_blocks.push_back(block);
    m.ledger().allocated(Ledger::Kind::Pool, reinterpret_cast<uintptr_t>(block), sizeof *block,
                         EfiBootServicesData);
    *size = sizeof *block;
    *info = block;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number)
{
    GopDevice* device = device_from(self);
    ServiceCall call("GOP.SetMode",
                     strprintf("%s mode=%u", device ? device->name.c_str() : "?", number));
    if (call.injected())
        return call.status();
    if (device == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    // Tests against the modes described, not MaxMode, since select() needs an entry to read.
    // query_fails is not consulted, so a mode whose query fails can still be set.
    if (number >= device->modes.size())
        return call.finish(EFI_UNSUPPORTED);
    device->select(number);
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI blt(EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN,
                      UINTN, UINTN)
{
    Machine::current().unmodelled("GOP.Blt");
    return EFI_UNSUPPORTED;
}

}  // namespace

// Rewrites info in place, so mode.Info, which points at it, shows the new mode without being
// touched. A number outside the list makes at() throw.
void GopDevice::select(uint32_t number)
{
    const GopMode& m = modes.at(number);
    mode.Mode = number;
    info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION{
        0, m.width, m.height, m.format, m.masks,
        m.pixels_per_scan_line != 0 ? m.pixels_per_scan_line : m.width};
    mode.FrameBufferBase = framebuffer;
    // Counts four bytes per pixel whatever the format, over the scan line and not the width: a
    // scan line of 1024 and a height of 768 give 3145728 bytes.
    mode.FrameBufferSize = info.PixelsPerScanLine * info.VerticalResolution * 4;
}

Graphics::~Graphics()
{
    for (void* p : info_blocks)
        std::free(p);
}

GopDevice& Graphics::add_device(std::vector<GopMode> modes, uint32_t current, bool console_out,
                                uint64_t framebuffer)
{
    Machine& m = Machine::current();
    // The protocol points at the device's mode and mode points at its info, so the device must
    // stay at one address; the vector holds only the pointer to it.
    auto device = std::make_unique<GopDevice>();
    device->protocol = EFI_GRAPHICS_OUTPUT_PROTOCOL{&query_mode, &set_mode, &blt, &device->mode};
    // The number of modes is taken here, before the list is moved into the device below.
    device->mode = EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE{
        static_cast<UINT32>(modes.size()), 0, &device->info, sizeof device->info, 0, 0};
    device->modes = std::move(modes);
    device->name = strprintf("gop%zu", devices.size());
    device->framebuffer = framebuffer;
    device->console_out = console_out;
    device->handle = m.new_handle();
    // A number outside the list skips select(), leaving the mode information and framebuffer
    // fields zero. Mode still gets that number below, so a test can start from a current mode that
    // is not described.
    if (current < device->modes.size())
        device->select(current);
    device->mode.Mode = current;
    m.install_protocol(device->handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &device->protocol);
    // The marker's interface is the device itself, which gives the lookup a pointer that is not
    // NULL.
    if (console_out)
        m.install_protocol(device->handle, EFI_CONSOLE_OUT_DEVICE_GUID, device.get());
    devices.push_back(std::move(device));
    return *devices.back();
}

GopDevice* Graphics::device_of(const EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol)
{
    for (auto& d : devices)
        if (&d->protocol == protocol)
            return d.get();
    return nullptr;
}

}  // namespace fake_uefi
