// The kernel's device tree built from an arbitrary source tree (a file named by "dtb=" or the
// firmware's table is outside input): the construction must stay inside the source's bytes
// and the 2 MiB block, and whatever it accepts must come out a sound tree whose /chosen holds
// the memory-map placeholders at their final lengths, from a source that passes the structural
// check. The seed corpus (make_seeds.py) holds real trees.

#include <libfdt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/fdt_check.h"
#include "fuzz/support/fuzz_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    fuzz_firmware::reset();
    static std::vector<uint8_t> tree(KERNEL_TREE_SIZE);
    // The source at its exact size, 8-byte aligned (as pages and tables are), so that the
    // sanitizer sees any read past it.
    void* source = std::aligned_alloc(8, n == 0 ? 8 : (n + 7) & ~size_t(7));
    std::memcpy(source, data, n);
    // Random bytes hardly ever pass the header check: the magic is given, and (for half the
    // inputs) a totalsize of the input's own length.
    uint8_t* header = static_cast<uint8_t*>(source);
    if (n >= 8) {
        const uint32_t magic = 0xd00dfeed;
        for (int i = 0; i < 4; ++i)
            header[i] = static_cast<uint8_t>(magic >> (24 - 8 * i));
        if (header[7] & 1)
            for (int i = 0; i < 4; ++i)
                header[4 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    }
    const int failed = fill_kernel_device_tree(tree.data(), n == 0 ? nullptr : source,
                                               static_cast<UINT32>(n), "console=ttyAMA0");
    if (!failed) {
        if (n != 0 && !device_tree_sound(source, static_cast<uint32_t>(n)))
            std::abort();
        if (fdt_check_header(tree.data()) != 0 || fdt_num_mem_rsv(tree.data()) != 0)
            std::abort();
        const int chosen = fdt_path_offset(tree.data(), "/chosen");
        int len = 0;
        if (chosen < 0 || !fdt_getprop(tree.data(), chosen, "keltu,uefi-mmap-start", &len) ||
            len != 8 || !fdt_getprop(tree.data(), chosen, "keltu,uefi-mmap-desc-ver", &len) ||
            len != 4)
            std::abort();
    }
    std::free(source);
    return 0;
}
