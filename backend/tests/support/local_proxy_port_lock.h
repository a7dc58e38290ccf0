#pragma once

// The core's local proxy port 127.0.0.1:10809 is one for the whole machine: a test that starts a
// core on it, or a world that serves it or promises it closed, holds this machine-wide lock, so
// such tests never overlap, even across test programs.

namespace quorvel::testing {

// Blocks until this process holds the lock; returns the descriptor whose closing releases it.
int lock_local_proxy_port();

class LocalProxyPortLock {
public:
    LocalProxyPortLock() : fd_(lock_local_proxy_port()) {}
    LocalProxyPortLock(const LocalProxyPortLock&) = delete;
    LocalProxyPortLock& operator=(const LocalProxyPortLock&) = delete;
    ~LocalProxyPortLock();

private:
    int fd_ = -1;
};

} // namespace quorvel::testing
