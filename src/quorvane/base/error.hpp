// The one error type of the library, and Result<T> (a value or an Error).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace quorvane {

// An internal invariant failure; not an Error value. The Python boundary raises it as an
// exception derived from BaseException.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ErrorKind : uint8_t {
    Transport,
    Status,
    Decompress,
    Decode,
    NoData,
    Auth,
    WqtrConnection,
    WqtrProtocol,
    WqtrDisconnected,
    Config,
    Http,
    Io,
    Tls,
};

// A gRPC status as the library keeps it: code, message and an optional cause.
struct GrpcStatus {
    int code = 0;
    std::string message;
    std::optional<std::string> source;
};

// Text of a status: "code: '<description>'[, message: "<escaped>"][, source: <cause>]".
std::string to_string(const GrpcStatus& status);
// Description of a gRPC status code 0..16 ("Unknown error" for other codes).
const char* grpc_code_description(int code);

class Error {
public:
    Error(ErrorKind kind, std::string message);

    static Error from(GrpcStatus status);
    static Error no_data() { return Error(ErrorKind::NoData, {}); }
    static Error transport(std::string m) { return {ErrorKind::Transport, std::move(m)}; }
    static Error decompress(std::string m) { return {ErrorKind::Decompress, std::move(m)}; }
    static Error decode(std::string m) { return {ErrorKind::Decode, std::move(m)}; }
    static Error auth(std::string m) { return {ErrorKind::Auth, std::move(m)}; }
    static Error wqtr_connection(std::string m) {
        return {ErrorKind::WqtrConnection, std::move(m)};
    }
    static Error wqtr_protocol(std::string m) { return {ErrorKind::WqtrProtocol, std::move(m)}; }
    static Error wqtr_disconnected(std::string m) {
        return {ErrorKind::WqtrDisconnected, std::move(m)};
    }
    static Error config(std::string m) { return {ErrorKind::Config, std::move(m)}; }
    static Error http(std::string m) { return {ErrorKind::Http, std::move(m)}; }
    static Error tls(std::string m) { return {ErrorKind::Tls, std::move(m)}; }
    // An I/O error from an errno value: "<strerror> (os error N)".
    static Error io_errno(int err);
    static Error io(std::string m) { return {ErrorKind::Io, std::move(m)}; }

    Error(const Error& other);
    Error& operator=(const Error& other);
    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;

    ErrorKind kind() const { return kind_; }
    // The payload's own text (the message, or the status text for Status).
    std::string message() const;
    // The operating-system error number behind the error: of an Io error made by io_errno, or
    // one an error that wraps it took over (with_os_error); else 0.
    int os_error() const { return os_error_; }
    Error with_os_error(int err) && {
        os_error_ = err;
        return std::move(*this);
    }
    // The status of a Status error, else nullptr.
    const GrpcStatus* status() const { return status_.get(); }
    // Display text: the variant's prefix followed by the payload's text.
    std::string to_string() const;

private:
    ErrorKind kind_;
    std::string message_;
    int os_error_ = 0;
    std::unique_ptr<GrpcStatus> status_;  // owning pointer keeps Error small
};

// An operating-system error number as text: "<strerror> (os error N)".
std::string os_error_text(int err);

// Why a connection could not open its socket, the same for every connection (the login, the
// historical channel, the stream): "cannot open a socket: <strerror> (os error N)". Out of
// descriptors, it names the cause where the connection's own error would not.
std::string socket_refused_text(int err);

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    // The value built in place from `args`.
    template <class... Args>
    explicit Result(std::in_place_t, Args&&... args)
        : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

// Result<void>: success or an Error.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *e_; }
    Error&& error() && { return std::move(*e_); }

private:
    std::optional<Error> e_;
};

}  // namespace quorvane
