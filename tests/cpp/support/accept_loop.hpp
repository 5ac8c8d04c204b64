// The accepting side of a test server: a thread that takes connections from a listening socket
// until the loop is destroyed.
#pragma once

#include <functional>
#include <thread>

namespace quorvane::testing {

class AcceptLoop {
public:
    // Gets an accepted socket (its owner from then on) and the descriptor that becomes readable
    // when the loop is stopping, for waits of its own.
    using OnConnection = std::function<void(int fd, int stop_fd)>;

    // Owns `listen_fd`, which must be listening.
    AcceptLoop(int listen_fd, OnConnection on_connection);
    // Stops taking connections, waits for the one being served, closes the socket.
    ~AcceptLoop();
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

private:
    void run();

    int listen_fd_;
    int stop_fd_;
    OnConnection on_connection_;
    std::thread thread_;
};

}  // namespace quorvane::testing
