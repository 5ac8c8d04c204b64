/*
 * Classifies read time-outs and refills the reader's fixed buffer. Before each read, unread bytes
 * are slid to the front so the read gets all the free space after them.
 */
#include "quorvane/wqtr/byte_stream.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvane::wqtr {

bool is_read_timeout(const Error& error) {
    if (error.kind() != ErrorKind::Io) return false;
    const int code = error.os_error();
    return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT;
}

Result<size_t> BufferedReader::fill() {
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    Result<size_t> got = stream_.read(std::span(buf_.data() + end_, kCapacity - end_));
    // A failed read adds nothing, leaving only the slide's effect on the buffer.
    if (got) end_ += *got;
    return got;
}

}  // namespace quorvane::wqtr
