/*
 * Implements the test byte streams: hex and concat build fixture bytes, ScriptedStream replays a
 * queue of data and error steps, and SocketStream reads and writes a file descriptor. A
 * ScriptedStream is set up by chaining data, timeout, fail, chunk and fail_writes before the code
 * under test reads from it. Each read takes from the front of the queue, so the order of the
 * builder calls is the order the reader sees. SocketStream sets its receive time-out once in the
 * constructor and closes the descriptor in its destructor.
 */
#include "support/wqtr_test_streams.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvane::testing {

// Any character that is not a hex digit is skipped, so any separator works. Two digits make one
// byte, high digit first, and a lone last digit is dropped: "0A b" gives {0x0A}, because the b
// waits in high for a partner that never comes.
std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Scripted stream ----------------------------------------------------------------------------

ScriptedStream& ScriptedStream::data(std::vector<uint8_t> bytes) {
    script_.push_back({std::move(bytes), 0});
    return *this;
}

// A time-out is a failure step with EAGAIN, the error number a blocking socket read gives when
// SO_RCVTIMEO runs out.
ScriptedStream& ScriptedStream::timeout() { return fail(EAGAIN); }

ScriptedStream& ScriptedStream::fail(int err) {
    // A failure step has no bytes and a non-zero err; read tells the two kinds of step apart by
    // err alone.
    script_.push_back({{}, err});
    return *this;
}

ScriptedStream& ScriptedStream::chunk(size_t max_read) {
    max_read_ = max_read;
    return *this;
}

ScriptedStream& ScriptedStream::fail_writes(int err) {
    write_errno_ = err;
    return *this;
}

size_t ScriptedStream::unread() const {
    size_t n = 0;
    for (const Step& s : script_) n += s.bytes.size();
    return n;
}

Result<size_t> ScriptedStream::read(std::span<uint8_t> buf) {
    // Data steps emptied by earlier partial reads are dropped first, and so is data({}). A read
    // therefore returns 0 only once the script is used up, which callers take as end of stream.
    while (!script_.empty() && script_.front().err == 0 && script_.front().bytes.empty())
        script_.pop_front();
    if (script_.empty()) return size_t{0};
    Step& step = script_.front();
    // The read that reports a failure step also consumes it, so the next read goes on with the
    // following step.
    if (step.err != 0) {
        const int err = step.err;
        script_.pop_front();
        return Error::io_errno(err);
    }
    // Example: a 10-byte step, a 4-byte buffer and chunk(3) hand out 3 bytes and leave 7 in the
    // step for later reads.
    const size_t n = std::min({buf.size(), step.bytes.size(), max_read_});
    std::copy_n(step.bytes.begin(), n, buf.begin());
    step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

Result<void> ScriptedStream::write_all(std::span<const uint8_t> data) {
    // After fail_writes every write fails and nothing is added to written_.
    if (write_errno_ != 0) return Error::io_errno(write_errno_);
    written_.insert(written_.end(), data.begin(), data.end());
    return {};
}

Result<void> ScriptedStream::flush() {
    ++flushes_;
    return {};
}

// Socket stream ------------------------------------------------------------------------------

SocketStream::SocketStream(int fd, int timeout_ms) : fd_(fd) {
    // Example: 2500 ms becomes 2 seconds and 500000 microseconds.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

SocketStream::~SocketStream() { ::close(fd_); }

Result<size_t> SocketStream::read(std::span<uint8_t> buf) {
    for (;;) {
        // EINTR is retried. Any other error becomes an I/O error, including EAGAIN when the
        // receive time-out runs out. A return of 0 after the peer closes passes through as end of
        // stream.
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Error::io_errno(errno);
    }
}

Result<void> SocketStream::write_all(std::span<const uint8_t> data) {
    while (!data.empty()) {
        // send may accept only part of the data, so the loop moves past what was sent until
        // nothing is left. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
        // SIGPIPE.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::io_errno(errno);
        }
        data = data.subspan(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace quorvane::testing
