// The ledger of the memory that the loader takes from the fake firmware: every pool block (and,
// once the page services are modelled, every page range) with its memory type, whether it is
// still held, and every release of memory that was not held (freed twice, or never allocated).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "uefi/efi.h"

namespace fake_uefi {

class Ledger {
public:
    enum class Kind { Pool, Pages };

    struct Block {
        Kind kind;
        uintptr_t address;
        uint64_t size;  // bytes
        EFI_MEMORY_TYPE type;
        bool live;
        bool kept;      // handed on by design (kept(): not a leak)
        unsigned serial;  // allocation order, from 1
    };

    // Records an allocation; returns its serial number.
    unsigned allocated(Kind kind, uintptr_t address, uint64_t size, EFI_MEMORY_TYPE type);
    // Records a release. False (and a finding) when no live block of that kind starts there.
    bool released(Kind kind, uintptr_t address, uint64_t size = 0);

    // A block that the test expects to stay allocated (the command line, a table's memory).
    void keep(const void* address);

    const Block* find(const void* address) const;    // live or not, latest first
    std::vector<Block> live(Kind kind) const;
    std::vector<Block> all() const { return blocks_; }
    size_t live_count(Kind kind) const { return live(kind).size(); }

    // Lines for the end-of-test report: live blocks that are neither kept nor accepted by
    // `accepted` (installed as a configuration table, ...), and every bad release.
    template <typename Accepted>
    std::vector<std::string> findings(Accepted accepted) const
    {
        std::vector<std::string> out = bad_releases_;
        for (const Block& b : blocks_)
            if (b.live && !b.kept && !accepted(b))
                out.push_back(describe(b, "leaked"));
        return out;
    }

    static std::string describe(const Block& block, const char* what);

private:
    std::vector<Block> blocks_;
    std::vector<std::string> bad_releases_;
    unsigned serial_ = 0;
};

}  // namespace fake_uefi
