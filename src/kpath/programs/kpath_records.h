#pragma once

// The records that the BPF programs and their loader share: map keys and values, and the
// events on the ring buffer. C, so that both clang -target bpf and the C++ loader read it.

#ifndef __VMLINUX_H__
#include <linux/bpf.h>
#include <linux/types.h>
#endif

// Zones as the wire numbers them (bit 1 << zone in the permission masks).
#define KP_ZONE_LOCAL 0
#define KP_ZONE_LOOPBACK 1
#define KP_ZONE_INTERNET 2

// Socket states as the wire numbers them.
#define KP_STATE_OUTGOING 1
#define KP_STATE_INCOMING 2
#define KP_STATE_LISTENING 3

// The answer to a held connection (holds map); pending until the loader writes one.
#define KP_HOLD_PENDING 0
#define KP_HOLD_ALLOW 1
#define KP_HOLD_REFUSE 2

// The key of the users map for every user without an entry of its own.
#define KP_OTHER_USERS 0xFFFFFFFFu

// Events.
#define KP_EV_EXEC 1
#define KP_EV_EXIT 2
#define KP_EV_SOCKET 3
#define KP_EV_CLOSED 4
#define KP_EV_ASK 5
#define KP_EV_REFUSED 6

// A process (by its tgid as the kernel numbers it): its program at its last exec and its
// pid in the loader's pid namespace (0 when it has none there).
struct kp_proc {
    __u64 dev; // the kernel's encoding: major << 20 | minor
    __u64 ino;
    __s32 pid;
    __u32 uid;     // at its last exec
    __u32 watched; // 1: in the attached cgroup, its exit is reported
    __u32 pad;
};

struct kp_perm_key {
    __u32 owner;
    __u32 pad;
    __u64 dev;
    __u64 ino;
};

struct kp_perm {
    __u8 allowed;
    __u8 zones;
    __u8 incoming;
    __u8 pad;
    __u32 group; // its application (groups map); 0 none
};

// One owner's network: the owner's uid, then the address as IPv6 (IPv4 mapped), so that
// one trie holds every owner's IPv4 and IPv6 networks. prefixlen counts the owner's 32 bits.
struct kp_net_key {
    __u32 prefixlen;
    __u32 owner;
    __u8 addr[16];
};

struct kp_net {
    __u8 zone;
    __u8 excluded;
    __u8 pad[2];
};

// A rate in bytes per second that does not limit (the wire's kNoRate).
#define KP_NO_RATE 0xFFFFFFFFu

// The allocation's rates for one socket (rates map, by cookie), as its owner's controller
// gave them.
struct kp_rate {
    __u64 group; // the application whose whole download rate also holds it; 0 none
    __u32 owner; // the controller's user
    __u32 upload;
    __u32 download;
    __u32 pad;
};

// An application's whole download rate (groups map): its owner's and the controller's number.
struct kp_group_key {
    __u32 owner;
    __u32 pad;
    __u64 group;
};

// A download token bucket: bytes it may still pass (below 0: the debt of a packet larger
// than what was left), refilled at `rate` from `stamp` on.
struct kp_bucket {
    struct bpf_spin_lock lock;
    __u32 rate;
    __s64 tokens;
    __u64 stamp; // ns; 0 before the first packet
};

// An application's whole rates (groups map): its download bucket, and the upload rate that
// paces a new socket of it until the socket's own rates come.
struct kp_group {
    struct kp_bucket download;
    __u32 upload;
    __u32 pad;
};

// Per socket (socket storage, cloned into accepted sockets from their listener).
struct kp_sock {
    __u64 cookie;
    __u64 base_acked; // bytes_acked / bytes_received when it became established: the
    __u64 base_rcvd;  // handshake's sequence numbers, not payload
    __u32 tgid;
    __s32 pid;
    __u32 uid;
    __u8 state;    // KP_STATE_*, 0 before it is established or listens
    __u8 held;     // its SYN waits for an answer (holds map)
    __u8 skipped;  // the module manages it
    __u8 excluded; // with an excluded network: allowed, never counted
    __u8 reported; // a socket event went out: a closed event follows
    __u8 closed;
    __u8 rated; // a record in the rates map applies (as of `generation`)
    __u8 paced; // its upload rate is its maximum pacing rate
    __u8 pad[4];
    __u64 generation; // the rates' generation it last looked its rates up in
    __u64 group;
    __u32 owner;
    __u32 upload; // as of `generation`
    __u32 pacing; // the maximum pacing rate applied (when paced)
    __u32 pad2;
    struct kp_bucket download; // rate: its download rate, as of `generation`
};

// An endpoint as the wire carries it: IPv4 in the first four bytes, port in host order.
struct kp_endpoint {
    __u8 family; // 4 or 6; 0 none
    __u8 reserved;
    __u16 port;
    __u8 addr[16];
};

#define KP_EXEC_NAME_SIZE 256

struct kp_event {
    __u32 type; // KP_EV_*
    __s32 pid;
    __u32 uid;
    __u8 state;
    __u8 zone;
    __u8 pad[2];
    __u64 cookie; // socket events; the ask id of an ask
    __u64 dev;    // exec
    __u64 ino;
    __u64 sent; // closed
    __u64 rcvd;
    struct kp_endpoint local;
    struct kp_endpoint remote;
};

// An exec's report: the common part and the path the exec was given (a hint, maybe
// relative), in a larger record of its own so that the many other reports stay small.
struct kp_exec_event {
    struct kp_event e;
    char name[KP_EXEC_NAME_SIZE];
};

// What the counts iterator writes per open counted socket.
struct kp_count {
    __u64 cookie;
    __u64 sent;
    __u64 rcvd;
};

// What the seeding iterator writes per process that exists at load.
struct kp_seed {
    __u32 tgid;
    __s32 pid;
    __u32 uid;
    __u32 pad;
    __u64 dev;
    __u64 ino;
};
