/*
 * Runs one thread that waits on the listening socket and an eventfd together, and hands each
 * accepted socket to the callback along with that eventfd. Connections are served one at a time on
 * that thread. The destructor signals the eventfd and joins the thread before closing either
 * descriptor.
 */
#include "support/accept_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace quorvane::testing {

AcceptLoop::AcceptLoop(int listen_fd, OnConnection on_connection)
    : listen_fd_(listen_fd),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)),
      on_connection_(std::move(on_connection)) {
    // The loop already owns listen_fd, so it closes it before failing, because no destructor will
    // run.
    if (stop_fd_ < 0) {
        ::close(listen_fd_);
        throw std::runtime_error("eventfd");
    }
    thread_ = std::thread([this] { run(); });
}

AcceptLoop::~AcceptLoop() {
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

void AcceptLoop::run() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) on_connection_(fd, stop_fd_);
    }
}

}  // namespace quorvane::testing
