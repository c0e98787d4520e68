// Boot options: the command line's tokens set the loader's settings (settings.cpp).

#include "common/char_class.h"
#include "common/mem.h"
#include "uefi/loader.h"

namespace {

// A longer line is cut here, so a token that crosses the bound is parsed in its shortened form.
constexpr UINTN kMaxParsed = 1023;  // bytes of a line that are looked at

inline bool is_blank(char c)
{
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    return (char_class_table[static_cast<unsigned char>(c)] & CHAR_CLASS_BLANK) != 0;
}

// The settings that an "efi" value's list sets, in this order.
void apply_efi_list(const char* list)
{
    // Assigned rather than ORed: a later "efi=" list without "nochunk" clears it again, while
    // "novamap" below stays set once given.
    no_chunk = list_has_option(list, "nochunk");
    no_virtual_map |= list_has_option(list, "novamap");
    option_flag0 = 0;
    if (list_has_option(list, "disable_early_pci_dma"))
        disable_pci_dma = 1;
    // Tested after its opposite, so it wins when a list holds both, in either order.
    if (list_has_option(list, "no_disable_early_pci_dma"))
        disable_pci_dma = 0;
    if (list_has_option(list, "debug"))
        log_level = 10;
}

}  // namespace

extern "C" {

// Splits one token in place and returns the start of the next, or the final NUL. Blanks inside
// quotes don't end a token: video="a b" quiet gives param video, val a b, and returns quiet.
char* next_option_token(char* args, char** param, char** val)
{
    bool in_quote = false;
    bool quoted = false;
    if (*args == '"') {
        ++args;
        in_quote = true;
        quoted = true;
    }

    UINT32 split = 0;  // index of the "=" that splits, 0 for none (index 0 never splits)
    UINT32 end = 0;
    for (; args[end] != '\0'; ++end) {
        if (!in_quote && is_blank(args[end]))
            break;
        if (split == 0 && end > 0 && args[end] == '=')
            split = end;
        else if (args[end] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (split == 0) {
        *val = nullptr;
    } else {
        args[split] = '\0';
        *val = args + split + 1;
        if (**val == '"') {
            ++*val;
            if (args[end - 1] == '"')
                args[end - 1] = '\0';
        }
    }
    // For a token quoted as a whole, such as "efi=debug", the closing quote is still at the end of
    // the value.
    if (quoted && end > 0 && args[end - 1] == '"')
        args[end - 1] = '\0';

    char* next = args + end;
    if (*next != '\0')
        *next++ = '\0';
    return const_cast<char*>(skip_blanks(next));
}

UINT8 list_has_option(const char* list, const char* word)
{
    const UINTN n = strlen(word);
    const char* p = list;
    while (*p != '\0') {
        // Equal first n bytes mean p[n] is still inside the string; testing it stops "debug" from
        // matching "debugger".
        if (strncmp(p, word, n) == 0 && (p[n] == ',' || p[n] == '\0'))
            return 1;
        while (*p != '\0' && *p != ',')
            ++p;
        if (*p == ',')
            ++p;
    }
    return 0;
}

UINT8 option_flag0_is_clear(void)
{
    return option_flag0 == 0 ? 1 : 0;
}

EFI_STATUS parse_boot_options(const char* cmdline)
{
    if (cmdline == nullptr)
        return EFI_SUCCESS;

    // The parser splits its tokens in place; the line itself becomes "bootargs" unchanged.
    const UINTN len = strnlen(cmdline, kMaxParsed);
    char* copy = nullptr;
    EFI_STATUS status = system_table->BootServices->AllocatePool(
        EfiLoaderData, len + 1, reinterpret_cast<void**>(&copy));
    if (EFI_ERROR(status))
        return status;
    memcpy(copy, cmdline, len);
    copy[len] = '\0';

    // With leading blanks gone here and later ones skipped by next_option_token, the loop ends at
    // the NUL.
    char* p = const_cast<char*>(skip_blanks(copy));
    while (*p != '\0') {
        char* param;
        char* val;
        p = next_option_token(p, &param, &val);
        if (strcmp(param, "--") == 0 && val == nullptr)
            break;
        // Tokens apply in order: "quiet efi=debug" leaves log_level at 10, the reverse at 4.
        if (strcmp(param, "nokaslr") == 0)
            no_kaslr = 1;
        else if (strcmp(param, "quiet") == 0)
            log_level = 4;
        else if (strcmp(param, "noinitrd") == 0)
            no_initrd = 1;
        else if (strcmp(param, "efi") == 0 && val != nullptr)
            apply_efi_list(val);
        else if (strcmp(param, "video") == 0 && val != nullptr && strncmp(val, "efifb:", 6) == 0)
            parse_framebuffer_options(val + 6);
    }

    // param and val point into the copy, so it is freed only after the loop.
    system_table->BootServices->FreePool(copy);
    return EFI_SUCCESS;
}

}  // extern "C"
