// SPDX-License-Identifier: GPL-2.0
// The kernel path's programs: who runs what (exec, fork, exit), what a served process may
// connect to (connect, bind), which connections wait for an answer (egress), the life and
// exact byte counts of every TCP socket (sock_ops, the counts iterator), and the rates the
// controllers' allocations give sockets: uploads paced (the socket's maximum pacing rate,
// kept up to date from sock_ops), downloads policed on arrival (ingress).
//
// Per packet the egress and ingress programs run; for a socket that is not held and has no
// rate each costs one socket-storage lookup. Everything else runs once per socket or per
// process, or once per ACK for a socket of a served process.

#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "kpath_maps.bpf.h"

#define AF_INET 2
#define AF_INET6 10
#define SOCK_STREAM 1
#define SOL_TCP 6
#define TCP_USER_TIMEOUT 18
#define KP_ECONNREFUSED 111
#define SOL_SOCKET 1
#define SO_MAX_PACING_RATE 47
#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86DD

// A context field, loaded where it stands: the verifier takes context loads only at fixed
// offsets, which the optimiser would otherwise merge into a computed pointer.
#define CTX_READ(field)                                                                            \
    ({                                                                                             \
        __u32 v_ = (field);                                                                        \
        asm volatile("" : "+r"(v_));                                                               \
        v_;                                                                                        \
    })

// The loader's pid namespace: pids are reported as its processes see them.
const volatile __u32 pidns_inum = 0;

// The download policer's tolerance: a bucket holds at most this many milliseconds of its
// rate, and starts with `police_start_ms` of it (a socket's first packets then pass at
// about the rate instead of a whole bucket at once). Set by the loader before the load.
const volatile __u32 police_depth_ms = 300;
const volatile __u32 police_start_ms = 50;

// Raised by the loader whenever the rates map changes: a socket looks its rates up again at
// its next packet or ACK, and otherwise never.
volatile __u64 rates_generation = 0;

// tgid -> program; every process of the machine (exec, fork and the loader's seeding).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 131072);
    __type(key, __u32);
    __type(value, struct kp_proc);
} procs SEC(".maps");

// uid -> the owner that serves it (KP_OTHER_USERS: every user without an entry).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, __u32);
    __type(value, __u32);
} users SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, struct kp_perm_key);
    __type(value, struct kp_perm);
} perms SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __uint(max_entries, 16384);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, struct kp_net_key);
    __type(value, struct kp_net);
} nets SEC(".maps");

// Cookie -> owning pid of every TCP socket of the cgroup, while its descriptor is open.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 262144);
    __type(key, __u64);
    __type(value, __s32);
} cookies SEC(".maps");

// Cookies of the sockets that the module manages.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, __u8);
} skipped SEC(".maps");

// Cookie -> the rates its owner's controller gave the socket; gone with its descriptor.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 262144);
    __type(key, __u64);
    __type(value, struct kp_rate);
} rates SEC(".maps");

// {owner, application} -> the application's whole rates and its download bucket.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, struct kp_group_key);
    __type(value, struct kp_group);
} groups SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 22);
} events SEC(".maps");

// The attached cgroup: exec and exit are reported only for its processes.
struct {
    __uint(type, BPF_MAP_TYPE_CGROUP_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} cgroup SEC(".maps");

// The pid of a process (by its group leader) in the loader's pid namespace.
static __always_inline __s32 ns_pid(struct task_struct* task) {
    struct pid* p = BPF_CORE_READ(task, group_leader, thread_pid);
    if (!p)
        return 0;
    unsigned int level = BPF_CORE_READ(p, level);
    for (int l = 0; l < 8; l++) {
        if (l > level)
            break;
        struct upid up = {};
        bpf_core_read(&up, sizeof(up), &p->numbers[l]);
        if (BPF_CORE_READ(up.ns, ns.inum) == pidns_inum)
            return up.nr;
    }
    return 0;
}

// Reports that can wait go without waking the loader, which takes them every tenth of a
// second: a wake-up raises an interrupt on this CPU, which in a virtual machine costs more
// than the rest of an exec. Each half megabyte of waiting reports wakes it once, so a burst
// never fills the ring. Questions and refusals wake it at once. (A process that ends before
// the loader looks is named by the path its exec was given: see the exec report.)
#define KP_WAKE_EVERY (1 << 19)
static __always_inline void submit_lazily(struct kp_event* e) {
    __u64 queued = bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA);
    int crossed = queued >= KP_WAKE_EVERY && queued % KP_WAKE_EVERY < 2 * sizeof(*e);
    bpf_ringbuf_submit(e, crossed ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP);
}

static __always_inline struct kp_event* new_event(__u32 type) {
    struct kp_event* e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
    if (e) {
        __builtin_memset(e, 0, sizeof(*e));
        e->type = type;
    }
    return e;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(kp_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
    __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    struct kp_proc v = {};
    struct inode* inode = BPF_CORE_READ(bprm, file, f_inode);
    v.ino = BPF_CORE_READ(inode, i_ino);
    v.dev = BPF_CORE_READ(inode, i_sb, s_dev);
    v.pid = ns_pid(task);
    v.uid = (__u32)bpf_get_current_uid_gid();
    v.watched = bpf_current_task_under_cgroup(&cgroup, 0) == 1;
    bpf_map_update_elem(&procs, &tgid, &v, BPF_ANY);
    if (!v.watched)
        return 0;
    struct kp_exec_event* x = bpf_ringbuf_reserve(&events, sizeof(*x), 0);
    if (x) {
        __builtin_memset(&x->e, 0, sizeof(x->e));
        x->e.type = KP_EV_EXEC;
        x->e.pid = v.pid;
        x->e.uid = v.uid;
        x->e.dev = v.dev;
        x->e.ino = v.ino;
        // The name it was run by, for a process that ends before the loader reads /proc.
        const char* name = BPF_CORE_READ(bprm, filename);
        if (bpf_probe_read_kernel_str(x->name, sizeof(x->name), name) < 0)
            x->name[0] = 0;
        submit_lazily(&x->e);
    }
    return 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(kp_fork, struct task_struct* parent, struct task_struct* child) {
    __u32 ptgid = BPF_CORE_READ(parent, tgid), ctgid = BPF_CORE_READ(child, tgid);
    if (ptgid == ctgid)
        return 0; // a thread
    struct kp_proc* p = bpf_map_lookup_elem(&procs, &ptgid);
    if (!p)
        return 0;
    struct kp_proc v = *p;
    v.pid = ns_pid(child);
    bpf_map_update_elem(&procs, &ctgid, &v, BPF_ANY);
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(kp_exit, struct task_struct* task) {
    __u32 pid = BPF_CORE_READ(task, pid), tgid = BPF_CORE_READ(task, tgid);
    if (pid != tgid)
        return 0;
    struct kp_proc* p = bpf_map_lookup_elem(&procs, &tgid);
    if (!p)
        return 0;
    if (p->watched) {
        struct kp_event* e = new_event(KP_EV_EXIT);
        if (e) {
            e->pid = p->pid;
            submit_lazily(e);
        }
    }
    bpf_map_delete_elem(&procs, &tgid);
    return 0;
}

// Processes that exist at load, once, for the loader (which also records their uid).
SEC("iter/task")
int kp_seed(struct bpf_iter__task* ctx) {
    struct task_struct* task = ctx->task;
    if (!task)
        return 0;
    if (BPF_CORE_READ(task, pid) != BPF_CORE_READ(task, tgid))
        return 0;
    struct inode* inode = BPF_CORE_READ(task, mm, exe_file, f_inode);
    if (!inode)
        return 0; // a kernel thread
    struct kp_seed s = {};
    s.tgid = BPF_CORE_READ(task, tgid);
    s.pid = ns_pid(task);
    s.uid = BPF_CORE_READ(task, cred, uid.val);
    s.ino = BPF_CORE_READ(inode, i_ino);
    s.dev = BPF_CORE_READ(inode, i_sb, s_dev);
    struct kp_proc v = {.dev = s.dev, .ino = s.ino, .pid = s.pid, .uid = s.uid};
    // An exec or fork seen since the tracepoints were attached is newer: it stays.
    bpf_map_update_elem(&procs, &s.tgid, &v, BPF_NOEXIST);
    bpf_seq_write(ctx->meta->seq, &s, sizeof(s));
    return 0;
}

// The owner that serves `uid`, or -1 when nobody does.
static __always_inline __s64 owner_of(__u32 uid) {
    __u32* o = bpf_map_lookup_elem(&users, &uid);
    if (!o) {
        __u32 other = KP_OTHER_USERS;
        o = bpf_map_lookup_elem(&users, &other);
    }
    return o ? (__s64)*o : -1;
}

static __always_inline int is_mapped4(const __u8* a) {
    const __u32* w = (const __u32*)a;
    return w[0] == 0 && w[1] == 0 && w[2] == bpf_htonl(0xffff);
}

// The zone of a destination (IPv6, IPv4 mapped) for one owner's processes: 127.0.0.0/8,
// ::1 and the unspecified addresses are this computer whatever the networks say; then the
// owner's networks; then link-local and unique-local IPv6 are the local network; else the
// Internet.
static __always_inline __u8 zone_of(__u32 owner, const __u8* addr, __u8* excluded) {
    struct kp_net_key k = {.prefixlen = 32 + 128, .owner = owner};
    __builtin_memcpy(k.addr, addr, 16);
    struct kp_net* n = bpf_map_lookup_elem(&nets, &k);
    *excluded = n ? n->excluded : 0;
    const __u32* w = (const __u32*)addr;
    int v4 = is_mapped4(addr);
    if (v4 && (addr[12] == 127 || w[3] == 0))
        return KP_ZONE_LOOPBACK;
    if (!v4 && w[0] == 0 && w[1] == 0 && w[2] == 0 && (w[3] == 0 || w[3] == bpf_htonl(1)))
        return KP_ZONE_LOOPBACK;
    if (n)
        return n->zone;
    if (!v4 && (addr[0] == 0xfe && (addr[1] & 0xc0) == 0x80))
        return KP_ZONE_LOCAL; // fe80::/10
    if (!v4 && (addr[0] & 0xfe) == 0xfc)
        return KP_ZONE_LOCAL; // fc00::/7
    return KP_ZONE_INTERNET;
}

static __always_inline void map4(__u8* addr, __u32 ip4) {
    __u32* w = (__u32*)addr;
    w[0] = 0;
    w[1] = 0;
    w[2] = bpf_htonl(0xffff);
    w[3] = ip4;
}

// An address (IPv6, IPv4 mapped) as the wire carries it: IPv4 as itself.
static __always_inline void endpoint(struct kp_endpoint* e, const __u8* addr, __u16 port) {
    e->port = port;
    if (is_mapped4(addr)) {
        e->family = 4;
        __builtin_memcpy(e->addr, addr + 12, 4);
    } else {
        e->family = 6;
        __builtin_memcpy(e->addr, addr, 16);
    }
}

// A socket of this cgroup's process: storage with its owner, and its cookie known.
static __always_inline struct kp_sock* own_socket(struct bpf_sock* sk, __u64 cookie) {
    struct kp_sock* st = bpf_sk_storage_get(&socks, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!st)
        return 0;
    __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    st->uid = (__u32)bpf_get_current_uid_gid();
    if (st->cookie != cookie) {
        st->cookie = cookie;
        st->tgid = tgid;
        struct kp_proc* p = bpf_map_lookup_elem(&procs, &tgid);
        st->pid = p ? p->pid : 0;
        if (p)
            p->watched = 1;
        bpf_map_update_elem(&cookies, &cookie, &st->pid, BPF_ANY);
    }
    return st;
}

SEC("cgroup/sock_create")
int kp_sock_create(struct bpf_sock* sk) {
    if (sk->protocol == IPPROTO_TCP)
        own_socket(sk, bpf_get_socket_cookie(sk));
    return 1;
}

SEC("cgroup/sock_release")
int kp_sock_release(struct bpf_sock* sk) {
    if (sk->protocol != IPPROTO_TCP)
        return 1;
    __u64 cookie = bpf_get_socket_cookie(sk);
    if (bpf_map_lookup_elem(&skipped, &cookie)) {
        // The socket may linger (closing) after its descriptor: it stays skipped.
        struct kp_sock* st = bpf_sk_storage_get(&socks, sk, 0, 0);
        if (st)
            st->skipped = 1;
        bpf_map_delete_elem(&skipped, &cookie);
    }
    bpf_map_delete_elem(&cookies, &cookie);
    bpf_map_delete_elem(&holds, &cookie); // a held socket closed before its answer
    bpf_map_delete_elem(&rates, &cookie);
    return 1;
}

// The permissions of the current process's program for `owner`; 0 when it has none.
static __always_inline struct kp_perm* perm_of(__u32 owner, __u32 tgid) {
    struct kp_proc* p = bpf_map_lookup_elem(&procs, &tgid);
    if (!p)
        return 0;
    struct kp_perm_key k = {.owner = owner, .dev = p->dev, .ino = p->ino};
    return bpf_map_lookup_elem(&perms, &k);
}

static __always_inline void refused(struct kp_sock* st, __u8 state, __u8 zone, const __u8* addr,
                                    __u16 port) {
    struct kp_event* e = new_event(KP_EV_REFUSED);
    if (!e)
        return;
    e->pid = st->pid;
    e->uid = st->uid;
    e->state = state;
    e->zone = zone;
    e->cookie = st->cookie;
    endpoint(&e->remote, addr, port);
    bpf_ringbuf_submit(e, BPF_RB_FORCE_WAKEUP);
}

// A refused connect fails as a refusal of the peer would (ECONNREFUSED), which clients take
// as final, the same as under the module.
static __always_inline int refuse_connect(struct kp_sock* st, __u8 zone, const __u8* addr,
                                          __u16 port) {
    refused(st, KP_STATE_OUTGOING, zone, addr, port);
    bpf_set_retval(-KP_ECONNREFUSED);
    return 0;
}

// A connect of a served process: allowed (1), refused (0), or held: allowed, with its SYN
// kept at egress until the loader writes an answer.
static __always_inline int decide_connect(struct bpf_sock_addr* ctx, const __u8* addr) {
    if (ctx->type != SOCK_STREAM || ctx->protocol != IPPROTO_TCP)
        return 1;
    struct bpf_sock* sk = ctx->sk;
    if (!sk)
        return 1;
    __u64 cookie = bpf_get_socket_cookie(ctx);
    struct kp_sock* st = own_socket(sk, cookie);
    if (!st)
        return 1;
    if (bpf_map_lookup_elem(&skipped, &cookie)) {
        st->skipped = 1;
        return 1;
    }
    __s64 owner = owner_of(st->uid);
    if (owner < 0)
        return 1; // unserved: allowed, counted
    __u8 excluded = 0;
    __u16 port = bpf_ntohs((__u16)ctx->user_port);
    __u8 zone = zone_of((__u32)owner, addr, &excluded);
    if (excluded) {
        st->excluded = 1;
        return 1;
    }
    struct kp_perm* perm = perm_of((__u32)owner, st->tgid);
    if (perm) {
        if (perm->allowed && (perm->zones & (1u << zone)))
            return 1;
        return refuse_connect(st, zone, addr, port);
    }
    __u8 pending = KP_HOLD_PENDING;
    if (bpf_map_update_elem(&holds, &cookie, &pending, BPF_ANY)) {
        // No room to hold it (a program holding thousands of connections open): refused,
        // never let through unasked.
        return refuse_connect(st, zone, addr, port);
    }
    st->held = 1;
    struct kp_event* e = new_event(KP_EV_ASK);
    if (e) {
        e->pid = st->pid;
        e->uid = st->uid;
        e->zone = zone;
        e->cookie = cookie;
        endpoint(&e->remote, addr, port);
        bpf_ringbuf_submit(e, BPF_RB_FORCE_WAKEUP);
    }
    return 1;
}

SEC("cgroup/connect4")
int kp_connect4(struct bpf_sock_addr* ctx) {
    __u8 addr[16];
    map4(addr, ctx->user_ip4);
    return decide_connect(ctx, addr);
}

SEC("cgroup/connect6")
int kp_connect6(struct bpf_sock_addr* ctx) {
    __u8 addr[16];
    __u32* w = (__u32*)addr;
    w[0] = CTX_READ(ctx->user_ip6[0]);
    w[1] = CTX_READ(ctx->user_ip6[1]);
    w[2] = CTX_READ(ctx->user_ip6[2]);
    w[3] = CTX_READ(ctx->user_ip6[3]);
    return decide_connect(ctx, addr);
}

// Incoming: a program whose permissions refuse incoming connections cannot bind a TCP
// socket to a port of its choosing (port 0, a client's bind before connect, stays allowed).
// Refused at bind, the server fails at once and knows why; a refused SYN would leave its
// clients retrying until they time out.
static __always_inline int decide_bind(struct bpf_sock_addr* ctx, const __u8* addr) {
    if (ctx->type != SOCK_STREAM || ctx->protocol != IPPROTO_TCP)
        return 1;
    __u16 port = bpf_ntohs((__u16)ctx->user_port);
    struct bpf_sock* sk = ctx->sk;
    if (!sk)
        return 1;
    __u64 cookie = bpf_get_socket_cookie(ctx);
    struct kp_sock* st = own_socket(sk, cookie);
    if (!st || port == 0 || bpf_map_lookup_elem(&skipped, &cookie))
        return 1;
    __s64 owner = owner_of(st->uid);
    if (owner < 0)
        return 1;
    struct kp_perm* perm = perm_of((__u32)owner, st->tgid);
    if (!perm || (perm->allowed && perm->incoming))
        return 1; // an unknown program is asked when it connects, not when it listens
    __u8 excluded = 0;
    refused(st, KP_STATE_INCOMING, zone_of((__u32)owner, addr, &excluded), addr, port);
    return 0;
}

SEC("cgroup/bind4")
int kp_bind4(struct bpf_sock_addr* ctx) {
    __u8 addr[16];
    map4(addr, ctx->user_ip4);
    return decide_bind(ctx, addr);
}

SEC("cgroup/bind6")
int kp_bind6(struct bpf_sock_addr* ctx) {
    __u8 addr[16];
    __u32* w = (__u32*)addr;
    w[0] = CTX_READ(ctx->user_ip6[0]);
    w[1] = CTX_READ(ctx->user_ip6[1]);
    w[2] = CTX_READ(ctx->user_ip6[2]);
    w[3] = CTX_READ(ctx->user_ip6[3]);
    return decide_bind(ctx, addr);
}

// A held socket's packets (its SYN and the SYN's retransmits) are dropped until the
// answer comes; the first retransmit after an allow goes out.
SEC("cgroup_skb/egress")
int kp_egress(struct __sk_buff* skb) {
    struct bpf_sock* sk = skb->sk;
    if (!sk)
        return 1;
    sk = bpf_sk_fullsock(sk);
    if (!sk)
        return 1;
    struct kp_sock* st = bpf_sk_storage_get(&socks, sk, 0, 0);
    if (!st || !st->held)
        return 1;
    __u64 cookie = st->cookie;
    __u8* v = bpf_map_lookup_elem(&holds, &cookie);
    if (v && *v == KP_HOLD_PENDING)
        return 0;
    if (v && *v == KP_HOLD_REFUSE)
        return 0;
    st->held = 0; // allowed, or the hold is gone (skipped, released): never dropped again
    if (v)
        bpf_map_delete_elem(&holds, &cookie);
    return 1;
}

// The socket's rates as the rates map has them now (a skipped socket has none: the module
// limits it). A socket that has none of its own yet, of a program whose application has
// whole rates, is held by those: a short transfer may be over before its own rates come.
static __always_inline void look_up_rates(struct kp_sock* st) {
    st->generation = rates_generation;
    struct kp_rate* r = bpf_map_lookup_elem(&rates, &st->cookie);
    if (!r || st->skipped || bpf_map_lookup_elem(&skipped, &st->cookie)) {
        st->rated = 0;
        st->group = 0;
        st->upload = KP_NO_RATE;
        st->download.rate = KP_NO_RATE;
        if (r || st->skipped || st->excluded || st->state == KP_STATE_LISTENING)
            return;
        __s64 owner = owner_of(st->uid);
        struct kp_perm* perm = owner >= 0 ? perm_of((__u32)owner, st->tgid) : 0;
        if (!perm || !perm->group)
            return;
        struct kp_group_key k = {.owner = (__u32)owner, .group = perm->group};
        struct kp_group* g = bpf_map_lookup_elem(&groups, &k);
        if (!g)
            return;
        st->rated = 1;
        st->group = perm->group;
        st->owner = (__u32)owner;
        st->upload = g->upload;
        return;
    }
    st->rated = 1;
    st->group = r->group;
    st->owner = r->owner;
    st->upload = r->upload;
    st->download.rate = r->download;
}

#define KP_NS 1000000000ull

// Takes a packet's payload from a bucket: 1 when it may pass. Tokens count bytes times
// 10^9 (a refill of a few nanoseconds at a low rate is kept, not rounded away). A packet
// passes while any token is left, and may leave a debt of its own size: a 64 kB loopback
// segment still passes a bucket smaller than itself, and the average holds.
static __always_inline int take(struct kp_bucket* b, __u64 now, __u32 bytes) {
    int pass;
    bpf_spin_lock(&b->lock);
    __u64 rate = b->rate;
    __s64 depth = (__s64)(rate * police_depth_ms * (KP_NS / 1000));
    if (b->stamp == 0) {
        b->tokens = (__s64)(rate * police_start_ms * (KP_NS / 1000));
    } else {
        __u64 gap = now > b->stamp ? now - b->stamp : 0;
        if (gap > KP_NS)
            gap = KP_NS; // a second refills any bucket (the depth is at most a second)
        b->tokens += (__s64)(gap * rate);
    }
    b->stamp = now;
    if (b->tokens > depth)
        b->tokens = depth;
    pass = b->tokens > 0;
    if (pass)
        b->tokens -= (__s64)bytes * (__s64)KP_NS;
    bpf_spin_unlock(&b->lock);
    return pass;
}

static __always_inline void give_back(struct kp_bucket* b, __u32 bytes) {
    bpf_spin_lock(&b->lock);
    b->tokens += (__s64)bytes * (__s64)KP_NS;
    bpf_spin_unlock(&b->lock);
}

// A TCP packet's payload: its length less the IP and TCP headers (0 for a pure ACK).
static __always_inline __u32 payload_of(struct __sk_buff* skb) {
    __u32 ip;
    if (skb->protocol == bpf_htons(ETH_P_IP)) {
        __u8 vihl;
        if (bpf_skb_load_bytes(skb, 0, &vihl, 1))
            return 0;
        ip = (vihl & 0xf) * 4;
    } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
        ip = 40; // TCP follows the fixed header: the stack sends no extension headers
    } else {
        return 0;
    }
    __u8 offset;
    if (bpf_skb_load_bytes(skb, ip + 12, &offset, 1))
        return 0;
    __u32 headers = ip + (offset >> 4) * 4;
    return skb->len > headers ? skb->len - headers : 0;
}

// Downloads: a packet with payload for a socket with a download rate passes its bucket and
// its application's, or is dropped (the sender retransmits it later, slower). ACKs, SYNs
// and FINs without payload always pass. Both buckets are taken under their lock: one
// socket's packets arrive on several CPUs at once, and an application's on many.
SEC("cgroup_skb/ingress")
int kp_ingress(struct __sk_buff* skb) {
    struct bpf_sock* sk = skb->sk;
    if (!sk)
        return 1;
    sk = bpf_sk_fullsock(sk);
    if (!sk)
        return 1;
    struct kp_sock* st = bpf_sk_storage_get(&socks, sk, 0, 0);
    if (!st)
        return 1;
    if (st->generation != rates_generation)
        look_up_rates(st);
    if (!st->rated)
        return 1;
    __u32 bytes = payload_of(skb);
    if (!bytes)
        return 1;
    __u64 now = bpf_ktime_get_ns();
    int own = st->download.rate != KP_NO_RATE;
    if (own && !take(&st->download, now, bytes))
        return 0;
    if (st->group) {
        struct kp_group_key k = {.owner = st->owner, .group = st->group};
        struct kp_group* g = bpf_map_lookup_elem(&groups, &k);
        if (g && g->download.rate != KP_NO_RATE && !take(&g->download, now, bytes)) {
            if (own)
                give_back(&st->download, bytes);
            return 0;
        }
    }
    return 1;
}

// Uploads: the socket's maximum pacing rate is its upload rate (the stack paces it itself,
// or the fq qdisc does where it is the egress qdisc); no rate lifts it.
static __always_inline void pace(struct bpf_sock_ops* skops, struct kp_sock* st) {
    __u32 want = st->rated ? st->upload : KP_NO_RATE;
    if (want == 0)
        want = 1; // the stack takes 0 for "not paced"
    if (st->paced ? st->pacing == want : want == KP_NO_RATE)
        return;
    if (bpf_setsockopt(skops, SOL_SOCKET, SO_MAX_PACING_RATE, &want, sizeof(want)) == 0) {
        st->paced = want != KP_NO_RATE;
        st->pacing = want;
    }
}

// The socket's flags (SOCK_DONE: a FIN came) moved from struct sock into sock_common.
struct sock___flags {
    unsigned long sk_flags;
} __attribute__((preserve_access_index));
struct sock_common___flags {
    unsigned long skc_flags;
} __attribute__((preserve_access_index));

// The payload each way: the TCP stack's own counts of bytes acknowledged by the peer and
// received in order, less the handshake's SYN (taken when it became established) and a FIN
// each way once it has been acknowledged or received.
static __always_inline void totals(struct tcp_sock* tp, const struct kp_sock* st, int state,
                                   __u64* sent, __u64* rcvd) {
    __u64 acked = tp->bytes_acked, got = tp->bytes_received;
    unsigned long flags;
    if (bpf_core_field_exists(((struct sock___flags*)tp)->sk_flags))
        flags = ((struct sock___flags*)tp)->sk_flags;
    else
        flags = ((struct sock_common___flags*)tp)->skc_flags;
    __u64 fin_in = (flags >> SOCK_DONE) & 1;
    __u64 fin_out =
        (state == BPF_TCP_FIN_WAIT1 || state == BPF_TCP_FIN_WAIT2 || state == BPF_TCP_CLOSING ||
         state == BPF_TCP_LAST_ACK || state == BPF_TCP_TIME_WAIT) &&
        tp->snd_una == tp->write_seq;
    __u64 out = st->base_acked + fin_out, in = st->base_rcvd + fin_in;
    *sent = acked > out ? acked - out : 0;
    *rcvd = got > in ? got - in : 0;
}

// A sock_ops socket's addresses (IPv6, IPv4 mapped).
static __always_inline void sock_addresses(struct bpf_sock_ops* skops, __u8* local, __u8* remote) {
    __u32* l = (__u32*)local;
    __u32* r = (__u32*)remote;
    if (CTX_READ(skops->family) == AF_INET) {
        map4(local, CTX_READ(skops->local_ip4));
        map4(remote, CTX_READ(skops->remote_ip4));
        return;
    }
    l[0] = CTX_READ(skops->local_ip6[0]);
    l[1] = CTX_READ(skops->local_ip6[1]);
    l[2] = CTX_READ(skops->local_ip6[2]);
    l[3] = CTX_READ(skops->local_ip6[3]);
    r[0] = CTX_READ(skops->remote_ip6[0]);
    r[1] = CTX_READ(skops->remote_ip6[1]);
    r[2] = CTX_READ(skops->remote_ip6[2]);
    r[3] = CTX_READ(skops->remote_ip6[3]);
}

static __always_inline void sock_endpoints(struct bpf_sock_ops* skops, struct kp_event* e) {
    __u8 local[16], remote[16];
    sock_addresses(skops, local, remote);
    endpoint(&e->local, local, (__u16)CTX_READ(skops->local_port));
    if (e->state != KP_STATE_LISTENING)
        endpoint(&e->remote, remote, (__u16)bpf_ntohl(CTX_READ(skops->remote_port)));
}

static __always_inline void socket_event(struct bpf_sock_ops* skops, struct kp_sock* st) {
    struct kp_event* e = new_event(KP_EV_SOCKET);
    if (!e)
        return;
    e->pid = st->pid;
    e->uid = st->uid;
    e->state = st->state;
    e->cookie = st->cookie;
    sock_endpoints(skops, e);
    submit_lazily(e);
}

SEC("sockops")
int kp_sockops(struct bpf_sock_ops* skops) {
    struct bpf_sock* sk = skops->sk;
    if (!sk)
        return 1;
    struct kp_sock* st = bpf_sk_storage_get(&socks, sk, 0, 0);
    if (!st)
        return 1; // a socket from before the load
    switch (skops->op) {
    case BPF_SOCK_OPS_TCP_CONNECT_CB:
        if (st->held)
            bpf_sock_ops_cb_flags_set(skops,
                                      skops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_RTO_CB_FLAG);
        break;
    case BPF_SOCK_OPS_RTO_CB:
        // Where the refused socket cannot be destroyed, its next retransmit times it out.
        if (st->held) {
            __u8* v = bpf_map_lookup_elem(&holds, &st->cookie);
            if (v && *v == KP_HOLD_REFUSE) {
                int ms = 1;
                bpf_setsockopt(skops, SOL_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms));
            }
        }
        break;
    case BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB:
    case BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB: {
        int passive = skops->op == BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB;
        __u64 cookie = bpf_get_socket_cookie(skops);
        if (passive) {
            // Cloned from the listener: the same owner, a socket of its own.
            st->cookie = cookie;
            st->held = 0;
            st->reported = 0;
            st->closed = 0;
            st->excluded = 0;
            st->paced = 0;
            st->download.stamp = 0;
            look_up_rates(st);
            bpf_map_update_elem(&cookies, &cookie, &st->pid, BPF_ANY);
        }
        if (st->skipped || bpf_map_lookup_elem(&skipped, &cookie)) {
            st->skipped = 1;
            break;
        }
        st->held = 0;
        st->base_acked = skops->bytes_acked;
        st->base_rcvd = skops->bytes_received;
        st->state = passive ? KP_STATE_INCOMING : KP_STATE_OUTGOING;
        if (passive) {
            __s64 owner = owner_of(st->uid);
            if (owner >= 0) {
                __u8 local[16], remote[16], excluded = 0;
                sock_addresses(skops, local, remote);
                zone_of((__u32)owner, remote, &excluded);
                st->excluded = excluded;
            }
        }
        st->reported = 1;
        // A counted socket of a served process hears each ACK, which keeps its pacing rate
        // up to date (one comparison while the rates stay as they were).
        __u32 flags = BPF_SOCK_OPS_STATE_CB_FLAG;
        if (!st->excluded && owner_of(st->uid) >= 0)
            flags |= BPF_SOCK_OPS_RTT_CB_FLAG;
        bpf_sock_ops_cb_flags_set(skops, flags);
        // Looked up again now that its state is known: a new socket has no rates of its own
        // yet and may be held by its application's.
        look_up_rates(st);
        pace(skops, st);
        socket_event(skops, st);
        break;
    }
    case BPF_SOCK_OPS_RTT_CB:
        // The ingress program may have looked the new rates up already (at this very ACK):
        // the pacing rate is compared, not the generation.
        if (st->generation != rates_generation)
            look_up_rates(st);
        pace(skops, st);
        break;
    case BPF_SOCK_OPS_TCP_LISTEN_CB:
        if (st->skipped)
            break;
        st->state = KP_STATE_LISTENING;
        st->reported = 1;
        bpf_sock_ops_cb_flags_set(skops, BPF_SOCK_OPS_STATE_CB_FLAG);
        socket_event(skops, st);
        break;
    case BPF_SOCK_OPS_STATE_CB: {
        if (skops->args[1] != BPF_TCP_CLOSE || !st->reported || st->closed)
            break;
        st->closed = 1;
        if (st->skipped)
            break;
        struct kp_event* e = new_event(KP_EV_CLOSED);
        if (!e)
            break;
        e->cookie = st->cookie;
        e->pid = st->pid;
        struct tcp_sock* tp = bpf_skc_to_tcp_sock(sk);
        if (tp && !st->excluded && st->state != KP_STATE_LISTENING)
            totals(tp, st, skops->args[0], &e->sent, &e->rcvd);
        submit_lazily(e);
        break;
    }
    }
    return 1;
}

// Totals of every open counted socket, read by the loader at any time. A TCP iterator walks
// the sockets of the loader's network namespace. (The iterator over socket storage would
// reach every namespace, but the kernel of this project's machines refuses map iterators
// with EPERM, even an empty one.)
SEC("iter/tcp")
int kp_counts(struct bpf_iter__tcp* ctx) {
    struct sock_common* skc = ctx->sk_common;
    if (!skc)
        return 0;
    struct tcp_sock* tp = bpf_skc_to_tcp_sock(skc);
    if (!tp)
        return 0; // a request or time-wait socket: not a counted one
    struct kp_sock* st = bpf_sk_storage_get(&socks, tp, 0, 0);
    if (!st)
        return 0;
    if (!st->reported || st->closed || st->skipped || st->excluded ||
        st->state == KP_STATE_LISTENING)
        return 0;
    struct kp_count c = {.cookie = st->cookie};
    if (bpf_map_lookup_elem(&skipped, &c.cookie))
        return 0;
    totals(tp, st, skc->skc_state, &c.sent, &c.rcvd);
    bpf_seq_write(ctx->meta->seq, &c, sizeof(c));
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
