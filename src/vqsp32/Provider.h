#pragma once

// What the module does around each intercepted call: registration, verdicts, allowances,
// reports. The wrappers call these; each returns quickly for descriptors that are not
// managed TCP sockets, and none touches errno.

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace vq::sp {

struct SocketRecord;

// A new descriptor from socket(): registered when it is a TCP socket.
void OnSocketCreated(int fd, int domain, int type, int protocol);

// Before connect: true when the controller refuses the connection.
bool ConnectRefused(int fd, const sockaddr* addr, socklen_t len);
// After connect (result and errno of the real call).
void AfterConnect(int fd, const sockaddr* addr, socklen_t len, int result, int err);

// Before listen: true when the controller refuses it. After listen: result of the real call.
bool ListenRefused(int fd);
void AfterListen(int fd, int result);

// Before accept on fd: true when connections accepted there are ours to ask about.
bool ListenerManaged(int fd);
// A connection accepted on a managed listener: registered and asked about; false when it is
// refused (the caller then closes it and never hands it on).
bool AcceptAllowed(int fd);

// The data calls. Admit returns how many of len bytes the call may move now (waiting
// first while nothing is allowed); Report tells the controller what the call moved. A
// gate that is refused or interrupted lets nothing move.
struct Gate {
    int fd = -1;
    int32_t id = 0;
    uint8_t direction = 0;
    bool managed = false;
    bool granted = false; // moved under a grant: counted locally
    bool held = false;    // under a free grant, unlooked-at: counted once fd is confirmed
    bool local = false;   // no controller: paced by the run's own limits
    bool refused = false; // an inherited connection the controller refused: fail the call
    // A signal whose handler does not restart calls ended the wait for an allowance: the
    // call ends as the kernel would have ended it, with EINTR.
    bool interrupted = false;
    // A non-blocking call (dontWait: its flags say so) found nothing due: it ends with EAGAIN.
    bool again = false;
    SocketRecord* record = nullptr;
};
Gate Admit(int fd, uint8_t direction, size_t& len, bool dontWait = false);
void Report(const Gate& gate, ssize_t moved);

// Before the descriptor goes away (close, dup2/dup3 over it, close_range).
void OnClosing(int fd);
void OnClosingRange(unsigned first, unsigned last);
// After newfd became a copy of oldfd (dup, dup2, dup3, F_DUPFD).
void OnCopied(int oldfd, int newfd);
// Descriptors that arrived from elsewhere (SCM_RIGHTS): looked at on first use.
void OnReceived(int fd);

// A socket made in a process that stepped aside: a forked child that owes the controller its
// run limits tells them now (once); anything else costs one load.
void OnSocketAside();

// The process ends, or replaces its image with exec, with its sockets still open (a program
// that leaves them to the kernel, ends with _exit as sshd does, or re-executes itself): what
// they moved since their last exchange is told now, and the replies are awaited (each within
// the reply time), so that the controller has read every report before the blocks go.
// Nothing is closed: an exec that fails goes on with its connection and blocks. Nothing when
// the calling thread is inside the module (an _exit or exec from a signal handler) or acts
// for another process (a vfork child); a process with nothing untold makes no system call.
void ReportBeforeExit();

} // namespace vq::sp
