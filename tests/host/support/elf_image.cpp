/*
 * Loads a whole ELF file into memory and indexes it once, in the constructor. One pass over the
 * section headers collects the ranges that have both a link address and bytes in the file, and
 * decodes the symbols into a list. The lookups then scan those two lists in file order and return
 * the first match, or nothing. Any failure leaves a message that turns ok() false, possibly with
 * the lists partly filled.
 */
#include "support/elf_image.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace keltu_test {

namespace {

constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2;
constexpr uint32_t SHF_ALLOC = 2;

// Does no bounds check, so the caller must know that off + 4 bytes exist. The top byte is widened
// to unsigned first because shifting it as an int could reach the sign bit.
uint32_t le32(const std::vector<uint8_t>& d, size_t off)
{
    return d[off] | (d[off + 1] << 8) | (d[off + 2] << 16) | (uint32_t(d[off + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t>& d, size_t off)
{
    return uint16_t(d[off] | (d[off + 1] << 8));
}

}  // namespace

elf_image::elf_image(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error_ = "cannot open " + path;
        return;
    }
    data_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // The 52 bytes are the size of an ELF32 header, so the fixed-offset header reads below stay
    // inside the data.
    if (data_.size() < 52 || std::memcmp(data_.data(), "\x7f" "ELF", 4) != 0 || data_[4] != 1 ||
        data_[5] != 1) {
        error_ = path + " is not a 32-bit little-endian ELF file";
        return;
    }
    const uint32_t shoff = le32(data_, 32);
    const uint16_t shentsize = le16(data_, 46), shnum = le16(data_, 48);
    // The sum is formed in 64 bits so that a huge table offset cannot wrap round and pass.
    if (shentsize < 40 || shoff + uint64_t(shnum) * shentsize > data_.size()) {
        error_ = path + ": bad section table";
        return;
    }
    auto sh = [&](unsigned i, unsigned field) { return le32(data_, shoff + i * shentsize + field); };
    for (unsigned i = 0; i < shnum; ++i) {
        const uint32_t type = sh(i, 4), flags = sh(i, 8);
        // Sections without file bytes, such as .bss, are of another type and stay out, so word()
        // finds nothing at their addresses.
        if (type == SHT_PROGBITS && (flags & SHF_ALLOC) != 0)
            loaded_.push_back({sh(i, 12), sh(i, 16), sh(i, 20)});
        if (type != SHT_SYMTAB)
            continue;
        const uint32_t off = sh(i, 16), size = sh(i, 20), link = sh(i, 24);
        if (link >= shnum || off + uint64_t(size) > data_.size()) {
            error_ = path + ": bad symbol table";
            return;
        }
        const uint32_t stroff = sh(link, 16), strsize = sh(link, 20);
        for (uint32_t s = off; s + 16 <= off + size; s += 16) {
            const uint32_t name = le32(data_, s);
            if (name >= strsize)
                continue;
            const char* p = reinterpret_cast<const char*>(data_.data() + stroff + name);
            symbols_.push_back({std::string(p, strnlen(p, strsize - name)), le32(data_, s + 4),
                                le32(data_, s + 8), uint8_t(data_[s + 12] & 0xf)});
        }
    }
    if (symbols_.empty())
        error_ = path + " has no symbols";
}

std::optional<elf_symbol> elf_image::symbol(const std::string& name) const
{
    for (const auto& s : symbols_)
        if (s.name == name)
            return s;
    return std::nullopt;
}

std::optional<elf_symbol> elf_image::function_at(uint32_t addr) const
{
    for (const auto& s : symbols_)
        if (s.type == 2 /* STT_FUNC */ && s.value == addr)
            return s;
    return std::nullopt;
}

std::optional<uint32_t> elf_image::word(uint32_t addr) const
{
    for (const auto& s : loaded_)
        if (addr >= s.addr && uint64_t(addr) + 4 <= uint64_t(s.addr) + s.size &&
            s.offset + (addr - s.addr) + 4 <= data_.size())
            return le32(data_, s.offset + (addr - s.addr));
    return std::nullopt;
}

}  // namespace keltu_test
