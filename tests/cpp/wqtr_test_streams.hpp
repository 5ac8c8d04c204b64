// Byte streams for streaming-protocol tests: a scripted memory stream (data, time-outs and
// failures in a set order) and a stream over a socket file descriptor (socket pairs).
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvane/wqtr/byte_stream.hpp"

namespace wqtr_test {

// "05 15 0A" -> {0x05, 0x15, 0x0A}; spaces are ignored.
inline std::vector<uint8_t> hex(std::string_view text) {
    // Hex digits are paired in order, and any other character is skipped, so spaces do not
    // separate bytes. "5 15" becomes {0x51}, and the trailing lone 5 is dropped because a nibble
    // without a partner is never written.
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        // A negative `high` means no digit is waiting for its partner.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Replays a script of reads; end of script is end of stream. Writes are recorded.
class ScriptedStream : public quorvane::wqtr::ByteStream {
public:
    // An error number of 0 marks a data step; its bytes are handed out by later reads, possibly
    // over several calls.
    ScriptedStream& data(std::vector<uint8_t> bytes) {
        script_.push_back({std::move(bytes), 0});
        return *this;
    }
    // A time-out is a one-shot EAGAIN failure step, so the read after it goes on with the rest of
    // the script.
    ScriptedStream& timeout() { return fail(EAGAIN); }
    ScriptedStream& fail(int err) {
        script_.push_back({{}, err});
        return *this;
    }
    // Largest number of bytes one read hands out.
    ScriptedStream& chunk(size_t max_read) {
        // One limit covers every read, including reads of steps queued before this call.
        max_read_ = max_read;
        return *this;
    }
    // Every later write fails with this error number.
    ScriptedStream& fail_writes(int err) {
        // Once set, nothing more is added to `written()`.
        write_errno_ = err;
        return *this;
    }

    // Bytes not read yet (time-outs and failures left out).
    size_t unread() const {
        // Bytes already handed out are erased from their step, so only what is left gets counted.
        size_t n = 0;
        for (const Step& s : script_) n += s.bytes.size();
        return n;
    }
    const std::vector<uint8_t>& written() const { return written_; }
    int flushes() const { return flushes_; }

    quorvane::Result<size_t> read(std::span<uint8_t> buf) override {
        // An empty data step, including one that reads have emptied, is dropped here. Otherwise it
        // would return 0 bytes, which callers take as end of stream.
        while (!script_.empty() && script_.front().err == 0 && script_.front().bytes.empty())
            script_.pop_front();
        // After the last step, every read reports end of stream.
        if (script_.empty()) return size_t{0};
        Step& step = script_.front();
        if (step.err != 0) {
            const int err = step.err;
            // The failure step is consumed, so it is reported exactly once.
            script_.pop_front();
            return quorvane::Error::io_errno(err);
        }
        // A read hands out no more than the buffer, the current step and the chunk limit allow. A
        // 10-byte step with chunk 4 and an 8-byte buffer gives reads of 4, 4 and 2 bytes, and
        // never crosses into the next step.
        const size_t n = std::min({buf.size(), step.bytes.size(), max_read_});
        std::copy_n(step.bytes.begin(), n, buf.begin());
        step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    quorvane::Result<void> write_all(std::span<const uint8_t> data) override {
        if (write_errno_ != 0) return quorvane::Error::io_errno(write_errno_);
        written_.insert(written_.end(), data.begin(), data.end());
        return {};
    }
    // Flushes are only counted.
    quorvane::Result<void> flush() override {
        ++flushes_;
        return {};
    }

private:
    struct Step {
        std::vector<uint8_t> bytes;
        int err;
    };
    std::deque<Step> script_;
    // SIZE_MAX means reads are not split beyond what the buffer and the step allow.
    size_t max_read_ = SIZE_MAX;
    int write_errno_ = 0;
    std::vector<uint8_t> written_;
    int flushes_ = 0;
};

// A blocking socket with a receive time-out; owns the descriptor.
class SocketStream : public quorvane::wqtr::ByteStream {
public:
    SocketStream(int fd, int timeout_ms) : fd_(fd) {
        // Milliseconds are split into seconds and microseconds: 1500 gives {1, 500000}.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~SocketStream() override { ::close(fd_); }
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    quorvane::Result<size_t> read(std::span<uint8_t> buf) override {
        for (;;) {
            // A 0 from read (peer closed) is passed through as end of stream. When the receive
            // time-out expires, read fails with EAGAIN/EWOULDBLOCK and returns an error, not 0.
            const ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return quorvane::Error::io_errno(errno);
        }
    }
    quorvane::Result<void> write_all(std::span<const uint8_t> data) override {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. Partial
            // sends are resumed from where they stopped.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return quorvane::Error::io_errno(errno);
            }
            data = data.subspan(static_cast<size_t>(n));
        }
        return {};
    }
    // send() hands bytes straight to the kernel, so there is nothing to flush.
    quorvane::Result<void> flush() override { return {}; }

private:
    int fd_;
};

}  // namespace wqtr_test
