#pragma once

// The BPF programs, loaded and attached to one cgroup v2, behind the service's Kernel.

#include <memory>
#include <string>

#include "kpath/Kernel.h"

namespace vq::kpath {

// Loads the programs and attaches them to the cgroup at `cgroupPath` (a folder of the
// cgroup v2 hierarchy). They stay attached while the returned object lives, and only while
// this process runs (nothing is pinned). nullptr, with the reason in `error`, when the
// kernel or the privileges do not allow it.
//
// What the returned Kernel means by its terms:
// - Process ids are those of this process's pid namespace; Uid is the real uid, at exec for
//   ExecEvent and at connect (or socket creation) for sockets, so a daemon that drops root
//   after its exec is its new user's. FileId.Device is encoded as stat() reports it.
// - Exec and exit are reported for the processes of the cgroup; processes already there
//   at load come as ExecEvents on the first TakeEvents.
// - An ask id is the held socket's cookie. A held connection's SYN is dropped until the
//   answer: an allow lets its next retransmit go (the SYN is retried 1 s, 3 s, 7 s ... after
//   the connect; 1 s apart for the first four where net.ipv4.tcp_syn_linear_timeouts is
//   set), a refusal destroys the socket at once (connect fails with ECONNABORTED) where the
//   kernel has bpf_sock_destroy and the socket is in this process's network namespace, else
//   times it out at its next retransmit (ETIMEDOUT). Release is true only for a pending ask.
// - A refused connect fails with ECONNREFUSED at once. Incoming is refused at bind: a TCP bind to
//   a port other than 0 fails with EPERM (a RefusedEvent with State StateIncoming and the
//   bound address as Remote); a bind to port 0 (a client's) is allowed.
// - ReadCounts covers the counted sockets of this process's network namespace; sockets of
//   other namespaces are counted in their ClosedEvent. Skipped and excluded sockets are not
//   counted; listening sockets have no counts (their ClosedEvent says 0).
// - One thread uses it at a time. EventFd is an epoll descriptor: poll it for POLLIN. It is
//   readable at once for an Ask or a RefusedEvent, for the other events only once half a
//   megabyte of them waits (a wake-up for each costs a connection or an exec too much):
//   call TakeEvents now and then as well.
std::unique_ptr<Kernel> LoadPrograms(const std::string& cgroupPath, std::string& error);

} // namespace vq::kpath
