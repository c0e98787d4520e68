// The "video=efifb:" items. Graphics-mode selection is not part of this loader yet: the items
// are accepted and change nothing.

#include "uefi/loader.h"

extern "C" void parse_framebuffer_options(const char* items)
{
    (void)items;
}
