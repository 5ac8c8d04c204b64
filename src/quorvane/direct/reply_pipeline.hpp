// A historical call whose reply is decoded while it arrives. The call runs on a thread of its
// own; each reply message is decoded on the decode pool; the consumer takes the decoded chunks in
// reply order, each as soon as it is ready, while later ones are still received and decoded.
//
// The reply means what the collected table would: the headers of the first chunk that has any
// apply to every chunk (rows that came before them included), and the first error in reply order
// is the outcome (a status after chunks drops all rows). A failed chunk cancels the call.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/base/error.hpp"
#include "quorvane/decode/reply.hpp"
#include "quorvane/direct/decode_pool.hpp"

namespace google::protobuf {
class Message;
}

namespace quorvane::direct {

class DirectClient;

// What one chunk's rows become; a consumer's own type derives from it.
struct ChunkProduct {
    virtual ~ChunkProduct() = default;
};

// The consumer's decoding of chunk tables.
class ChunkDecoding {
public:
    virtual ~ChunkDecoding() = default;
    // Once per reply, before the first decode: the reply's headers (those of the first chunk with
    // any; none when the reply ends without them). Called in reply order, one call at a time.
    virtual void resolve(const std::vector<std::string>& headers) = 0;
    // The product of one chunk's rows, on any decode thread, concurrently with other chunks.
    // Its headers are to be ignored (resolve gave the reply's).
    virtual Result<std::unique_ptr<ChunkProduct>> decode(const decode::DataTable& table) const = 0;
};

class ReplyPipeline {
    // Only start() can name it, so only start() constructs.
    struct Key {
        explicit Key() = default;
    };

public:
    // Starts the call of `request` (kept until the call ends). `decoding` must outlive the
    // pipeline. At most `decoders` messages of this reply are decoded at once (0: as many as the
    // pool has threads); a consumer slower than one decoder gains nothing from more, and each costs
    // memory.
    static Result<std::unique_ptr<ReplyPipeline>> start(
        const DirectClient& client, std::unique_ptr<google::protobuf::Message> request,
        ChunkDecoding& decoding, size_t decoders = 0, DecodePool& pool = DecodePool::shared());
    ReplyPipeline(const ReplyPipeline&) = delete;
    ReplyPipeline& operator=(const ReplyPipeline&) = delete;
    // Cancels the call if it still runs, and returns once the call's thread and every decoding
    // task of this reply are done.
    ~ReplyPipeline();

    // Waits for the next chunk's product, in reply order: nullptr once the reply is complete; the
    // reply's error (the first in reply order) when it failed.
    Result<std::unique_ptr<ChunkProduct>> next();

    struct State;
    ReplyPipeline(Key, std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::direct
