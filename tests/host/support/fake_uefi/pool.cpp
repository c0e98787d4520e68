// Pool services: AllocatePool and FreePool, with every block in the machine's ledger.
//
// Blocks come from the host heap at their exact size (a memory checker sees any access past
// the end), are 8-byte aligned as UEFI promises, are filled with 0xAF so that a reader of
// memory it never wrote sees garbage, and after FreePool are filled with 0xDD and kept until
// the machine ends, so a use after free reads garbage instead of reused memory.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/fake_uefi/machine.h"

namespace fake_uefi {
namespace {

struct PoolMemory : Machine::Extension {
    std::vector<void*> blocks;
    ~PoolMemory() override
    {
        for (void* p : blocks)
            std::free(p);
    }
};

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer)
{
    ServiceCall call("AllocatePool", strprintf("type=%u size=%u", type, size));
    if (call.injected())
        return call.status();
    if (buffer == nullptr || type >= EfiMaxMemoryType || type == EfiPersistentMemory ||
        type == EfiUnacceptedMemoryType)
        return call.finish(EFI_INVALID_PARAMETER);
    if (size > 0xfffffff8u)  // no such block exists; rounding up would wrap to a tiny one
        return call.finish(EFI_OUT_OF_RESOURCES);
    void* p = std::aligned_alloc(8, size == 0 ? 8 : (size + 7) & ~7u);
    if (p == nullptr)
        return call.finish(EFI_OUT_OF_RESOURCES);
    std::memset(p, 0xaf, size);
    call.machine().state<PoolMemory>().blocks.push_back(p);
    call.machine().ledger().allocated(Ledger::Kind::Pool, reinterpret_cast<uintptr_t>(p), size,
                                      type);
    *buffer = p;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI free_pool(VOID* buffer)
{
    ServiceCall call("FreePool", strprintf("%p", buffer));
    if (call.injected())
        return call.status();
    Ledger& ledger = call.machine().ledger();
    const Ledger::Block* block = ledger.find(buffer);
    bool live = block != nullptr && block->live && block->kind == Ledger::Kind::Pool;
    uint64_t size = live ? block->size : 0;
    if (!ledger.released(Ledger::Kind::Pool, reinterpret_cast<uintptr_t>(buffer)))
        return call.finish(EFI_INVALID_PARAMETER);
    if (live)
        std::memset(buffer, 0xdd, size);
    return call.finish(EFI_SUCCESS);
}

}  // namespace
}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(pool)
{
    machine.boot_services().AllocatePool = &fake_uefi::allocate_pool;
    machine.boot_services().FreePool = &fake_uefi::free_pool;
}
