// The random seed for the kernel: 32 bytes of the firmware's RNG, the "RandomSeed" variable that
// an earlier boot left behind (deleted as it is taken, so that no seed serves two boots), and
// the seed of a table that an earlier boot stage installed, joined into one configuration table.
//
// Every source is optional and every failure is soft: the boot goes on, with the earlier table
// (if any) still the installed one. The seed is a secret: no byte of it is ever printed, and
// every copy the loader no longer needs is zeroed before its memory is given back.

#include "common/mem.h"
#include "uefi/efi_rng.h"
#include "uefi/loader.h"

namespace {

constexpr CHAR16 random_seed_name[] = u"RandomSeed";

// Zeroes seed bytes such that the compiler cannot drop the stores as dead, even right before
// the memory goes back to the firmware.
void wipe(void* bytes, UINT32 size)
{
    memset(bytes, 0, size);
    __asm__ __volatile__("" : : "r"(bytes) : "memory");
}

// a + b, or the largest 32-bit value when the sum does not fit: no allocation satisfies that,
// so an absurd variable size cannot wrap around into a small block.
UINT32 saturating_add(UINT32 a, UINT32 b)
{
    return a > 0xffffffffu - b ? 0xffffffffu : a + b;
}

// The RNG protocol, or NULL. A lookup that claims success without an interface counts as none.
EFI_RNG_PROTOCOL* locate_rng(EFI_STATUS* status)
{
    EFI_RNG_PROTOCOL* rng = nullptr;
    *status = system_table->BootServices->LocateProtocol(efi_guid_arg(EFI_RNG_PROTOCOL_GUID),
                                                         nullptr, reinterpret_cast<void**>(&rng));
    if (EFI_ERROR(*status))
        return nullptr;
    if (rng == nullptr)
        *status = EFI_NOT_FOUND;
    return rng;
}

EFI_STATUS read_seed_variable(UINTN* size, void* data)
{
    return system_table->RuntimeServices->GetVariable(const_cast<CHAR16*>(random_seed_name),
                                                      efi_guid_arg(SEED_TABLE_GUID), nullptr,
                                                      size, data);
}

EFI_STATUS delete_seed_variable()
{
    return system_table->RuntimeServices->SetVariable(const_cast<CHAR16*>(random_seed_name),
                                                      efi_guid_arg(SEED_TABLE_GUID), 0, 0,
                                                      nullptr);
}

void warn_retaining_earlier(const seed_table* earlier)
{
    if (earlier != nullptr)
        log_printf(LOG_WARN "WARNING: Retaining bootloader-supplied seed only");
}

// No seed could be made, or it could not be installed: the new block is wiped and freed and the
// earlier table, untouched, stays the installed one. The status is that of the last firmware
// call; it is an error status even when that call succeeded, since 0 means "installed".
EFI_STATUS give_up(seed_table* block, UINT32 block_size, const seed_table* earlier,
                   EFI_STATUS status)
{
    wipe(block, block_size);
    system_table->BootServices->FreePool(block);
    log_printf(LOG_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_retaining_earlier(earlier);
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
}

}  // namespace

extern "C" EFI_STATUS install_random_seed_table(void)
{
    EFI_STATUS status;
    EFI_RNG_PROTOCOL* const rng = locate_rng(&status);
    const EFI_STATUS locate_status = status;

    // A missing variable leaves the size 0; the query's status tells nothing more.
    UINTN variable_size = 0;
    read_seed_variable(&variable_size, nullptr);

    if (rng == nullptr && variable_size == 0)
        return locate_status;  // no source at all: nothing allocated, nothing printed

    // The block: the RNG's bytes, the variable's, and an earlier table's when it holds at most
    // 512 (a larger one is left alone and simply replaced).
    UINT32 need = rng != nullptr ? saturating_add(variable_size, SEED_RNG_BYTES) : variable_size;
    seed_table* const earlier = static_cast<seed_table*>(find_config_table(SEED_TABLE_GUID));
    const UINT32 merged =
        earlier != nullptr && earlier->size <= SEED_EARLIER_MAX_BYTES ? earlier->size : 0;
    need = saturating_add(need, merged);
    const UINT32 block_size = saturating_add(need, sizeof(seed_table));

    seed_table* block = nullptr;
    status = system_table->BootServices->AllocatePool(EfiACPIReclaimMemory, block_size,
                                                      reinterpret_cast<void**>(&block));
    if (EFI_ERROR(status)) {
        log_printf(LOG_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retaining_earlier(earlier);
        return status;
    }

    // Raw entropy first; a driver without it gives its default algorithm. Any other failure is
    // final for this source.
    UINT32 got = 0;
    if (rng != nullptr) {
        status = rng->GetRNG(rng, efi_guid_arg(EFI_RNG_ALGORITHM_RAW), SEED_RNG_BYTES,
                             block->bytes);
        if (status == EFI_UNSUPPORTED)
            status = rng->GetRNG(rng, nullptr, SEED_RNG_BYTES, block->bytes);
        if (!EFI_ERROR(status))
            got = SEED_RNG_BYTES;
    }

    // The variable's bytes count only once the variable is gone: a seed that stays in the store
    // would be handed to the next boot as well.
    if (variable_size != 0) {
        UINT8* const at = block->bytes + got;
        UINTN size = variable_size;
        status = read_seed_variable(&size, at);
        if (!EFI_ERROR(status))
            status = delete_seed_variable();
        if (!EFI_ERROR(status))
            got += size < variable_size ? size : variable_size;  // never past the room set aside
        else
            wipe(at, variable_size);
    }

    // The earlier seed alone makes no new table: it stays installed as it is.
    if (got == 0)
        return give_up(block, block_size, earlier, status);

    if (merged != 0) {
        memcpy(block->bytes + got, earlier->bytes, merged);
        got += merged;
    }
    block->size = got;
    status = system_table->BootServices->InstallConfigurationTable(
        efi_guid_arg(SEED_TABLE_GUID), block);
    if (EFI_ERROR(status))
        return give_up(block, block_size, earlier, status);

    // The new table has taken the earlier one's place and holds its bytes: the old copy goes.
    // The block now belongs to the kernel.
    if (merged != 0) {
        wipe(earlier->bytes, merged);
        system_table->BootServices->FreePool(earlier);
    }
    return EFI_SUCCESS;
}

extern "C" EFI_STATUS fetch_random_bytes(UINTN size, UINT8* out)
{
    EFI_STATUS status;
    EFI_RNG_PROTOCOL* const rng = locate_rng(&status);
    if (rng == nullptr)
        return status;
    return rng->GetRNG(rng, nullptr, size, out);
}
