/*
 * Renders errors as text. An Error keeps a kind, a message, an optional OS error number and, for
 * Status errors, an owned GrpcStatus that copies duplicate. Display text is the kind's prefix plus
 * message(). For Status errors, message() is the formatted status, with its message quoted and
 * escaped.
 */
#include "quorvane/base/error.hpp"

#include <string.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace quorvane {
namespace {

// Indexed by gRPC status code 0..16; index 2, "Unknown error", also stands for any code outside
// that range.
constexpr std::array<const char*, 17> kCodeDescriptions = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

// One entry per ErrorKind in declaration order, since to_string indexes it by the kind's value; a
// new kind needs an entry here.
constexpr std::array<const char*, 13> kPrefixes = {
    "gRPC transport error: ",
    "gRPC status: ",
    "Decompression failed: ",
    "Protobuf decode failed: ",
    "No data returned",
    "Authentication error: ",
    "WQTR connection error: ",
    "WQTR protocol error: ",
    "WQTR disconnected: ",
    "Configuration error: ",
    "HTTP error: ",
    "IO error: ",
    "TLS error: ",
};

void append_escaped_code_point(std::string& out, unsigned code_point) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code_point);
    out += buf;
}

// Double-quoted, with quote, backslash and control characters escaped (the C1 controls
// U+0080..U+009F too, which UTF-8 writes as 0xC2 0x80..0x9F).
void append_quoted(std::string& out, const std::string& s) {
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                append_escaped_code_point(out, next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Other C0 controls and DEL get the braced form; every other byte, including the
                // rest of UTF-8, is copied.
                if (c < 0x20 || c == 0x7f) {
                    append_escaped_code_point(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace

const char* grpc_code_description(int code) {
    if (code < 0 || code >= static_cast<int>(kCodeDescriptions.size())) return kCodeDescriptions[2];
    return kCodeDescriptions[static_cast<size_t>(code)];
}

std::string to_string(const GrpcStatus& status) {
    std::string out = "code: '";
    out += grpc_code_description(status.code);
    out += '\'';
    if (!status.message.empty()) {
        out += ", message: ";
        append_quoted(out, status.message);
    }
    if (status.source) {
        out += ", source: ";
        out += *status.source;
    }
    return out;
}

Error::Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

Error Error::from(GrpcStatus status) {
    Error e(ErrorKind::Status, {});
    e.status_ = std::make_unique<GrpcStatus>(std::move(status));
    return e;
}

std::string os_error_text(int err) {
    char buf[256];
    // The pointer-returning strerror_r gives either buf or a static text, so `text` is read rather
    // than buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string socket_refused_text(int err) { return "cannot open a socket: " + os_error_text(err); }

Error Error::io_errno(int err) {
    Error e(ErrorKind::Io, os_error_text(err));
    e.os_error_ = err;
    return e;
}

Error::Error(const Error& other)
    : kind_(other.kind_),
      message_(other.message_),
      os_error_(other.os_error_),
      status_(other.status_ ? std::make_unique<GrpcStatus>(*other.status_) : nullptr) {}

Error& Error::operator=(const Error& other) {
    // Copies into a temporary and move-assigns it, so the status is deep-copied before the old one
    // is released.
    if (this != &other) *this = Error(other);
    return *this;
}

std::string Error::message() const {
    if (kind_ == ErrorKind::Status && status_) return quorvane::to_string(*status_);
    return message_;
}

std::string Error::to_string() const {
    std::string out = kPrefixes[static_cast<size_t>(kind_)];
    // NoData's prefix is the whole text; its empty message is not appended.
    if (kind_ != ErrorKind::NoData) out += message();
    return out;
}

}  // namespace quorvane
