// The exported wrappers: each calls the real function and lets the provider logic act
// before and after. Descriptors that are not managed TCP sockets cost one table lookup
// (and, the first time a number is used after it was opened, one fstat).
// A wrapper entered while this thread is already inside the module (a signal handler, a
// library called back from ours) passes straight through.

#include <alloca.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "wire/ProviderProtocol.h"
#include "vqsp32/Connection.h"
#include "vqsp32/FdTable.h"
#include "vqsp32/Process.h"
#include "vqsp32/Provider.h"
#include "vqsp32/Real.h"

// C linkage keeps the plain symbol names that the dynamic linker matches, and default visibility
// exports them even in a build that hides symbols.
#define VQ_EXPORT extern "C" __attribute__((visibility("default")))

using namespace vq::sp;
using vq::proto::DirDownload;
using vq::proto::DirUpload;

extern "C" {
ssize_t __read_chk(int fd, void* buf, size_t nbytes, size_t buflen);
ssize_t __recv_chk(int fd, void* buf, size_t len, size_t buflen, int flags);
ssize_t __recvfrom_chk(int fd, void* buf, size_t len, size_t buflen, int flags, sockaddr* addr,
                       socklen_t* addrlen);
ssize_t __read(int fd, void* buf, size_t len);
ssize_t __write(int fd, const void* buf, size_t len);
ssize_t __send(int fd, const void* buf, size_t len, int flags);
}

namespace {

// Serves send as well, which is sendto with a null address. The fallback through syscall() reports
// errors as the library function does, with -1 and errno.
ssize_t RawSendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                  socklen_t tolen) {
    auto f = Real().sendto;
    return f ? f(fd, buf, len, flags, to, tolen)
             : syscall(SYS_sendto, fd, buf, len, flags, to, tolen);
}

ssize_t RawRecvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen) {
    auto f = Real().recvfrom;
    return f ? f(fd, buf, len, flags, from, fromlen)
             : syscall(SYS_recvfrom, fd, buf, len, flags, from, fromlen);
}

ssize_t RawRead(int fd, void* buf, size_t len) {
    auto f = Real().read;
    return f ? f(fd, buf, len) : syscall(SYS_read, fd, buf, len);
}

ssize_t RawWrite(int fd, const void* buf, size_t len) {
    auto f = Real().write;
    return f ? f(fd, buf, len) : syscall(SYS_write, fd, buf, len);
}

// Closes without the bookkeeping in Closing; AcceptCall uses it for a connection the program has
// not seen.
int RawClose(int fd) {
    auto f = Real().close;
    return f ? f(fd) : static_cast<int>(syscall(SYS_close, fd));
}

// four tells which function the program called. Plain accept has no flags argument, so flags is
// dropped on that path.
int RawAccept4(int fd, sockaddr* addr, socklen_t* len, int flags, bool four) {
    if (four) {
        auto f = Real().accept4;
        return f ? f(fd, addr, len, flags)
                 : static_cast<int>(syscall(SYS_accept4, fd, addr, len, flags));
    }
    auto f = Real().accept;
    return f ? f(fd, addr, len) : static_cast<int>(syscall(SYS_accept, fd, addr, len));
}

// An iovec list cut down to at most max bytes, in a caller-provided array.
constexpr int kMaxCutIov = 64;
// Lengths 100, 50, 200 with max 120 become 100 and 20, and the result is 2. The entries are copied
// so that the caller's list stays as it was. When 64 entries are not enough to reach max, the call
// simply moves less, which the caller sees as a short count.
int CutIov(const iovec* iov, int count, size_t max, iovec* out) {
    int n = 0;
    for (int i = 0; i < count && max > 0 && n < kMaxCutIov; ++i) {
        out[n] = iov[i];
        if (out[n].iov_len > max)
            out[n].iov_len = max;
        max -= out[n].iov_len;
        ++n;
    }
    return n;
}

size_t IovTotal(const iovec* iov, size_t count) {
    size_t total = 0;
    for (size_t i = 0; iov && i < count; ++i)
        total += iov[i].iov_len;
    return total;
}

int AcceptCall(int fd, sockaddr* addr, socklen_t* addrlen, int flags, bool four) {
    if (PassThrough())
        return RawAccept4(fd, addr, addrlen, flags, four);
    bool managed;
    {
        BusyScope busy;
        managed = ListenerManaged(fd);
    }
    // Only a managed listening socket yields managed connections; others are looked at
    // on first use like any descriptor the module did not see opened.
    if (!managed) {
        int c = RawAccept4(fd, addr, addrlen, flags, four);
        if (c >= 0) {
            int err = errno;
            BusyScope busy;
            OnReceived(c);
            errno = err;
        }
        return c;
    }
    socklen_t given = addrlen ? *addrlen : 0;
    for (;;) {
        int c = RawAccept4(fd, addr, addrlen, flags, four);
        if (c < 0)
            return c;
        int err = errno;
        {
            BusyScope busy;
            if (AcceptAllowed(c)) {
                errno = err;
                return c;
            }
        }
        RawClose(c);
        if (addrlen)
            *addrlen = given;
        int fl = static_cast<int>(syscall(SYS_fcntl, fd, F_GETFL));
        if (fl >= 0 && (fl & O_NONBLOCK)) {
            errno = EAGAIN;
            return -1;
        }
        // A blocking accept goes on waiting for a connection the controller lets through.
    }
}

// A gate that lets nothing move ends the call: a refused connection fails, a signal ends the
// wait as it would have ended the kernel's own, a non-blocking call with nothing due is told
// to come back.
bool Stops(const Gate& g) {
    return g.refused || g.interrupted || g.again;
}

ssize_t Stopped(const Gate& g) {
    errno = g.refused ? ECONNREFUSED : g.again ? EAGAIN : EINTR;
    return -1;
}

// dontWait: the call's flags ask it not to wait (a descriptor's O_NONBLOCK is looked at
// where it matters).
template <typename Call>
ssize_t DataCall(int fd, uint8_t direction, size_t len, Call call, bool dontWait = false) {
    if (PassThrough())
        return call(len);
    BusyScope busy;
    size_t n = len;
    Gate g = Admit(fd, direction, n, dontWait);
    if (Stops(g))
        return Stopped(g);
    ssize_t r = call(n);
    Report(g, r);
    return r;
}

// A call between two descriptors (sendfile, splice), of which the kernel lets at most one be
// a socket: bytes leave through `out` (an upload when it is the socket) and come from `in`
// (a download when that is the socket). Each side costs one table lookup.
template <typename Call> ssize_t PairCall(int in, int out, size_t len, Call call) {
    if (PassThrough())
        return call(len);
    BusyScope busy;
    size_t n = len;
    Gate g = Admit(out, DirUpload, n);
    if (!g.managed && !g.local && !Stops(g)) {
        n = len;
        g = Admit(in, DirDownload, n);
    }
    if (Stops(g))
        return Stopped(g);
    ssize_t r = call(n);
    Report(g, r);
    return r;
}

template <typename Call>
ssize_t IovCall(int fd, uint8_t direction, const iovec* iov, int count, Call call,
                bool dontWait = false) {
    // A vector the kernel refuses is not read here either.
    if (PassThrough() || count < 0 || count > IOV_MAX)
        return call(iov, count);
    BusyScope busy;
    size_t total = IovTotal(iov, static_cast<size_t>(count));
    size_t n = total;
    Gate g = Admit(fd, direction, n, dontWait);
    if (Stops(g))
        return Stopped(g);
    ssize_t r;
    if (n < total) {
        iovec cut[kMaxCutIov];
        int c = CutIov(iov, count, n, cut);
        r = call(cut, c);
    } else {
        r = call(iov, count);
    }
    Report(g, r);
    return r;
}

// sendmmsg and recvmmsg: as many whole messages as the allowance holds, or else the first
// message alone with its vector cut (the kernel writes back its length and, for a receive,
// the lengths of name and control data and the flags: they are handed on). The result is a
// count of messages; what moved is the sum of their lengths.
template <typename Call>
int MessagesCall(int fd, uint8_t direction, mmsghdr* v, unsigned count, Call call, bool dontWait) {
    if (PassThrough() || !v || count == 0)
        return call(v, count);
    BusyScope busy;
    if (count > UIO_MAXIOV)
        count = UIO_MAXIOV; // the kernel takes no more
    // The kernel stops at a message whose vector it refuses; a refused first one moves nothing.
    unsigned valid = 0;
    size_t total = 0;
    for (; valid < count && v[valid].msg_hdr.msg_iovlen <= IOV_MAX; ++valid)
        total += IovTotal(v[valid].msg_hdr.msg_iov, v[valid].msg_hdr.msg_iovlen);
    if (valid == 0)
        return call(v, count);
    count = valid;
    size_t n = total;
    Gate g = Admit(fd, direction, n, dontWait);
    if (Stops(g))
        return static_cast<int>(Stopped(g));
    int r;
    if (n >= total) {
        r = call(v, count);
    } else {
        unsigned whole = 0;
        for (size_t sum = 0; whole < count; ++whole) {
            size_t len = IovTotal(v[whole].msg_hdr.msg_iov, v[whole].msg_hdr.msg_iovlen);
            if (sum + len > n)
                break;
            sum += len;
        }
        if (whole > 0) {
            r = call(v, whole);
        } else {
            mmsghdr one = v[0];
            iovec cut[kMaxCutIov];
            one.msg_hdr.msg_iov = cut;
            one.msg_hdr.msg_iovlen = static_cast<size_t>(
                CutIov(v[0].msg_hdr.msg_iov, static_cast<int>(v[0].msg_hdr.msg_iovlen), n, cut));
            r = call(&one, 1);
            if (r == 1) {
                v[0].msg_len = one.msg_len;
                v[0].msg_hdr.msg_namelen = one.msg_hdr.msg_namelen;
                v[0].msg_hdr.msg_controllen = one.msg_hdr.msg_controllen;
                v[0].msg_hdr.msg_flags = one.msg_hdr.msg_flags;
            }
        }
    }
    ssize_t moved = r;
    if (r > 0) {
        moved = 0;
        for (int i = 0; i < r; ++i)
            moved += v[i].msg_len;
    }
    Report(g, moved);
    return r;
}

void Closing(int fd) {
    if (PassThrough())
        return;
    BusyScope busy;
    OnClosing(fd);
}

void ClosingRange(unsigned first, unsigned last) {
    if (PassThrough())
        return;
    BusyScope busy;
    OnClosingRange(first, last);
}

void Copied(int oldfd, int newfd) {
    if (newfd < 0 || PassThrough())
        return;
    int err = errno;
    BusyScope busy;
    OnCopied(oldfd, newfd);
    errno = err;
}

// Descriptors passed in over a unix socket are looked at on first use.
void Received(const msghdr* msg) {
    if (!msg || !msg->msg_control || msg->msg_controllen == 0 || PassThrough())
        return;
    BusyScope busy;
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(msg), c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(c);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, data + i * sizeof fd, sizeof fd);
            OnReceived(fd);
        }
    }
}

// fcntl's third argument is an int or a pointer; it is passed on as a pointer-sized value,
// as the C library itself does.
int FcntlCall(int (*real)(int, int, ...), int fd, int cmd, void* arg) {
    int r = real ? real(fd, cmd, arg) : static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
    // These two commands return a new descriptor, so a successful result is the number of the
    // copy. For other commands r is a flag word or a status and must not be recorded.
    if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC))
        Copied(fd, r);
    return r;
}

} // namespace

VQ_EXPORT int socket(int domain, int type, int protocol) noexcept {
    auto f = Real().socket;
    int fd = f ? f(domain, type, protocol)
               : static_cast<int>(syscall(SYS_socket, domain, type, protocol));
    if (fd >= 0 && !PassThrough()) {
        BusyScope busy;
        OnSocketCreated(fd, domain, type, protocol);
    } else if (fd >= 0 && !Busy()) {
        BusyScope busy;
        OnSocketAside();
    }
    return fd;
}

VQ_EXPORT int connect(int fd, const sockaddr* addr, socklen_t len) {
    auto raw = [&] {
        auto f = Real().connect;
        return f ? f(fd, addr, len) : static_cast<int>(syscall(SYS_connect, fd, addr, len));
    };
    if (PassThrough())
        return raw();
    BusyScope busy;
    if (ConnectRefused(fd, addr, len)) {
        // The error that clients take as final (wget, for one, retries EPERM).
        errno = ECONNREFUSED;
        return -1;
    }
    int r = raw();
    int err = errno;
    AfterConnect(fd, addr, len, r, err);
    errno = err;
    return r;
}

VQ_EXPORT int listen(int fd, int backlog) noexcept {
    auto raw = [&] {
        auto f = Real().listen;
        return f ? f(fd, backlog) : static_cast<int>(syscall(SYS_listen, fd, backlog));
    };
    if (PassThrough())
        return raw();
    BusyScope busy;
    if (ListenRefused(fd)) {
        errno = EPERM;
        return -1;
    }
    int r = raw();
    int err = errno;
    AfterListen(fd, r);
    errno = err;
    return r;
}

VQ_EXPORT int accept(int fd, sockaddr* addr, socklen_t* addrlen) {
    return AcceptCall(fd, addr, addrlen, 0, false);
}

VQ_EXPORT int accept4(int fd, sockaddr* addr, socklen_t* addrlen, int flags) {
    return AcceptCall(fd, addr, addrlen, flags, true);
}

VQ_EXPORT ssize_t send(int fd, const void* buf, size_t len, int flags) {
    return DataCall(
        fd, DirUpload, len, [&](size_t n) { return RawSendto(fd, buf, n, flags, nullptr, 0); },
        flags & MSG_DONTWAIT);
}

VQ_EXPORT ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                         socklen_t tolen) {
    return DataCall(
        fd, DirUpload, len, [&](size_t n) { return RawSendto(fd, buf, n, flags, to, tolen); },
        flags & MSG_DONTWAIT);
}

VQ_EXPORT ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    auto raw = [&](const msghdr* m) {
        auto f = Real().sendmsg;
        return f ? f(fd, m, flags) : syscall(SYS_sendmsg, fd, m, flags);
    };
    if (!msg)
        return raw(msg);
    return IovCall(
        fd, DirUpload, msg->msg_iov, static_cast<int>(msg->msg_iovlen),
        [&](const iovec* iov, int count) {
            msghdr m = *msg;
            m.msg_iov = const_cast<iovec*>(iov);
            m.msg_iovlen = static_cast<size_t>(count);
            return raw(&m);
        },
        flags & MSG_DONTWAIT);
}

VQ_EXPORT ssize_t recv(int fd, void* buf, size_t len, int flags) {
    if (flags & MSG_PEEK)
        return RawRecvfrom(fd, buf, len, flags, nullptr, nullptr);
    return DataCall(
        fd, DirDownload, len,
        [&](size_t n) { return RawRecvfrom(fd, buf, n, flags, nullptr, nullptr); },
        flags & MSG_DONTWAIT);
}

VQ_EXPORT ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from,
                           socklen_t* fromlen) {
    if (flags & MSG_PEEK)
        return RawRecvfrom(fd, buf, len, flags, from, fromlen);
    return DataCall(
        fd, DirDownload, len,
        [&](size_t n) { return RawRecvfrom(fd, buf, n, flags, from, fromlen); },
        flags & MSG_DONTWAIT);
}

VQ_EXPORT ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    auto raw = [&](msghdr* m) {
        auto f = Real().recvmsg;
        return f ? f(fd, m, flags) : syscall(SYS_recvmsg, fd, m, flags);
    };
    if (!msg || (flags & MSG_PEEK))
        return raw(msg);
    ssize_t got = IovCall(
        fd, DirDownload, msg->msg_iov, static_cast<int>(msg->msg_iovlen),
        [&](const iovec* iov, int count) {
            if (iov == msg->msg_iov)
                return raw(msg);
            // The kernel writes the lengths and flags back: hand them on.
            msghdr m = *msg;
            m.msg_iov = const_cast<iovec*>(iov);
            m.msg_iovlen = static_cast<size_t>(count);
            ssize_t r = raw(&m);
            msg->msg_namelen = m.msg_namelen;
            msg->msg_controllen = m.msg_controllen;
            msg->msg_flags = m.msg_flags;
            return r;
        },
        flags & MSG_DONTWAIT);
    if (got >= 0) {
        int err = errno;
        Received(msg);
        errno = err;
    }
    return got;
}

// Programs use read and write for files and pipes as well as sockets, so Admit sees those
// descriptors too and has to tell them apart.
VQ_EXPORT ssize_t read(int fd, void* buf, size_t len) {
    return DataCall(fd, DirDownload, len, [&](size_t n) { return RawRead(fd, buf, n); });
}

VQ_EXPORT ssize_t write(int fd, const void* buf, size_t len) {
    return DataCall(fd, DirUpload, len, [&](size_t n) { return RawWrite(fd, buf, n); });
}

// The lambda takes its list and count as parameters because IovCall may pass the shortened copy in
// place of iov.
VQ_EXPORT ssize_t readv(int fd, const iovec* iov, int count) {
    return IovCall(fd, DirDownload, iov, count, [&](const iovec* v, int c) {
        auto f = Real().readv;
        return f ? f(fd, v, c) : syscall(SYS_readv, fd, v, c);
    });
}

VQ_EXPORT ssize_t writev(int fd, const iovec* iov, int count) {
    return IovCall(fd, DirUpload, iov, count, [&](const iovec* v, int c) {
        auto f = Real().writev;
        return f ? f(fd, v, c) : syscall(SYS_writev, fd, v, c);
    });
}

// The vector calls with flags: at offset -1 they read and write at the current position,
// which is how they work on a socket; at any other offset a socket refuses them.
template <typename Real>
ssize_t FlaggedIovCall(Real real, long number, uint8_t direction, int fd, const iovec* iov,
                       int count, off64_t offset, int flags) {
    auto raw = [&](const iovec* v, int c) -> ssize_t {
        return real ? real(fd, v, c, offset, flags) : syscall(number, fd, v, c, offset, 0, flags);
    };
    return offset == -1 ? IovCall(fd, direction, iov, count, raw, flags & RWF_NOWAIT)
                        : raw(iov, count);
}

VQ_EXPORT ssize_t preadv2(int fd, const iovec* iov, int count, off_t offset, int flags) {
    return FlaggedIovCall(Real().preadv2, SYS_preadv2, DirDownload, fd, iov, count, offset, flags);
}

VQ_EXPORT ssize_t preadv64v2(int fd, const iovec* iov, int count, off64_t offset, int flags) {
    return FlaggedIovCall(Real().preadv64v2, SYS_preadv2, DirDownload, fd, iov, count, offset,
                          flags);
}

VQ_EXPORT ssize_t pwritev2(int fd, const iovec* iov, int count, off_t offset, int flags) {
    return FlaggedIovCall(Real().pwritev2, SYS_pwritev2, DirUpload, fd, iov, count, offset, flags);
}

VQ_EXPORT ssize_t pwritev64v2(int fd, const iovec* iov, int count, off64_t offset, int flags) {
    return FlaggedIovCall(Real().pwritev64v2, SYS_pwritev2, DirUpload, fd, iov, count, offset,
                          flags);
}

VQ_EXPORT int sendmmsg(int fd, mmsghdr* messages, unsigned count, int flags) {
    return MessagesCall(
        fd, DirUpload, messages, count,
        [&](mmsghdr* v, unsigned c) {
            auto f = Real().sendmmsg;
            return f ? f(fd, v, c, flags)
                     : static_cast<int>(syscall(SYS_sendmmsg, fd, v, c, flags));
        },
        flags & MSG_DONTWAIT);
}

VQ_EXPORT int recvmmsg(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout) {
    auto raw = [&](mmsghdr* v, unsigned c) {
        auto f = Real().recvmmsg;
        return f ? f(fd, v, c, flags, timeout)
                 : static_cast<int>(syscall(SYS_recvmmsg, fd, v, c, flags, timeout));
    };
    int got = (flags & MSG_PEEK)
                  ? raw(messages, count)
                  : MessagesCall(fd, DirDownload, messages, count, raw, flags & MSG_DONTWAIT);
    if (got > 0) {
        int err = errno;
        for (int i = 0; i < got; ++i)
            Received(&messages[i].msg_hdr);
        errno = err;
    }
    return got;
}

// One end of a splice is a pipe: a socket at the other end is paced and counted, as a
// download when the bytes come from it and an upload when they go into it. vmsplice and tee
// only ever touch pipes; what they move meets a socket through a splice, counted there.
VQ_EXPORT ssize_t splice(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t len,
                         unsigned flags) {
    return PairCall(in, out, len, [&](size_t n) -> ssize_t {
        auto f = Real().splice;
        return f ? f(in, inOffset, out, outOffset, n, flags)
                 : syscall(SYS_splice, in, inOffset, out, outOffset, n, flags);
    });
}

// sendfile's source may be a socket too (into a pipe); a file into a socket is the usual use.
VQ_EXPORT ssize_t sendfile(int out, int in, off_t* offset, size_t count) noexcept {
    return PairCall(in, out, count, [&](size_t n) -> ssize_t {
        auto f = Real().sendfile;
        return f ? f(out, in, offset, n) : syscall(SYS_sendfile, out, in, offset, n);
    });
}

VQ_EXPORT ssize_t sendfile64(int out, int in, off_t* offset, size_t count) noexcept {
    return PairCall(in, out, count, [&](size_t n) -> ssize_t {
        auto f = Real().sendfile64;
        return f ? f(out, in, offset, n) : syscall(SYS_sendfile, out, in, offset, n);
    });
}

// A request that fits the buffer goes through the read wrapper above, so it is admitted and
// reported like any other read.
VQ_EXPORT ssize_t __read_chk(int fd, void* buf, size_t nbytes, size_t buflen) {
    auto f = Real().read_chk;
    if (nbytes > buflen && f)
        return f(fd, buf, nbytes, buflen); // the checking function reports the overflow
    return read(fd, buf, nbytes);
}

VQ_EXPORT ssize_t __recv_chk(int fd, void* buf, size_t len, size_t buflen, int flags) {
    auto f = Real().recv_chk;
    if (len > buflen && f)
        return f(fd, buf, len, buflen, flags);
    // Goes through the recv wrapper, which also sorts out MSG_PEEK.
    return recv(fd, buf, len, flags);
}

VQ_EXPORT ssize_t __recvfrom_chk(int fd, void* buf, size_t len, size_t buflen, int flags,
                                 sockaddr* from, socklen_t* fromlen) {
    auto f = Real().recvfrom_chk;
    if (len > buflen && f)
        return f(fd, buf, len, buflen, flags, from, fromlen);
    return recvfrom(fd, buf, len, flags, from, fromlen);
}

// Public aliases of the C library's, for programs linked against them.
VQ_EXPORT ssize_t __read(int fd, void* buf, size_t len) {
    return read(fd, buf, len);
}

VQ_EXPORT ssize_t __write(int fd, const void* buf, size_t len) {
    return write(fd, buf, len);
}

VQ_EXPORT ssize_t __send(int fd, const void* buf, size_t len, int flags) {
    return send(fd, buf, len, flags);
}

// The bookkeeping comes first. Once the real close returns, another thread may be given the same
// number for a new socket, and clearing the slot then would wipe that socket's record.
VQ_EXPORT int close(int fd) {
    Closing(fd);
    return RawClose(fd);
}

VQ_EXPORT int dup(int oldfd) noexcept {
    auto f = Real().dup;
    // The kernel picks an unused number here, so unlike dup2 no open descriptor is replaced and
    // Closing is not needed.
    int r = f ? f(oldfd) : static_cast<int>(syscall(SYS_dup, oldfd));
    Copied(oldfd, r);
    return r;
}

VQ_EXPORT int dup2(int oldfd, int newfd) noexcept {
    // dup2 closes newfd silently, so its record must go first. This holds only if the call can
    // succeed: with a bad oldfd the kernel leaves newfd open, and its record has to stay. Equal
    // numbers close nothing. The table is asked before the system call, which saves that call for
    // numbers of Kind::Unknown.
    if (oldfd != newfd && KindOf(newfd) != Kind::Unknown &&
        syscall(SYS_fcntl, oldfd, F_GETFD) != -1)
        Closing(newfd);
    auto f = Real().dup2;
    int r = f ? f(oldfd, newfd) : static_cast<int>(syscall(SYS_dup2, oldfd, newfd));
    if (r >= 0)
        Copied(oldfd, r);
    return r;
}

VQ_EXPORT int dup3(int oldfd, int newfd, int flags) noexcept {
    // Same order as in dup2. Equal numbers are an error for dup3, so newfd stays open and keeps
    // its record.
    if (oldfd != newfd && KindOf(newfd) != Kind::Unknown &&
        syscall(SYS_fcntl, oldfd, F_GETFD) != -1)
        Closing(newfd);
    auto f = Real().dup3;
    int r = f ? f(oldfd, newfd, flags) : static_cast<int>(syscall(SYS_dup3, oldfd, newfd, flags));
    if (r >= 0)
        Copied(oldfd, r);
    return r;
}

// The third argument is fetched for all commands, and those that take none ignore it.
VQ_EXPORT int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return FcntlCall(Real().fcntl, fd, cmd, arg);
}

VQ_EXPORT int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    auto f = Real().fcntl64;
    // Falls back to the real fcntl when there is no fcntl64, and FcntlCall turns to the system
    // call when both are null.
    return FcntlCall(f ? f : Real().fcntl, fd, cmd, arg);
}

VQ_EXPORT int close_range(unsigned first, unsigned last, int flags) noexcept {
    // With CLOSE_RANGE_CLOEXEC the descriptors are marked and stay open until exec, so their
    // records must be kept.
    if (!(flags & CLOSE_RANGE_CLOEXEC))
        ClosingRange(first, last);
    auto f = Real().close_range;
    return f ? f(first, last, flags)
             : static_cast<int>(syscall(SYS_close_range, first, last, flags));
}

VQ_EXPORT void closefrom(int low) noexcept {
    if (low >= 0)
        ClosingRange(static_cast<unsigned>(low), ~0u);
    // The fallback passes ~0u as the open upper end and no flags, so the descriptors are closed,
    // not just marked.
    if (auto f = Real().closefrom)
        f(low);
    else
        syscall(SYS_close_range, low, ~0u, 0);
}

// The C library closes the stream's descriptor internally, without coming through the close
// wrapper, so the record is dropped here. The number must be read first, because the stream is
// gone after the real call. A stream without a descriptor, such as one from fmemopen, gives -1 and
// is skipped.
VQ_EXPORT int fclose(FILE* stream) {
    if (stream) {
        int fd = fileno(stream);
        if (fd >= 0)
            Closing(fd);
    }
    auto f = Real().fclose;
    // No system call can stand in for fclose, which also flushes and frees the stream, so a
    // missing function is reported as EOF.
    return f ? f(stream) : EOF;
}

namespace {

// A system call made in place, as the C library's own exec and _exit make it: nothing is
// looked up or bound first, so a forked or vfork child that never used the module binds
// nothing (and a vfork child stays within what is safe there). -1 and errno on failure.
long DirectCall(long n, long a, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
    long r;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    asm volatile("syscall"
                 : "=a"(r)
                 : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
#elif defined(__aarch64__)
    register long x8 asm("x8") = n;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    long r = x0;
#else
    return syscall(n, a, b, c, d, e);
#endif
    if (r < 0 && r > -4096) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
}

long Arg(const void* p) {
    return reinterpret_cast<long>(p);
}

int ExecPath(const char* path, char* const argv[], char* const envp[]) {
    return static_cast<int>(DirectCall(SYS_execve, Arg(path), Arg(argv), Arg(envp)));
}

} // namespace

// The exec family: an exec'd image starts with a module that knows nothing of what this one
// counted, so what the open sockets moved since their last exchange is told first. An exec
// that fails returns to a process that is still managed, its connection and blocks intact.
// The C library's own exec functions call the system call inside it, past these wrappers, so
// each one is wrapped. Those that are the bare system call in the C library make it in place
// (execl and execle gather their arguments as it does); those that search PATH call its
// execvpe.
VQ_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) noexcept {
    OnExec();
    return ExecPath(path, argv, envp);
}

VQ_EXPORT int execv(const char* path, char* const argv[]) noexcept {
    OnExec();
    return ExecPath(path, argv, environ);
}

VQ_EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[],
                       int flags) noexcept {
    OnExec();
    return static_cast<int>(
        DirectCall(SYS_execveat, dirfd, Arg(path), Arg(argv), Arg(envp), flags));
}

// The descriptor itself, or where the kernel lacks execveat (before Linux 3.19) its name
// under /proc, as the C library does it.
VQ_EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) noexcept {
    if (fd < 0) {
        errno = EINVAL;
        return -1;
    }
    OnExec();
    DirectCall(SYS_execveat, fd, Arg(""), Arg(argv), Arg(envp), AT_EMPTY_PATH);
    if (errno != ENOSYS)
        return -1;
    char name[32] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(fd); n == 0 || v > 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    for (size_t at = std::strlen(name); n > 0; ++at) {
        name[at] = digits[--n];
        name[at + 1] = '\0';
    }
    return ExecPath(name, argv, envp);
}

namespace {

// The search of PATH is the C library's (execvp is execvpe with this environment there too):
// without it the call fails. (Its function is looked up with the module's others, on first
// use.)
int ExecSearching(const char* file, char* const argv[], char* const envp[]) {
    OnExec();
    if (auto f = Real().execvpe)
        return f(file, argv, envp);
    errno = ENOSYS;
    return -1;
}

// Calls go(argv) with the arguments of execl and its kin, from `first` to the null pointer,
// gathered on the stack as the C library does (no allocation: these calls are safe in a
// signal handler). ap is left past the null pointer, where execle's environment follows.
template <typename Go> int WithArgs(const char* first, va_list& ap, Go go) {
    size_t argc = 0;
    if (first) {
        va_list counting;
        va_copy(counting, ap);
        for (argc = 1; va_arg(counting, const char*); ++argc)
            if (argc == INT_MAX) {
                va_end(counting);
                errno = E2BIG;
                return -1;
            }
        va_end(counting);
    }
    char** argv = static_cast<char**>(alloca((argc + 1) * sizeof(char*)));
    argv[0] = const_cast<char*>(first);
    for (size_t i = 1; i <= argc; ++i)
        argv[i] = va_arg(ap, char*); // the last is the null pointer
    return go(argv);
}

} // namespace

VQ_EXPORT int execl(const char* path, const char* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    int r = WithArgs(arg, ap, [&](char** argv) { return execv(path, argv); });
    va_end(ap);
    return r;
}

VQ_EXPORT int execle(const char* path, const char* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    int r = WithArgs(arg, ap, [&](char** argv) {
        char* const* envp = va_arg(ap, char* const*);
        return execve(path, argv, envp);
    });
    va_end(ap);
    return r;
}

VQ_EXPORT int execlp(const char* file, const char* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    int r = WithArgs(arg, ap, [&](char** argv) { return ExecSearching(file, argv, environ); });
    va_end(ap);
    return r;
}

VQ_EXPORT int execvp(const char* file, char* const argv[]) noexcept {
    return ExecSearching(file, argv, environ);
}

VQ_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) noexcept {
    return ExecSearching(file, argv, envp);
}

// A process that ends with _exit (forked children do, and sshd) tells what its open sockets
// moved and removes its block files; nothing more is safe there, and not even the telling
// in a vfork child or a signal handler that interrupted the module. The process then ends
// the way the C library's _exit ends it, without looking that function up first, and with
// the system call made in place: a forked child that never used the module binds nothing.
VQ_EXPORT void _exit(int status) {
    OnFastExit();
    for (;;)
        DirectCall(SYS_exit_group, status);
}

// Shares the clean-up by calling the wrapper above.
VQ_EXPORT void _Exit(int status) noexcept {
    _exit(status);
}
