/*
 * Keeps a history of allocations and checks each release against it. A release marks its block as
 * no longer live instead of erasing it, which lets a second release be told from one of memory
 * never allocated. Searches by address run from the newest block back, because an address can be
 * handed out again after a release. Bad releases are collected as text and join the leaked blocks
 * in findings().
 */
#include "support/fake_uefi/ledger.h"

#include "support/fake_uefi/machine.h"

namespace fake_uefi {

unsigned Ledger::allocated(Kind kind, uintptr_t address, uint64_t size, EFI_MEMORY_TYPE type)
{
    // The serial is raised before it is stored, so the first block is number 1.
    blocks_.push_back(Block{kind, address, size, type, true, false, ++serial_});
    return serial_;
}

bool Ledger::released(Kind kind, uintptr_t address, uint64_t size)
{
    const char* what = kind == Kind::Pool ? "pool block" : "pages";
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
        if (it->kind != kind || it->address != address)
            continue;
        // The newest block at the address decides: after allocate, free and allocate again it is
        // live, and the release succeeds.
        if (!it->live) {
            bad_releases_.push_back(strprintf("%s at %#lx freed twice", what,
                                              static_cast<unsigned long>(address)));
            return false;
        }
        // The block stays live after a mismatch, so it can be reported as leaked too. Pool
        // releases ignore size.
        if (kind == Kind::Pages && size != it->size) {
            bad_releases_.push_back(strprintf("pages at %#lx freed with %llu bytes, allocated "
                                              "with %llu", static_cast<unsigned long>(address),
                                              static_cast<unsigned long long>(size),
                                              static_cast<unsigned long long>(it->size)));
            return false;
        }
        it->live = false;
        return true;
    }
    bad_releases_.push_back(strprintf("%s at %#lx freed but never allocated", what,
                                      static_cast<unsigned long>(address)));
    return false;
}

void Ledger::keep(const void* address)
{
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it)
        if (it->live && it->address == reinterpret_cast<uintptr_t>(address)) {
            it->kept = true;
            return;
        }
}

// The pointer leads into the vector, so a later allocated() may invalidate it.
const Ledger::Block* Ledger::find(const void* address) const
{
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it)
        if (it->address == reinterpret_cast<uintptr_t>(address))
            return &*it;
    return nullptr;
}

std::vector<Ledger::Block> Ledger::live(Kind kind) const
{
    std::vector<Block> out;
    for (const Block& b : blocks_)
        if (b.live && b.kind == kind)
            out.push_back(b);
    return out;
}

std::string Ledger::describe(const Block& b, const char* what)
{
    return strprintf("%s #%u at %#lx (%llu bytes, memory type %u) %s",
                     b.kind == Kind::Pool ? "pool block" : "pages", b.serial,
                     static_cast<unsigned long>(b.address),
                     static_cast<unsigned long long>(b.size), static_cast<unsigned>(b.type), what);
}

}  // namespace fake_uefi
