#include "quorvane/wqtr/byte_stream.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvane::wqtr {

bool is_read_timeout(const Error& error) {
    if (error.kind() != ErrorKind::Io) return false;
    // I/O errors from the system carry their number as the suffix that Error::io_errno writes.
    const std::string message = error.message();
    const std::string_view text = message;
    for (int code : {EAGAIN, EWOULDBLOCK, ETIMEDOUT}) {
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        if (text.ends_with(suffix)) return true;
    }
    return false;
}

Result<size_t> BufferedReader::fill() {
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    Result<size_t> got = stream_.read(std::span(buf_.data() + end_, kCapacity - end_));
    if (got) end_ += *got;
    return got;
}

}  // namespace quorvane::wqtr
