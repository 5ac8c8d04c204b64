// A historical call whose reply is decoded while it arrives. The call starts on the consumer's
// thread, which reads the first messages: a reply of one message is read and (when small) decoded
// there, with no other thread. A longer reply goes on on a call thread while the decode pool
// decodes its messages and the consumer takes the decoded chunks in reply order, each as soon as
// it is ready. Threads are an optimisation: a call that cannot get one is read to its end on the
// consumer's thread, and messages that find no decode thread are decoded where they arrive.
//
// The reply means what the collected table would: the headers of the first chunk that has any
// apply to every chunk (rows that came before them included), and the first failure in reply
// order is the outcome (a status after chunks drops all rows). Its rows or its error are what
// decoding its messages one after the other within the reply's bounds (decode/budget.hpp) gives,
// whatever the number of decode threads and the order they finish in. A failed chunk cancels the
// call.
//
// What a thread of the reply throws (a failed allocation, a FatalError) is a failure in that
// order too: at the message being decoded or made a product of, or, on the thread reading the
// call, at the message it was to read next. It is thrown again by next() on the consumer's thread
// when no failure comes before it; no exception leaves a thread of ours. A message decoded before
// its turn is no outcome whatever it meets: it is decoded again at its turn (see decode_chunk).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/base/error.hpp"
#include "quorvane/decode/reply.hpp"
#include "quorvane/direct/decode_pool.hpp"
#include "quorvane/direct/worker_pool.hpp"

namespace google::protobuf {
class Message;
}

namespace quorvane::direct {

class CallCanceller;
class DirectClient;
class MessageReader;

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
    // On the thread that decodes message `index` of the reply (0, 1, ... in reply order): before
    // its table is decoded, and once that first decoding is over, whatever its outcome. Nothing
    // by default; tests hold messages here to choose the order in which tables are decoded.
    // What table_begins throws is as an early decoding's failed allocation: no outcome, the
    // message is decoded again at its turn. table_ended must not throw.
    virtual void table_begins(size_t /*index*/) const {}
    virtual void table_ended(size_t /*index*/) const {}
};

// The threads that carry on calls whose reply is longer than a message, shared by every query.
WorkerPool& call_threads();

// Starts the reply: its messages, or the error that keeps it from starting. `canceller` is what
// the pipeline ends it with (a source that is no call may leave it alone).
using ReplyOpener = std::function<Result<std::unique_ptr<MessageReader>>(CallCanceller& canceller)>;

class ReplyPipeline {
    // Only start() can name it, so only start() constructs.
    struct Key {
        explicit Key() = default;
    };

public:
    // Starts the call of `request` and reads its first messages (see above). `decoding` must
    // outlive the pipeline. At most `decoders` messages of this reply are decoded at once (0: as
    // many as the pool may have threads); a consumer slower than one decoder gains nothing from
    // more, and each costs memory.
    static std::unique_ptr<ReplyPipeline> start(const DirectClient& client,
                                                const google::protobuf::Message& request,
                                                ChunkDecoding& decoding, size_t decoders = 0,
                                                DecodePool& pool = DecodePool::shared(),
                                                WorkerPool& calls = call_threads());
    // The same for a reply from anywhere (tests): the messages `open` gives, which it opens on the
    // calling thread.
    static std::unique_ptr<ReplyPipeline> start(const ReplyOpener& open, ChunkDecoding& decoding,
                                                size_t decoders = 0,
                                                DecodePool& pool = DecodePool::shared(),
                                                WorkerPool& calls = call_threads());
    ReplyPipeline(const ReplyPipeline&) = delete;
    ReplyPipeline& operator=(const ReplyPipeline&) = delete;
    // Cancels the call if it still runs, and returns once the call and every decoding task of
    // this reply are done.
    ~ReplyPipeline();

    // Waits for the next chunk's product, in reply order: nullptr once the reply is complete; the
    // reply's error when it failed; throws what a thread of the reply threw when that is the
    // first failure in reply order.
    Result<std::unique_ptr<ChunkProduct>> next();

    struct State;
    ReplyPipeline(Key, std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::direct
