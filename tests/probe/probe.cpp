// Probe kernel: reports over ARM semihosting what it was entered with and whether its own
// image arrived intact, then exits QEMU (status 0 for an intact image, 1 otherwise).
//
// Report lines, each "probe: key=value ...":
//   entry: r0 r1 r2 cpsr sctlr base len
//   hyp (only when entered in HYP mode): hsctlr hcr hcptr hstr hvbar hdcr
//   image: ok|corrupt hash expected
//   pgd (option bit 0): runs of the page directory below the image, "first-last:attr" where
//       entry i reads (i << 20) | attr, and raw "index=value" for any other entry

#include <stddef.h>
#include <stdint.h>

namespace {

struct entry_state {
    uint32_t base, sctlr, cpsr, r0, r1, r2;
    uint32_t hsctlr, hcr, hcptr, hstr, hvbar, hdcr;
};

uint32_t semihost(uint32_t op, const void* arg)
{
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

struct line {
    char buf[160];
    size_t n = 0;
    void put(char c)
    {
        if (n + 1 < sizeof buf)
            buf[n++] = c;
    }
    void str(const char* s)
    {
        while (*s != '\0')
            put(*s++);
    }
    void hex(uint32_t v)
    {
        for (int i = 28; i >= 0; i -= 4)
            put("0123456789abcdef"[(v >> i) & 0xf]);
    }
    void field(const char* key, uint32_t v)
    {
        put(' ');
        str(key);
        put('=');
        hex(v);
    }
    void flush()
    {
        put('\n');
        buf[n] = '\0';
        semihost(0x04, buf);  // SYS_WRITE0
        n = 0;
    }
};

uint32_t image_hash(const volatile uint32_t* p, uint32_t words)
{
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < words; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

void dump_page_directory(uint32_t base)
{
    const volatile uint32_t* pgd =
        reinterpret_cast<const volatile uint32_t*>((base - 0x4000) & ~0x3fffu);
    line l;
    l.str("probe: pgd");
    l.field("at", reinterpret_cast<uint32_t>(pgd));
    l.flush();
    uint32_t i = 0;
    while (i < 4096) {
        const uint32_t e = pgd[i];
        l.str("probe: pgd ");
        if ((e >> 20) != i) {
            l.hex(i);
            l.put('=');
            l.hex(e);
            ++i;
        } else {
            const uint32_t attr = e & 0xfffff;
            uint32_t j = i;
            while (j + 1 < 4096 && pgd[j + 1] == (((j + 1) << 20) | attr))
                ++j;
            l.hex(i);
            l.put('-');
            l.hex(j);
            l.put(':');
            l.hex(attr);
            i = j + 1;
        }
        l.flush();
    }
}

}  // namespace

extern "C" [[noreturn]] void probe_main(const entry_state* s)
{
    const uint32_t length = reinterpret_cast<const volatile uint32_t*>(s->base)[1];
    const uint32_t options = reinterpret_cast<const volatile uint32_t*>(s->base)[2];
    line l;
    l.str("probe: entry");
    l.field("r0", s->r0);
    l.field("r1", s->r1);
    l.field("r2", s->r2);
    l.field("cpsr", s->cpsr);
    l.field("sctlr", s->sctlr);
    l.field("base", s->base);
    l.field("len", length);
    l.flush();
    if ((s->cpsr & 0x1f) == 0x1a) {
        l.str("probe: hyp");
        l.field("hsctlr", s->hsctlr);
        l.field("hcr", s->hcr);
        l.field("hcptr", s->hcptr);
        l.field("hstr", s->hstr);
        l.field("hvbar", s->hvbar);
        l.field("hdcr", s->hdcr);
        l.flush();
    }
    const volatile uint32_t* image = reinterpret_cast<const volatile uint32_t*>(s->base);
    const uint32_t words = length / 4 - 1;
    const uint32_t hash = image_hash(image, words);
    const bool ok = hash == image[words];
    l.str(ok ? "probe: image=ok" : "probe: image=corrupt");
    l.field("hash", hash);
    l.field("expected", image[words]);
    l.flush();
    if ((options & 1) != 0)
        dump_page_directory(s->base);
    // SYS_EXIT: ADP_Stopped_ApplicationExit gives status 0, RunTimeErrorUnknown status 1.
    static const uint32_t ok_reason = 0x20026, fail_reason = 0x20023;
    semihost(0x18, reinterpret_cast<const void*>(ok ? ok_reason : fail_reason));
    for (;;) {
    }
}
