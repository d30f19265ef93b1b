#include "vqsp32/Real.h"

#include <dlfcn.h>
#include <pthread.h>

namespace vq::sp {

namespace {

RealCalls g_real{};
pthread_once_t g_once = PTHREAD_ONCE_INIT;
thread_local bool t_resolving __attribute__((tls_model("initial-exec"))) = false;

// The next definition of name, never our own (a loader that hands our wrapper back
// would send every call into an endless loop).
template <typename Fn> void Resolve(Fn& slot, const char* name, Fn self) {
    void* p = dlsym(RTLD_NEXT, name);
    if (p && p != reinterpret_cast<void*>(self))
        slot = reinterpret_cast<Fn>(p);
}

void ResolveAll() {
    t_resolving = true;
    RealCalls r{};
    Resolve(r.socket, "socket", &::socket);
    Resolve(r.connect, "connect", &::connect);
    Resolve(r.listen, "listen", &::listen);
    Resolve(r.accept, "accept", &::accept);
    Resolve(r.accept4, "accept4", &::accept4);
    Resolve(r.send, "send", &::send);
    Resolve(r.sendto, "sendto", &::sendto);
    Resolve(r.sendmsg, "sendmsg", &::sendmsg);
    Resolve(r.recv, "recv", &::recv);
    Resolve(r.recvfrom, "recvfrom", &::recvfrom);
    Resolve(r.recvmsg, "recvmsg", &::recvmsg);
    Resolve(r.read, "read", &::read);
    Resolve(r.write, "write", &::write);
    Resolve(r.readv, "readv", &::readv);
    Resolve(r.writev, "writev", &::writev);
    Resolve(r.recvmmsg, "recvmmsg", static_cast<decltype(r.recvmmsg)>(nullptr));
    Resolve(r.sendmmsg, "sendmmsg", static_cast<decltype(r.sendmmsg)>(nullptr));
    Resolve(r.preadv2, "preadv2", static_cast<decltype(r.preadv2)>(nullptr));
    Resolve(r.preadv64v2, "preadv64v2", static_cast<decltype(r.preadv64v2)>(nullptr));
    Resolve(r.pwritev2, "pwritev2", static_cast<decltype(r.pwritev2)>(nullptr));
    Resolve(r.pwritev64v2, "pwritev64v2", static_cast<decltype(r.pwritev64v2)>(nullptr));
    Resolve(r.splice, "splice", static_cast<decltype(r.splice)>(nullptr));
    Resolve(r.sendfile, "sendfile", static_cast<decltype(r.sendfile)>(nullptr));
    Resolve(r.sendfile64, "sendfile64", static_cast<decltype(r.sendfile64)>(nullptr));
    Resolve(r.read_chk, "__read_chk", static_cast<decltype(r.read_chk)>(nullptr));
    Resolve(r.recv_chk, "__recv_chk", static_cast<decltype(r.recv_chk)>(nullptr));
    Resolve(r.recvfrom_chk, "__recvfrom_chk", static_cast<decltype(r.recvfrom_chk)>(nullptr));
    Resolve(r.close, "close", &::close);
    Resolve(r.dup, "dup", &::dup);
    Resolve(r.dup2, "dup2", &::dup2);
    Resolve(r.dup3, "dup3", &::dup3);
    Resolve(r.close_range, "close_range", static_cast<decltype(r.close_range)>(nullptr));
    Resolve(r.closefrom, "closefrom", static_cast<decltype(r.closefrom)>(nullptr));
    Resolve(r.fclose, "fclose", &::fclose);
    Resolve(r.fcntl, "fcntl", static_cast<decltype(r.fcntl)>(nullptr));
    Resolve(r.fcntl64, "fcntl64", static_cast<decltype(r.fcntl64)>(nullptr));
    Resolve(r.exit_, "_exit", static_cast<decltype(r.exit_)>(nullptr));
    Resolve(r.execvpe, "execvpe", &::execvpe);
    g_real = r;
    t_resolving = false;
}

} // namespace

const RealCalls& Real() {
    // Entering pthread_once again from inside ResolveAll on the same thread would deadlock. The
    // flag is per thread, so other threads still wait there until the table is complete.
    if (!t_resolving)
        pthread_once(&g_once, ResolveAll);
    return g_real;
}

} // namespace vq::sp
