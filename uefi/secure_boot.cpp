// The Secure Boot state, from the firmware's "SecureBoot" and "SetupMode" variables and the
// volatile "MokSBStateRT" that an earlier boot stage may set to 1 to disable it.

#include "uefi/efi_variable.h"
#include "uefi/loader.h"

namespace {

constexpr EFI_GUID MOK_VARIABLE_GUID =
    EFI_GUID_INIT(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);

constexpr CHAR16 secure_boot_name[] = u"SecureBoot";
constexpr CHAR16 setup_mode_name[] = u"SetupMode";
constexpr CHAR16 mok_state_name[] = u"MokSBStateRT";

// A one-byte read: a longer value fails with EFI_BUFFER_TOO_SMALL.
EFI_STATUS read_byte_variable(const CHAR16* name, const EFI_GUID& vendor, UINT32* attributes,
                              UINT8* value)
{
    UINTN size = 1;
    return system_table->RuntimeServices->GetVariable(const_cast<CHAR16*>(name),
                                                      efi_guid_arg(vendor), attributes, &size,
                                                      value);
}

}  // namespace

extern "C" secure_boot_state query_secure_boot_state(void)
{
    UINT8 secure_boot = 0;
    EFI_STATUS status = read_byte_variable(secure_boot_name, EFI_GLOBAL_VARIABLE, nullptr,
                                           &secure_boot);
    if (status == EFI_NOT_FOUND)
        return secure_boot_disabled;
    if (EFI_ERROR(status)) {
        log_printf(LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_undetermined;
    }

    // A missing or unreadable SetupMode counts as 0 (user mode).
    UINT8 setup_mode = 0;
    read_byte_variable(setup_mode_name, EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return secure_boot_disabled;

    // Only a volatile MokSBStateRT of 1 turns it off; a non-volatile one could have been
    // planted by anyone who can write variables.
    UINT32 attributes = 0;
    UINT8 mok_state = 0;
    status = read_byte_variable(mok_state_name, MOK_VARIABLE_GUID, &attributes, &mok_state);
    if (!EFI_ERROR(status) && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
        return secure_boot_disabled;

    log_printf(LOG_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}
