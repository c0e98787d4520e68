// The kernel's device tree: the firmware's tree found by its configuration table, and the
// construction of the new tree from a source tree or from nothing, with the /chosen properties
// that give the kernel its command line, the system table and (as placeholders of their final
// lengths, filled in place at the firmware exit) the final memory map.

#include <libfdt.h>

#include "common/fdt_check.h"
#include "uefi/loader.h"

namespace {

// Root cells of a tree created empty: 64-bit addresses and sizes.
const UINT8 two_cells[4] = {0, 0, 0, 2};

// The placeholders: all ones, exactly as long as the values that replace them.
const UINT8 all_ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

}  // namespace

extern "C" {

void store_be32(UINT8* p, UINT32 v)
{
    p[0] = static_cast<UINT8>(v >> 24);
    p[1] = static_cast<UINT8>(v >> 16);
    p[2] = static_cast<UINT8>(v >> 8);
    p[3] = static_cast<UINT8>(v);
}

UINT32 load_be32(const void* p)
{
    const UINT8* b = static_cast<const UINT8*>(p);
    return (static_cast<UINT32>(b[0]) << 24) | (static_cast<UINT32>(b[1]) << 16) |
           (static_cast<UINT32>(b[2]) << 8) | b[3];
}

const void* find_firmware_device_tree(UINTN* size)
{
    const void* tree = find_config_table(EFI_DTB_TABLE_GUID);
    if (tree == nullptr)
        return nullptr;
    // The firmware's buffer is known only by the header's totalsize. A tree that fails the
    // structural check would make libfdt loop or fault while copying it: it is no tree.
    if (fdt_check_header(tree) != 0 || !device_tree_sound(tree, DEVICE_TREE_SIZE_UNKNOWN)) {
        log_printf(LOG_ERR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = load_be32(static_cast<const UINT8*>(tree) + 4);
    return tree;
}

int fill_kernel_device_tree(void* tree, const void* source, UINT32 tree_size, const char* cmdline)
{
    if (source != nullptr) {
        // A block too short for the header itself is no tree; the header check would read
        // past its end.
        if ((tree_size != 0 && tree_size < sizeof(struct fdt_header)) ||
            fdt_check_header(source) != 0) {
            log_printf(LOG_ERR "ERROR: Device Tree header not valid!\n");
            return 1;
        }
        // A block of files may be longer than the tree it holds; shorter is a cut-off tree.
        if (tree_size != 0 && tree_size < load_be32(static_cast<const UINT8*>(source) + 4)) {
            log_printf(LOG_ERR "ERROR: Truncated device tree! foo!\n");
            return 1;
        }
        // A sound header does not make a sound tree: libfdt trusts every length and offset
        // inside it. The structural check keeps its copy and its walks inside the source.
        const UINT32 known = tree_size != 0 ? tree_size : DEVICE_TREE_SIZE_UNKNOWN;
        if (!device_tree_sound(source, known)) {
            log_printf(LOG_ERR "ERROR: Device Tree header not valid!\n");
            return 1;
        }
        if (fdt_open_into(source, tree, KERNEL_TREE_SIZE) != 0)
            return 1;
    } else {
        if (fdt_create_empty_tree(tree, KERNEL_TREE_SIZE) != 0)
            return 1;
        int root = fdt_path_offset(tree, "/");
        fdt_setprop(tree, root, "#address-cells", two_cells, sizeof two_cells);
        fdt_setprop(tree, root, "#size-cells", two_cells, sizeof two_cells);
    }

    // The kernel gets no memory reservation of the firmware's; the last entry goes first so
    // that the indices of the others stay put.
    for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; --i)
        fdt_del_mem_rsv(tree, i);

    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    if (chosen < 0)
        chosen = fdt_add_subnode(tree, 0, "chosen");
    if (chosen < 0)
        return 1;

    if (cmdline[0] != '\0' &&
        fdt_setprop(tree, chosen, "bootargs", cmdline, static_cast<int>(strlen(cmdline) + 1)) != 0)
        return 1;

    UINT8 system_table_cells[8] = {0, 0, 0, 0};
    store_be32(system_table_cells + 4, static_cast<UINT32>(reinterpret_cast<uintptr_t>(system_table)));
    if (fdt_setprop(tree, chosen, "keltu,uefi-system-table", system_table_cells, 8) != 0 ||
        fdt_setprop(tree, chosen, "keltu,uefi-mmap-start", all_ones, 8) != 0 ||
        fdt_setprop(tree, chosen, "keltu,uefi-mmap-size", all_ones, 4) != 0 ||
        fdt_setprop(tree, chosen, "keltu,uefi-mmap-desc-size", all_ones, 4) != 0 ||
        fdt_setprop(tree, chosen, "keltu,uefi-mmap-desc-ver", all_ones, 4) != 0)
        return 1;

    // From here on the tree's layout and size stay as they are: the exit writes in place.
    fdt_pack(tree);
    return 0;
}

}  // extern "C"
