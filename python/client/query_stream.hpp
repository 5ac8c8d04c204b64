// Historical queries to Python while the reply arrives (query_stream.cpp), and the pieces the
// DataFrame path shares with it.
#pragma once

#include "py/ref.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "py/errors.hpp"
#include "py/fatal.hpp"
#include "quorvane/direct/queries.hpp"
#include "quorvane/direct/record_chunks.hpp"

namespace quorvane::python {

// The result of query `q` in Python: a list of dicts (or of str), or with `dataframe` a pandas
// DataFrame. Called with the GIL held; releases it while waiting.
PyObject* query_to_python(const direct::DirectClient& client, const direct::Query& q,
                          std::span<const direct::ArgValue> args, bool dataframe);

// Runs `work` with the GIL released. A C++ exception escaping it becomes a Python exception
// once the GIL is back (py::raise_current_exception; false).
template <class F>
bool without_gil(F&& work) {
    std::exception_ptr failure;
    {
        py::GilRelease released;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        py::raise_current_exception();
    }
    return false;
}

// A query's stream and its decoding; whatever way the conversion ends, the call and its decode
// tasks are finished (and the permit given back) with the GIL released.
template <class Decoding>
class Reply {
public:
    template <class... A>
    explicit Reply(A&&... a) : decoding_(std::forward<A>(a)...) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        if (!stream_ && !last_) return;
        py::GilRelease released;
        last_.reset();
        stream_.reset();
    }

    Decoding& decoding() { return decoding_; }

    // Opens the query (`decoders` as ReplyPipeline::start takes it); false with an exception set.
    bool open(const direct::DirectClient& client, const direct::Query& q,
              std::span<const direct::ArgValue> args, size_t decoders = 0) {
        std::optional<Result<std::unique_ptr<direct::QueryStream>>> opened;
        if (!without_gil([&] {
                opened.emplace(direct::QueryStream::open(client, q, args, decoding_, decoders));
            }))
            return false;
        if (!*opened) return py::to_py_err(opened->error()) != nullptr;
        stream_ = std::move(*opened).value();
        return true;
    }

    // The next chunk (the previous one is released first, without the GIL); nullptr at the end
    // or on failure, with `failed` telling which (and the exception set).
    direct::ChunkProduct* next(bool& failed) {
        std::optional<Result<std::unique_ptr<direct::ChunkProduct>>> got;
        failed = !without_gil([&] {
            last_.reset();
            got.emplace(stream_->next());
        });
        if (failed) return nullptr;
        if (!*got) {
            failed = true;
            py::to_py_err(got->error());
            return nullptr;
        }
        last_ = std::move(*got).value();
        return last_.get();
    }

    // Hands every chunk's product to `take`, in order, waiting for them in one stretch without
    // the GIL (for results that need no Python object before the end); `take` runs without the
    // GIL too. False with an exception set.
    template <class Take>
    bool drain(Take&& take) {
        std::optional<Error> error;
        if (!without_gil([&] {
                for (;;) {
                    auto got = stream_->next();
                    if (!got) return error.emplace(std::move(got).error()), void();
                    if (!*got) return;
                    take(std::move(got).value());
                }
            }))
            return false;
        if (error) return py::to_py_err(*error) != nullptr;
        return true;
    }

    // The end of a complete reply: the call's resources and permit go, then the deferred
    // events of the decoding are logged. False with an exception set.
    bool finish() {
        return without_gil([&] {
            last_.reset();
            stream_.reset();
            decoding_.report();
        });
    }

private:
    Decoding decoding_;  // outlives the stream
    std::unique_ptr<direct::QueryStream> stream_;
    std::unique_ptr<direct::ChunkProduct> last_;
};

}  // namespace quorvane::python
