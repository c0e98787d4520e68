// The TPM event-log table made from an arbitrary firmware log and final-events table: the
// event-size walk and the copy must read nothing but what the log's own records lay claim to
// (the Spec ID event with its digest-size list, the log up to its last entry, the last event and
// the final events as their fields size them), and the table must hold exactly that: the log up
// to the end of a well-formed last event (up to its start otherwise), and the bytes of the
// well-formed final events that lead the final-events table.
//
// Input: byte 0 settings (bit 0: the crypto-agile format, else TCG 1.2; bit 1: a final-events
// table; bit 2: a last-entry address of 0; bit 3: the Spec ID event's fixed fields given),
// bytes 1-2 the last entry's offset in the log, bytes 3-4 the final-events count, byte 5 the
// log's share of the rest (in 255ths); then the log and the final events.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/support/fuzz_firmware.h"
#include "uefi/efi_tcg2.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Readable firmware memory: the bytes given, followed by zeros up to `size` (what the records
// lay claim to), at its exact size so that the sanitizer sees any read past it.
struct Memory {
    uint8_t* p = nullptr;
    size_t size = 0;
    Memory(const uint8_t* bytes, size_t n, size_t want)
    {
        size = want > n ? want : n;
        p = static_cast<uint8_t*>(std::aligned_alloc(8, (size + 8) & ~size_t(7)));
        std::memset(p, 0, size);
        if (n != 0)
            std::memcpy(p, bytes, n);
    }
    ~Memory() { std::free(p); }
};

// Little-endian fields of a byte stream that reads zero past its end, as the padded memory does.
uint8_t u8(const Bytes& b, uint64_t at)
{
    return at < b.size() ? b[at] : 0;
}

uint16_t u16(const Bytes& b, uint64_t at)
{
    return static_cast<uint16_t>(u8(b, at) | u8(b, at + 1) << 8);
}

uint32_t u32(const Bytes& b, uint64_t at)
{
    return static_cast<uint32_t>(u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16);
}

constexpr uint64_t kTooBig = 1u << 18;  // inputs claiming more memory than this are skipped

// The reference reading of the TCG records (the Spec ID event at the log's start).
struct Reference {
    const Bytes& log;
    bool spec_ok = false;
    uint32_t algorithms = 0;
    uint64_t spec_claim = 0;  // bytes of the Spec ID event that its tests may read

    explicit Reference(const Bytes& l) : log(l)
    {
        const uint64_t spec_end = 32 + static_cast<uint64_t>(u32(log, 28));
        algorithms = u32(log, 56);
        static const char sig[16] = "Spec ID Event03";
        bool ok = spec_end >= 60 && u32(log, 0) == 0 && u32(log, 4) == 3;
        for (int i = 0; i < 20; ++i)
            ok = ok && u8(log, 8 + i) == 0;
        for (int i = 0; i < 16; ++i)
            ok = ok && u8(log, 32 + i) == static_cast<uint8_t>(sig[i]);
        // The digest-size list lies inside the Spec ID event.
        // At most 64 algorithms (more is a damaged log).
        spec_ok = ok && algorithms != 0 && algorithms <= 64 && 60 + 4ull * algorithms <= spec_end;
        spec_claim = spec_end < 60 ? 32 : spec_ok ? spec_end : 60;
    }

    // Size of the crypto-agile event at `at` of `bytes`, 0 when malformed; `claim` gets the end
    // of what reading it may touch (its end, or as far as the walk gets).
    uint64_t event_size(const Bytes& bytes, uint64_t at, uint64_t* claim) const
    {
        *claim = at + 12;
        if (!spec_ok || u32(bytes, at + 8) != algorithms)
            return 0;
        uint64_t offset = 12;
        for (uint32_t i = 0; i < algorithms; ++i) {
            if (offset > kTooBig) {
                *claim = ~0ull;
                return 0;
            }
            const uint16_t alg = u16(bytes, at + offset);
            *claim = at + offset + 2;
            uint32_t j = 0;
            while (j < algorithms && u16(log, 60 + 4ull * j) != alg)
                ++j;
            if (j == algorithms)
                return 0;
            offset += 2 + u16(log, 60 + 4ull * j + 2);
        }
        const uint32_t size = u32(bytes, at + offset);
        *claim = at + offset + 4;
        if (u32(bytes, at + 4) == 0 && size == 0)
            return 0;
        *claim = at + offset + 4 + size;
        return offset + 4 + size;
    }
};

Bytes g_log_bytes, g_final_bytes;
Memory* g_log = nullptr;
uint64_t g_last = 0;
bool g_agile = false, g_last_zero = false;
tpm_log_table* g_installed = nullptr;

EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL*, EFI_TCG2_EVENT_LOG_FORMAT format,
                                EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                BOOLEAN* truncated)
{
    if ((format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) != g_agile)
        return EFI_INVALID_PARAMETER;
    *location = reinterpret_cast<uintptr_t>(g_log->p);
    *last = g_last_zero ? 0 : reinterpret_cast<uintptr_t>(g_log->p) + g_last;
    *truncated = 0;
    return EFI_SUCCESS;
}

EFI_TCG2_PROTOCOL g_tcg2;

EFI_STATUS EFIAPI locate_tcg2(EFI_GUID*, VOID*, VOID** interface)
{
    *interface = &g_tcg2;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_table(EFI_GUID*, VOID* table)
{
    g_installed = static_cast<tpm_log_table*>(table);
    return EFI_SUCCESS;
}

EFI_CONFIGURATION_TABLE g_tables[1];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    if (n < 6)
        return 0;
    g_agile = data[0] & 1;
    const bool with_final = data[0] & 2;
    g_last_zero = data[0] & 4;
    const size_t rest = n - 6;
    const size_t log_n = rest * data[5] / 255;
    g_log_bytes.assign(data + 6, data + 6 + log_n);
    g_final_bytes.assign(data + 6 + log_n, data + n);
    // Random bytes hardly ever make a Spec ID event: for half the inputs its fixed fields are
    // given (PCR 0, EV_NO_ACTION, a zero digest, the signature), its size and the rest not.
    if ((data[0] & 8) && g_log_bytes.size() >= 48) {
        static const char sig[16] = "Spec ID Event03";
        std::memset(g_log_bytes.data(), 0, 28);
        g_log_bytes[4] = 3;
        std::memcpy(g_log_bytes.data() + 32, sig, 16);
    }
    g_last = log_n == 0 ? 0 : (data[1] | data[2] << 8) % log_n;
    const uint32_t final_count = data[3] | data[4] << 8;

    // What the records lay claim to, in the log and in the final-events table.
    const Reference ref(g_log_bytes);
    uint64_t log_claim = g_agile ? ref.spec_claim : 0;
    uint64_t last_size = 0;
    if (!g_last_zero) {
        uint64_t claim;
        if (g_agile) {
            last_size = ref.event_size(g_log_bytes, g_last, &claim);
        } else {
            last_size = 32 + static_cast<uint64_t>(u32(g_log_bytes, g_last + 28));
            claim = g_last + last_size;
        }
        if (claim > log_claim)
            log_claim = claim;
    }
    uint64_t final_claim = 0, final_bytes = 0;  // from the first event, after the header
    if (g_agile && with_final) {
        for (uint32_t left = final_count; left > 0; --left) {
            uint64_t claim = 0;
            const uint64_t size = ref.event_size(g_final_bytes, final_bytes, &claim);
            if (claim > final_claim)
                final_claim = claim;
            if (size == 0)
                break;
            final_bytes += size;
        }
    }
    if (log_claim > kTooBig || final_claim > kTooBig)
        return 0;
    // The table: its header (NumberOfEvents at 8), then the events.
    Bytes final_table(16, 0);
    final_table[8] = static_cast<uint8_t>(final_count);
    final_table[9] = static_cast<uint8_t>(final_count >> 8);
    final_table.insert(final_table.end(), g_final_bytes.begin(), g_final_bytes.end());

    fuzz_firmware::reset();
    Memory log(g_log_bytes.data(), g_log_bytes.size(), log_claim);
    Memory final_events(final_table.data(), final_table.size(), 16 + final_claim);
    g_log = &log;
    g_installed = nullptr;
    g_tcg2.GetEventLog = &get_event_log;
    system_table->BootServices->LocateProtocol = &locate_tcg2;
    system_table->BootServices->InstallConfigurationTable = &install_table;
    g_tables[0] = {EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events.p};
    system_table->ConfigurationTable = g_tables;
    system_table->NumberOfTableEntries = with_final ? 1 : 0;

    install_tpm_event_log_table();

    // Expected: the log up to the last entry, and the last event when it is well formed.
    const uint64_t expected = g_last_zero ? 0 : g_last + last_size;
    if (expected + TPM_LOG_TABLE_EXTRA > 0xffffffffull) {
        if (g_installed != nullptr)
            std::abort();
    } else {
        if (g_installed == nullptr || g_installed->log_bytes != expected ||
            g_installed->log_format != (g_agile ? 2 : 1) ||
            g_installed->preboot_final_events_bytes != (g_agile ? final_bytes : 0) ||
            std::memcmp(g_installed->log_data, log.p, expected) != 0)
            std::abort();
        system_table->BootServices->FreePool(g_installed);
    }
    if (fuzz_firmware::live_blocks() != 0)
        std::abort();
    system_table->ConfigurationTable = nullptr;
    system_table->NumberOfTableEntries = 0;
    return 0;
}
