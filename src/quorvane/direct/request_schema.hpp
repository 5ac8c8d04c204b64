// The schema the historical requests are built from by field name: a descriptor pool of our own
// over the request files, with a prototype of every message in them.
//
// Not protobuf's generated pool: that one builds a file on its first use and does not survive a
// failed allocation part-way (the half-built file stays, and later uses crash or send wrong
// bytes). This one is built whole on first need or not at all: a build that fails is set aside,
// never used (protobuf cannot destroy a half-built pool either), and the next call builds anew.
#pragma once

#include <memory>
#include <string_view>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace quorvane::direct {

class RequestSchema {
    struct Parts;
    // Only build() can name it, so only build() constructs.
    struct Key {
        explicit Key() = default;
    };

public:
    // The process's schema, built on the first call and kept for the life of the process (queries
    // may still run while it exits). Throws std::bad_alloc when the build fails; the next call
    // tries again.
    static const RequestSchema& shared();

    // A schema built anew, whole, or std::bad_alloc (FatalError if the files do not build).
    static std::unique_ptr<RequestSchema> build();

    RequestSchema(Key, std::unique_ptr<Parts> parts);
    RequestSchema(const RequestSchema&) = delete;
    RequestSchema& operator=(const RequestSchema&) = delete;
    ~RequestSchema();

    // A new, empty message of the request type `type` ("StockHistoryEodRequest"); nullptr when
    // the files have no such type.
    std::unique_ptr<google::protobuf::Message> new_message(std::string_view type) const;

private:
    std::unique_ptr<Parts> parts_;
};

}  // namespace quorvane::direct
