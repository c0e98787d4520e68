// The start-up code's continuation entry on the host: instead of unpacking the kernel it
// records its arguments and throws HandOver, so a test of the loader's last stage gets control
// back at the point where the target would leave the loader for good.
#pragma once

#include <cstdint>

struct HandOver {
    uint32_t kernel_destination;
    void* tree;
    uint32_t tree_size;
};
