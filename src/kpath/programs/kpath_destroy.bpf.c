// SPDX-License-Identifier: GPL-2.0
// Ends the held connections that were refused, at once: a TCP iterator that destroys every
// socket whose hold says refuse. bpf_sock_destroy came with Linux 6.5; the loader loads this
// object only where the kernel has it (elsewhere the refused socket's next SYN retransmit
// times it out, kpath.bpf.c).

#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

#include "kpath_maps.bpf.h"

extern int bpf_sock_destroy(struct sock_common* sk) __ksym;

SEC("iter/tcp")
int kp_destroy(struct bpf_iter__tcp* ctx) {
    struct sock_common* skc = ctx->sk_common;
    // A held socket has sent only its SYN. (Reading the state also gives the object the
    // whole sock_common type, which libbpf 1.1 needs to match bpf_sock_destroy's argument.)
    if (!skc || skc->skc_state != BPF_TCP_SYN_SENT)
        return 0;
    struct tcp_sock* tp = bpf_skc_to_tcp_sock(skc);
    if (!tp)
        return 0;
    struct kp_sock* st = bpf_sk_storage_get(&socks, tp, 0, 0);
    if (!st || !st->held)
        return 0;
    __u64 cookie = st->cookie;
    __u8* v = bpf_map_lookup_elem(&holds, &cookie);
    if (v && *v == KP_HOLD_REFUSE)
        bpf_sock_destroy(skc);
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
