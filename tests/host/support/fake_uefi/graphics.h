// Graphics output devices of the fake firmware: each a handle with an
// EFI_GRAPHICS_OUTPUT_PROTOCOL over a list of modes that tests describe, with QueryMode (a pool
// block of mode information per successful call, in the machine's ledger), SetMode (the mode,
// its information and the framebuffer follow) and, when asked, the console-output device marker
// on the same handle. Calls are logged as "GOP.QueryMode" and "GOP.SetMode" with the device's
// name; a mode can be made to fail its query on its own (query_fails).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_uefi/machine.h"
#include "uefi/efi_graphics.h"

namespace fake_uefi {

struct GopMode {
    uint32_t width;
    uint32_t height;
    EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
    EFI_PIXEL_BITMASK masks = {0, 0, 0, 0};
    uint32_t pixels_per_scan_line = 0;  // 0: the width
    bool query_fails = false;           // QueryMode of this mode answers EFI_DEVICE_ERROR
};

struct GopDevice {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first: the loader's This pointer leads back here
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;  // of the current mode; mode.Info points here
    std::vector<GopMode> modes;
    EFI_HANDLE handle;
    std::string name;  // "gop0", "gop1", ... in order of creation
    uint64_t framebuffer;
    bool console_out;

    void select(uint32_t number);  // what SetMode does, without a call record
};

struct Graphics : Machine::Extension {
    ~Graphics() override;
    std::vector<std::unique_ptr<GopDevice>> devices;
    std::vector<void*> info_blocks;  // host memory of QueryMode's results

    // A new handle with a graphics device in mode `current` (MaxMode = modes.size(), which may
    // exceed the modes described: the extra numbers fail their query).
    GopDevice& add_device(std::vector<GopMode> modes, uint32_t current, bool console_out = false,
                          uint64_t framebuffer = 0x10000000);
    GopDevice* device_of(const EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol);
};

}  // namespace fake_uefi
