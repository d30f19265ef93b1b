#pragma once

// The functions the module wraps, as the next library in the lookup order (normally libc)
// provides them. Resolved once; until then (or when a symbol is missing) each pointer is
// null and the wrappers fall back to the raw system call.

#include <cstdio>
#include <ctime>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vq::sp {

struct RealCalls {
    decltype(&::socket) socket;
    decltype(&::connect) connect;
    decltype(&::listen) listen;
    decltype(&::accept) accept;
    decltype(&::accept4) accept4;
    decltype(&::send) send;
    decltype(&::sendto) sendto;
    decltype(&::sendmsg) sendmsg;
    decltype(&::recv) recv;
    decltype(&::recvfrom) recvfrom;
    decltype(&::recvmsg) recvmsg;
    decltype(&::read) read;
    decltype(&::write) write;
    decltype(&::readv) readv;
    decltype(&::writev) writev;
    int (*recvmmsg)(int, mmsghdr*, unsigned, int, timespec*);
    int (*sendmmsg)(int, mmsghdr*, unsigned, int);
    ssize_t (*preadv2)(int, const iovec*, int, off_t, int);
    ssize_t (*preadv64v2)(int, const iovec*, int, off64_t, int);
    ssize_t (*pwritev2)(int, const iovec*, int, off_t, int);
    ssize_t (*pwritev64v2)(int, const iovec*, int, off64_t, int);
    ssize_t (*splice)(int, off64_t*, int, off64_t*, size_t, unsigned);
    ssize_t (*sendfile)(int, int, off_t*, size_t);
    ssize_t (*sendfile64)(int, int, off_t*, size_t);
    ssize_t (*read_chk)(int, void*, size_t, size_t);
    ssize_t (*recv_chk)(int, void*, size_t, size_t, int);
    ssize_t (*recvfrom_chk)(int, void*, size_t, size_t, int, sockaddr*, socklen_t*);
    decltype(&::close) close;
    decltype(&::dup) dup;
    decltype(&::dup2) dup2;
    decltype(&::dup3) dup3;
    int (*close_range)(unsigned, unsigned, int);
    void (*closefrom)(int);
    decltype(&::fclose) fclose;
    int (*fcntl)(int, int, ...);
    int (*fcntl64)(int, int, ...);
    void (*exit_)(int);
    decltype(&::execvpe) execvpe;
};

// Resolves the real functions (once, thread-safe) and returns them. Inside the resolution
// itself (a library that calls back into us from dlsym) the pointers may still be null.
const RealCalls& Real();

} // namespace vq::sp
