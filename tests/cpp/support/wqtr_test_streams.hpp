// Byte streams for streaming-protocol tests: a scripted memory stream (data, time-outs and
// failures in a set order) and a stream over a socket file descriptor (socket pairs).
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "quorvane/wqtr/byte_stream.hpp"

namespace quorvane::testing {

// "05 15 0A" -> {0x05, 0x15, 0x0A}; spaces are ignored.
std::vector<uint8_t> hex(std::string_view text);

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts);

// Replays a script of reads; end of script is end of stream. Writes are recorded.
class ScriptedStream : public wqtr::ByteStream {
public:
    ScriptedStream& data(std::vector<uint8_t> bytes);
    ScriptedStream& timeout();
    ScriptedStream& fail(int err);
    // Largest number of bytes one read hands out.
    ScriptedStream& chunk(size_t max_read);
    // Every later write fails with this error number.
    ScriptedStream& fail_writes(int err);

    // Bytes not read yet (time-outs and failures left out).
    size_t unread() const;
    const std::vector<uint8_t>& written() const { return written_; }
    int flushes() const { return flushes_; }

    Result<size_t> read(std::span<uint8_t> buf) override;
    Result<void> write_all(std::span<const uint8_t> data) override;
    Result<void> flush() override;

private:
    struct Step {
        std::vector<uint8_t> bytes;
        int err;
    };
    std::deque<Step> script_;
    size_t max_read_ = SIZE_MAX;
    int write_errno_ = 0;
    std::vector<uint8_t> written_;
    int flushes_ = 0;
};

// A blocking socket with a receive time-out; owns the descriptor.
class SocketStream : public wqtr::ByteStream {
public:
    SocketStream(int fd, int timeout_ms);
    ~SocketStream() override;
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    Result<size_t> read(std::span<uint8_t> buf) override;
    Result<void> write_all(std::span<const uint8_t> data) override;
    Result<void> flush() override { return {}; }

private:
    int fd_;
};

}  // namespace quorvane::testing
