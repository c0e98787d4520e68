// A small reader for 32-bit little-endian ELF files: the linked boot image's symbols and the
// bytes at its link addresses, for tests that check what the linker put where.
#ifndef KELTU_TESTS_ELF_IMAGE_H
#define KELTU_TESTS_ELF_IMAGE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keltu_test {

struct elf_symbol {
    std::string name;
    uint32_t value;
    uint32_t size;
    uint8_t type;  // STT_*
};

class elf_image {
public:
    // Reads the file; ok() is false (and error() says why) when it is not a 32-bit
    // little-endian ELF file with a symbol table.
    explicit elf_image(const std::string& path);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    std::optional<elf_symbol> symbol(const std::string& name) const;
    // The function symbol whose value is addr, if any.
    std::optional<elf_symbol> function_at(uint32_t addr) const;
    // The little-endian word at a link address inside an allocated section with file contents.
    std::optional<uint32_t> word(uint32_t addr) const;

private:
    std::vector<uint8_t> data_;
    std::vector<elf_symbol> symbols_;
    struct section {
        uint32_t addr, offset, size;
    };
    std::vector<section> loaded_;
    std::string error_;
};

}  // namespace keltu_test

#endif
