// SPDX-License-Identifier: GPL-2.0
#pragma once

// The maps that both objects use (the main programs and the optional destroy iterator,
// which the loader points at the main object's maps).

#include "kpath_records.h"

struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    __type(key, int);
    __type(value, struct kp_sock);
} socks SEC(".maps");

// Held connections by socket cookie (also the ask id): KP_HOLD_*.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 16384);
    __type(key, __u64);
    __type(value, __u8);
} holds SEC(".maps");
