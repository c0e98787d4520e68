/*
 * QEMU TCG plugin: counts guest instructions exactly between the first execution of a start
 * address and of a stop address, and, within that stretch, the instructions of translation
 * blocks that begin inside given address ranges.
 *
 *   -plugin insn_count.so,start=0x40010000,stop=0x40008000,range=0x40011000-0x40013000 -d plugin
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
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb*, vcpu_udata_cb,
                                          enum qemu_plugin_cb_flags, void*);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb*, enum qemu_plugin_op,
                                              void*, uint64_t);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t, udata_cb, void*);
void qemu_plugin_outs(const char*);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

#define MAX_RANGES 8
static uint64_t start_addr, stop_addr;
static uint64_t range_lo[MAX_RANGES], range_hi[MAX_RANGES];
static int n_ranges;
static uint64_t total, in_ranges;
static uint64_t total_at_start, ranges_at_start, total_at_stop, ranges_at_stop;
static bool started, stopped;

static void on_start(unsigned int vcpu, void* udata)
{
    (void)vcpu; (void)udata;
    if (!started) {
        started = true;
        total_at_start = total;
        ranges_at_start = in_ranges;
    }
}

static void on_stop(unsigned int vcpu, void* udata)
{
    (void)vcpu; (void)udata;
    if (started && !stopped) {
        stopped = true;
        total_at_stop = total;
        ranges_at_stop = in_ranges;
    }
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb)
{
    (void)id;
    uint64_t pc = qemu_plugin_tb_vaddr(tb);
    uint64_t n = qemu_plugin_tb_n_insns(tb);
    /* Start and stop are taken before this block's own instructions are counted. */
    if (pc == start_addr)
        qemu_plugin_register_vcpu_tb_exec_cb(tb, on_start, QEMU_PLUGIN_CB_NO_REGS, NULL);
    if (pc == stop_addr)
        qemu_plugin_register_vcpu_tb_exec_cb(tb, on_stop, QEMU_PLUGIN_CB_NO_REGS, NULL);
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &total, n);
    for (int i = 0; i < n_ranges; ++i)
        if (pc >= range_lo[i] && pc < range_hi[i]) {
            qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &in_ranges, n);
            break;
        }
}

static void on_plugin_exit(qemu_plugin_id_t id, void* udata)
{
    (void)id; (void)udata;
    char line[256];
    if (!stopped)
        snprintf(line, sizeof line, "insn_count: stop address never reached (started=%d)\n", started);
    else
        snprintf(line, sizeof line, "insn_count: total=%llu ranges=%llu\n",
                 (unsigned long long)(total_at_stop - total_at_start),
                 (unsigned long long)(ranges_at_stop - ranges_at_start));
    qemu_plugin_outs(line);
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
        } else if (strncmp(argv[i], "range=", 6) == 0 && n_ranges < MAX_RANGES) {
            char* end;
            range_lo[n_ranges] = strtoull(argv[i] + 6, &end, 0);
            range_hi[n_ranges] = strtoull(end + 1, NULL, 0);
            ++n_ranges;
        } else {
            fprintf(stderr, "insn_count: unknown argument %s\n", argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_plugin_exit, NULL);
    return 0;
}
