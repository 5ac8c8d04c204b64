// Shared pieces of the fuzz targets: a byte stream over the input, a walk over every cell of a
// table, and the check that stops a run when a decoder breaks its own promise.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "quorvane/decode/reply.hpp"
#include "quorvane/wqtr/byte_stream.hpp"

namespace quorvane::fuzz {

inline std::string_view chars(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A broken invariant is a finding just like a crash: abort so libFuzzer saves the input.
inline void require(bool holds) {
    if (!holds) std::abort();
}

// Hands out `bytes` at most `max_read` at a time; with `timeout_every` > 0, every that many-th
// read is a read time-out instead (as a TLS stream reports one).
class InputStream : public wqtr::ByteStream {
public:
    InputStream(std::span<const uint8_t> bytes, size_t max_read, unsigned timeout_every = 0)
        : rest_(bytes), max_read_(max_read), timeout_every_(timeout_every) {}

    void set_timeout_every(unsigned n) { timeout_every_ = n; }

    Result<size_t> read(std::span<uint8_t> buf) override {
        if (timeout_every_ != 0 && ++reads_ % timeout_every_ == 0) return Error::io_errno(EAGAIN);
        size_t n = rest_.size() < buf.size() ? rest_.size() : buf.size();
        if (n > max_read_) n = max_read_;
        std::copy_n(rest_.begin(), n, buf.begin());
        rest_ = rest_.subspan(n);
        return n;
    }
    Result<void> write_all(std::span<const uint8_t>) override { return {}; }
    Result<void> flush() override { return {}; }

private:
    std::span<const uint8_t> rest_;
    size_t max_read_;
    unsigned timeout_every_;
    unsigned reads_ = 0;
};

// Reads every cell of `table` the way the log and the readers do, so that a cell pointing outside
// the table's storage shows up under AddressSanitizer.
void read_every_cell(const decode::DataTable& table);

}  // namespace quorvane::fuzz
