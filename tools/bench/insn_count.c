/*
 * QEMU TCG plugin: counts guest instructions exactly between the first execution of a start
 * address and of a stop address, and, within that stretch, the instructions that lie inside
 * each of a list of address ranges (one range per function, say).
 *
 *   -plugin insn_count.so,start=0x40010000,stop=0x40008000,map=FILE -d plugin
 *
 * FILE holds one range per line, "LO HI ID" (hexadecimal or decimal, HI exclusive, ID a small
 * number that several ranges may share). Ranges must not overlap. Each instruction is counted
 * in the range that holds its own address, so a block that runs from one function into the next
 * is split between them. The output is one line "insn_count: total=N" and, for every ID with a
 * count, "insn_count: id=ID count=N".
 *
 * The few declarations of QEMU's plugin interface that it needs are written out here (Debian
 * ships no plugin header).
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct {
    const char* target_name;
    struct { int min, cur; } version;
    bool system_emulation;
    union { struct { int smp_vcpus, max_vcpus; } system; };
} qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*tb_trans_cb)(qemu_plugin_id_t, struct qemu_plugin_tb*);
typedef void (*vcpu_udata_cb)(unsigned int vcpu, void* udata);
typedef void (*udata_cb)(qemu_plugin_id_t, void* udata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t, tb_trans_cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb*);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb*);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb*, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn*);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb*, vcpu_udata_cb,
                                          enum qemu_plugin_cb_flags, void*);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb*, enum qemu_plugin_op,
                                              void*, uint64_t);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t, udata_cb, void*);
void qemu_plugin_outs(const char*);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

#define MAX_IDS 4096
struct range { uint64_t lo, hi; int id; };
static struct range* ranges;
static size_t n_ranges;
static int max_id = -1;
static uint64_t start_addr, stop_addr;
static uint64_t total, total_at_start, total_at_stop;
static uint64_t counts[MAX_IDS], counts_at_start[MAX_IDS], counts_at_stop[MAX_IDS];
static bool started, stopped;

static void on_start(unsigned int vcpu, void* udata)
{
    (void)vcpu; (void)udata;
    if (!started) {
        started = true;
        total_at_start = total;
        memcpy(counts_at_start, counts, sizeof counts);
    }
}

static void on_stop(unsigned int vcpu, void* udata)
{
    (void)vcpu; (void)udata;
    if (started && !stopped) {
        stopped = true;
        total_at_stop = total;
        memcpy(counts_at_stop, counts, sizeof counts);
    }
}

/* The ID of the range that holds pc, or -1. */
static int range_of(uint64_t pc)
{
    size_t lo = 0, hi = n_ranges;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (pc < ranges[mid].lo)
            hi = mid;
        else if (pc >= ranges[mid].hi)
            lo = mid + 1;
        else
            return ranges[mid].id;
    }
    return -1;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb)
{
    (void)id;
    uint64_t pc = qemu_plugin_tb_vaddr(tb);
    size_t n = qemu_plugin_tb_n_insns(tb);
    /* Start and stop are taken before this block's own instructions are counted. */
    if (pc == start_addr)
        qemu_plugin_register_vcpu_tb_exec_cb(tb, on_start, QEMU_PLUGIN_CB_NO_REGS, NULL);
    if (pc == stop_addr)
        qemu_plugin_register_vcpu_tb_exec_cb(tb, on_stop, QEMU_PLUGIN_CB_NO_REGS, NULL);
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &total, n);
    /* One inline addition per run of instructions that share a range. */
    size_t i = 0;
    while (i < n) {
        int r = range_of(qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, i)));
        size_t j = i + 1;
        while (j < n && range_of(qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, j))) == r)
            ++j;
        if (r >= 0)
            qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &counts[r],
                                                     j - i);
        i = j;
    }
}

static void on_plugin_exit(qemu_plugin_id_t id, void* udata)
{
    (void)id; (void)udata;
    char line[256];
    if (!stopped) {
        snprintf(line, sizeof line, "insn_count: stop address never reached (started=%d)\n",
                 started);
        qemu_plugin_outs(line);
        return;
    }
    snprintf(line, sizeof line, "insn_count: total=%llu\n",
             (unsigned long long)(total_at_stop - total_at_start));
    qemu_plugin_outs(line);
    for (int i = 0; i <= max_id; ++i) {
        uint64_t c = counts_at_stop[i] - counts_at_start[i];
        if (c == 0)
            continue;
        snprintf(line, sizeof line, "insn_count: id=%d count=%llu\n", i, (unsigned long long)c);
        qemu_plugin_outs(line);
    }
}

static int by_lo(const void* a, const void* b)
{
    const struct range* x = a;
    const struct range* y = b;
    return x->lo < y->lo ? -1 : x->lo > y->lo;
}

static int read_map(const char* path)
{
    FILE* f = fopen(path, "r");
    if (f == NULL) {
        fprintf(stderr, "insn_count: cannot open %s\n", path);
        return -1;
    }
    size_t cap = 0;
    unsigned long long lo, hi;
    int rid;
    while (fscanf(f, "%lli %lli %i", &lo, &hi, &rid) == 3) {
        if (rid < 0 || rid >= MAX_IDS || hi <= lo) {
            fprintf(stderr, "insn_count: bad range %llx-%llx id %d\n", lo, hi, rid);
            fclose(f);
            return -1;
        }
        if (n_ranges == cap) {
            cap = cap ? 2 * cap : 256;
            ranges = realloc(ranges, cap * sizeof *ranges);
        }
        ranges[n_ranges++] = (struct range){lo, hi, rid};
        if (rid > max_id)
            max_id = rid;
    }
    fclose(f);
    qsort(ranges, n_ranges, sizeof *ranges, by_lo);
    for (size_t i = 1; i < n_ranges; ++i)
        if (ranges[i].lo < ranges[i - 1].hi) {
            fprintf(stderr, "insn_count: ranges overlap at %llx\n",
                    (unsigned long long)ranges[i].lo);
            return -1;
        }
    return 0;
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const qemu_info_t* info,
                                                               int argc, char** argv)
{
    (void)info;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "start=", 6) == 0) {
            start_addr = strtoull(argv[i] + 6, NULL, 0);
        } else if (strncmp(argv[i], "stop=", 5) == 0) {
            stop_addr = strtoull(argv[i] + 5, NULL, 0);
        } else if (strncmp(argv[i], "map=", 4) == 0) {
            if (read_map(argv[i] + 4) != 0)
                return -1;
        } else {
            fprintf(stderr, "insn_count: unknown argument %s\n", argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_plugin_exit, NULL);
    return 0;
}
