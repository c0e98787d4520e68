// HYP shim test program: installs the shim in HYP mode, drops to SVC mode and makes the shim's
// calls, then, back in HYP mode through call 1, turns a HYP MMU on and takes the hand-over HVC
// in HYP mode; it reports over ARM semihosting what it sees. The Python side (tests/system/hyp_test.py)
// holds the expectations; this program only records.
//
// Report lines:
//   "shim: symbols vectors=... test_vectors=... continue=..."
//   "shim: sysregs-before ..." / "shim: sysregs-after ..."  HYP and PL1 registers around the
//       install in HYP mode
//   "shim: snap NAME r0=BEFORE/AFTER ... lr=.. sp=.. cpsr=.."  one register snapshot call
//   "shim: svc-install sctlr=BEFORE/AFTER"  hyp_shim_install called in SVC mode
//   "shim: jump r0=.. ... r12=.. cpsr=.."  registers on arrival through shim call 1
//   "shim: handover hsctlr-before=.. r0=.. r1=.. r2=.. hsctlr=.. cpsr=.."  HVC in HYP mode with
//       the HYP MMU on, through kernel_entry_hyp_vectors + 0x08 into the "kernel"
//   "shim: done"

#include <stddef.h>
#include <stdint.h>

#include "tests/support/semihosting.h"

extern "C" {
void drop_to_svc(void (*continuation)());
void svc_entry();
void snapshot_hvc(uint32_t r0, uint32_t r1, uint32_t* out);
void snapshot_install(uint32_t r0, uint32_t r1, uint32_t* out);
void hyp_shim_install();
void jump_with_patterns(uint32_t address);
void hyp_continue();
[[noreturn]] void handover_hvc(void (*arrival)());
void handover_arrival();
extern const uint32_t kernel_entry_hyp_vectors[8];
extern uint32_t hyp_page_table[8];
extern const uint32_t hyp_shim_vectors[8];
extern const uint32_t test_vectors[8];
}

#define MRC(cp, opc1, crn, crm, opc2)                                                  \
    ({                                                                                 \
        uint32_t v_;                                                                   \
        asm volatile("mrc " #cp ", " #opc1 ", %0, " #crn ", " #crm ", " #opc2 : "=r"(v_)); \
        v_;                                                                            \
    })
#define MCR(cp, opc1, crn, crm, opc2, v)                                               \
    asm volatile("mcr " #cp ", " #opc1 ", %0, " #crn ", " #crm ", " #opc2 "\n\t.inst 0xf57ff06f" \
                 : : "r"(v) : "memory")

namespace {

using semihosting::line;

inline uint32_t semihost(uint32_t op, const void* arg)
{
    return semihosting::call(op, arg);
}

[[noreturn]] void finish()
{
    line l;
    l.str("shim: done");
    l.flush();
    semihost(0x18, reinterpret_cast<const void*>(0x20026));  // exit, status 0
    for (;;) {
    }
}

bool has_gic_sysregs()
{
    return (MRC(p15, 0, c0, c1, 1) & 0xf0000000u) != 0;  // ID_PFR1.GIC
}

void sysregs(const char* name)
{
    line l;
    l.str("shim: ");
    l.str(name);
    l.field("hvbar", MRC(p15, 4, c12, c0, 0));
    l.field("hcr", MRC(p15, 4, c1, c1, 0));
    l.field("hcptr", MRC(p15, 4, c1, c1, 2));
    l.field("hstr", MRC(p15, 4, c1, c1, 3));
    l.field("hsctlr", MRC(p15, 4, c1, c0, 0));
    l.field("hdcr", MRC(p15, 4, c1, c1, 1));
    l.field("sctlr", MRC(p15, 0, c1, c0, 0));
    l.field("vpidr", MRC(p15, 4, c0, c0, 0));
    l.field("vmpidr", MRC(p15, 4, c0, c0, 5));
    l.field("midr", MRC(p15, 0, c0, c0, 0));
    l.field("mpidr", MRC(p15, 0, c0, c0, 5));
    l.field("id_pfr1", MRC(p15, 0, c0, c1, 1));
    if (has_gic_sysregs()) {
        l.field("icc_hsre", MRC(p15, 4, c12, c9, 5));
        l.field("ich_hcr", MRC(p15, 4, c12, c11, 0));
    }
    l.flush();
}

const char* const reg_names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                   "r8", "r9", "r10", "r11", "r12", "lr", "sp", "cpsr"};

void report_snapshot(const char* name, const uint32_t* s)
{
    line l;
    l.str("shim: snap ");
    l.str(name);
    for (int i = 0; i < 16; ++i)
        l.pair(reg_names[i], s[i], s[16 + i]);
    l.flush();
}

void snap_hvc(const char* name, uint32_t r0, uint32_t r1)
{
    uint32_t s[32];
    snapshot_hvc(r0, r1, s);
    report_snapshot(name, s);
}

}  // namespace

// HYP mode, straight from the entry: a HYP configuration that the install must reset, the
// install itself, then down to SVC mode.
extern "C" void check_hyp_main()
{
    line l;
    l.str("shim: symbols");
    l.field("vectors", reinterpret_cast<uint32_t>(hyp_shim_vectors));
    l.field("test_vectors", reinterpret_cast<uint32_t>(test_vectors));
    l.field("continue", reinterpret_cast<uint32_t>(&hyp_continue));
    l.flush();

    MCR(p15, 4, c12, c0, 0, reinterpret_cast<uint32_t>(test_vectors));  // HVBAR
    MCR(p15, 4, c1, c1, 0, 0x2038u);                       // HCR: TWI, AMO, IMO, FMO
    MCR(p15, 4, c1, c1, 2, 0xc00u);                        // HCPTR: TCP10, TCP11
    MCR(p15, 4, c1, c1, 3, 0x8000u);                       // HSTR: T15
    MCR(p15, 4, c1, c0, 0, 0x1000u);                       // HSCTLR: I
    MCR(p15, 4, c1, c1, 1, 0x263u);                        // HDCR: TDA, TPM, TPMCR, HPMN 3
    uint32_t sctlr = MRC(p15, 0, c1, c0, 0);
    sctlr = (sctlr & ~(1u << 5)) | (1u << 7) | (1u << 8) | (1u << 19) | (1u << 20);
    MCR(p15, 0, c1, c0, 0, sctlr);                         // SCTLR: CP15BEN off, ITD SED WXN UWXN
    MCR(p15, 4, c0, c0, 0, 0x12345678u);                   // VPIDR
    MCR(p15, 4, c0, c0, 5, 0x80000042u);                   // VMPIDR
    if (has_gic_sysregs()) {
        MCR(p15, 4, c12, c9, 5, 0u);                       // ICC_HSRE
        MCR(p15, 4, c12, c11, 0, 1u);                      // ICH_HCR: En
    }
    sysregs("sysregs-before");
    uint32_t s[32];
    snapshot_install(0x10000000, 0x11111111, s);
    report_snapshot("install", s);
    sysregs("sysregs-after");
    drop_to_svc(svc_entry);
}

// SVC mode, below the installed shim.
extern "C" [[noreturn]] void check_svc_main()
{
    line l;
    l.str("shim: svc");
    uint32_t cpsr;
    asm volatile("mrs %0, cpsr" : "=r"(cpsr));
    l.field("cpsr", cpsr);
    l.flush();

    // Unknown calls with the test's table as argument, then a probe call: if an unknown call
    // had moved HVBAR, the probe would reach test_vectors and answer 0x7e57ab1e.
    snap_hvc("call2", 2, reinterpret_cast<uint32_t>(test_vectors));
    snap_hvc("callffffffff", 0xffffffffu, reinterpret_cast<uint32_t>(test_vectors));
    snap_hvc("after-unknown", 2, 0);
    // Call 0 to the test's table; the next HVC must be taken there (which puts HVBAR back).
    snap_hvc("call0", 0, reinterpret_cast<uint32_t>(test_vectors));
    snap_hvc("after-call0", 5, 0);
    snap_hvc("back-to-shim", 2, 0);

    // hyp_shim_install outside HYP mode: no system register changes. SCTLR would change in
    // HYP mode (CP15BEN, ITD, SED); HVBAR, moved to the test's table first, must stay there.
    uint32_t sctlr = MRC(p15, 0, c1, c0, 0);
    MCR(p15, 0, c1, c0, 0, (sctlr & ~(1u << 5)) | (1u << 7) | (1u << 8));
    sctlr = MRC(p15, 0, c1, c0, 0);
    snap_hvc("call0-again", 0, reinterpret_cast<uint32_t>(test_vectors));
    uint32_t s[32];
    snapshot_install(0x10000000, 0x11111111, s);
    report_snapshot("svc-install", s);
    l.str("shim: svc-install");
    l.pair("sctlr", sctlr, MRC(p15, 0, c1, c0, 0));
    l.flush();
    snap_hvc("after-svc-install", 5, 0);

    // Call 1 through hyp_shim_jump: continue at hyp_continue in HYP mode, with r2-r12 set to
    // the patterns.
    jump_with_patterns(reinterpret_cast<uint32_t>(&hyp_continue));
    l.str("shim: jump returned");
    l.flush();
    finish();
}

// HYP mode again, through call 1: r0-r12 and the CPSR as they arrived.
extern "C" [[noreturn]] void check_after_jump(const uint32_t* regs)
{
    line l;
    l.str("shim: jump");
    for (int i = 0; i < 13; ++i)
        l.field(reg_names[i], regs[i]);
    l.field("cpsr", regs[13]);
    l.flush();

    // The road's end when it stays in HYP mode under a firmware's HYP MMU: an identity map of
    // the 1 GiB of RAM at 0x40000000 (normal memory, write-back), HYP MMU and caches on, then
    // HVC in HYP mode through kernel_entry_hyp_vectors.
    for (int i = 0; i < 8; ++i)
        hyp_page_table[i] = 0;
    hyp_page_table[2] = 0x40000000u | (1u << 10) | (3u << 8) | (1u << 6) | 1u;  // AF, ISH, block
    MCR(p15, 4, c10, c2, 0, 0xffu);  // HMAIR0: attribute 0 normal write-back
    MCR(p15, 4, c2, c0, 2, 0x80000000u);  // HTCR: T0SZ 0 (bit 31 reads as one)
    const uint32_t table = reinterpret_cast<uint32_t>(hyp_page_table);
    asm volatile("mcrr p15, 4, %0, %1, c2\n\t.inst 0xf57ff06f" : : "r"(table), "r"(0u) : "memory");
    MCR(p15, 4, c8, c7, 0, 0u);  // TLBIALLH
    const uint32_t hsctlr = 0x1000u | (1u << 2) | 1u;  // I, C, M
    MCR(p15, 4, c1, c0, 0, hsctlr);
    MCR(p15, 4, c12, c0, 0, reinterpret_cast<uint32_t>(kernel_entry_hyp_vectors));  // HVBAR
    l.str("shim: mmu-on");
    l.field("hsctlr", MRC(p15, 4, c1, c0, 0));
    l.flush();
    handover_hvc(handover_arrival);
}

// HYP mode, entered as the kernel through hyp_mmu_off_then_jump and jump_to_kernel.
extern "C" [[noreturn]] void check_after_handover(const uint32_t* regs)
{
    line l;
    l.str("shim: handover");
    l.field("r0", regs[0]);
    l.field("r1", regs[1]);
    l.field("r2", regs[2]);
    l.field("hsctlr", regs[3]);
    l.field("cpsr", regs[4]);
    l.flush();
    finish();
}
