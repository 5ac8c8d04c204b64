#include "quorvane/direct/reply_pipeline.hpp"

#include <pthread.h>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <google/protobuf/message.h>

#include "quorvane/base/error.hpp"
#include "quorvane/decode/budget.hpp"
#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/decode/table.hpp"
#include "quorvane/direct/client.hpp"
#include "quorvane/direct/service.hpp"

namespace quorvane::direct {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

Error out_of_memory() { return Error::decode("out of memory for the reply"); }

// A decode thread's table keeps its storage from message to message up to about this much; a
// larger one is given back when its message is done.
constexpr size_t kRetainedTableCells = size_t{2} << 20;

// One reply message from its arrival to the consumer.
struct Slot {
    enum class Stage : uint8_t {
        Decoding,  // its table or its product is being made
        Held,      // table decoded before the reply's headers were known
        Ready,
        Failed,
    };
    Stage stage = Stage::Decoding;
    std::optional<decode::DataTable> held;
    std::unique_ptr<ChunkProduct> product;
    std::optional<Error> error;
};

// Tables to turn into products once the lock is released: (chunk index, table).
using HeldTables = std::vector<std::pair<size_t, decode::DataTable>>;

}  // namespace

struct ReplyPipeline::State : std::enable_shared_from_this<ReplyPipeline::State> {
    State(ChunkDecoding& d, DecodePool& p, size_t n)
        : decoding(d),
          pool(p),
          decoders(n ? n : std::max<size_t>(p.size(), 1)),
          window(2 * decoders + 4) {}

    ChunkDecoding& decoding;
    DecodePool& pool;
    const size_t decoders;  // messages of this reply decoded at once, at most
    // Chunks decoded ahead of the consumer, at most (once the headers are known; before that,
    // nothing can be handed over).
    const size_t window;
    CallCanceller canceller;
    std::thread call_thread;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Slot> slots;  // chunk `taken + k` is slots[k]
    size_t taken = 0;        // chunks handed to the consumer
    size_t submitted = 0;    // chunks received
    size_t scanned = 0;      // chunks whose headers were looked at (in reply order)
    size_t running = 0;      // decoding tasks not finished
    size_t failed_at = kNone;
    bool resolved = false;
    bool call_done = false;
    bool cancelled = false;  // the consumer is gone
    std::optional<Error> call_error;
    std::optional<Error> broken;       // the pipeline itself failed (out of memory): the outcome
    std::optional<std::string> fatal;  // a programming error on the call's thread
    // What the reply may make us allocate (budget.hpp). Messages decoded side by side are each
    // admitted before and charged after their decoding, so the reply's bound can be passed by
    // what the other messages in flight take at most: a fixed multiple of the bytes received.
    decode::ReplyBudget budget;

    Slot& slot(size_t index) { return slots[index - taken]; }
    bool stopping() const { return cancelled || failed_at != kNone || broken || fatal; }

    void break_locked(Error error) {
        if (!broken) broken = std::move(error);
        canceller.cancel();
        changed.notify_all();
    }

    void fail_locked(size_t index, Error error) {
        Slot& s = slot(index);
        s.stage = Slot::Stage::Failed;
        s.error = std::move(error);
        if (index < failed_at) failed_at = index;
        canceller.cancel();
    }

    // The reply's headers are known: every table held so far is to be decoded now.
    void resolve_locked(const std::vector<std::string>& headers, HeldTables& out) {
        resolved = true;
        try {
            decoding.resolve(headers);
        } catch (const std::bad_alloc&) {
            break_locked(out_of_memory());
            return;
        }
        for (size_t i = taken; i < scanned; ++i) {
            Slot& s = slot(i);
            if (s.stage != Slot::Stage::Held) continue;
            out.emplace_back(i, std::move(*s.held));
            s.held.reset();
            s.stage = Slot::Stage::Decoding;
        }
    }

    // A reply that ended without headers is decoded with none.
    void resolve_at_end_locked(HeldTables& out) {
        if (call_done && scanned == submitted && !resolved && failed_at == kNone)
            resolve_locked({}, out);
    }

    // Makes chunk `index`'s product from its table and hands it over.
    void produce(size_t index, const decode::DataTable& table) {
        {
            std::lock_guard lock(mutex);
            if (cancelled || index > failed_at) return;
        }
        Result<std::unique_ptr<ChunkProduct>> product = out_of_memory();
        try {
            product = decoding.decode(table);
        } catch (const std::bad_alloc&) {
        }
        std::lock_guard lock(mutex);
        if (cancelled || index > failed_at) return;
        if (product) {
            Slot& s = slot(index);
            s.product = std::move(product).value();
            s.stage = Slot::Stage::Ready;
        } else {
            fail_locked(index, std::move(product).error());
        }
        changed.notify_all();
    }

    void produce_all(HeldTables& tables) {
        for (auto& [index, table] : tables) produce(index, table);
        tables.clear();
    }

    void decode_chunk(size_t index, size_t wire_bytes, Result<decode::ResponseData> chunk);
    void run_call(const DirectClient& client, const google::protobuf::Message& request);
    Result<void> deliver(std::string_view message);
};

// On a decode thread: the chunk's table, then (in reply order) its headers, then its product.
void ReplyPipeline::State::decode_chunk(size_t index, size_t wire_bytes,
                                        Result<decode::ResponseData> chunk) {
    // Reused from message to message while it is not held for later.
    thread_local decode::DataTable table;
    // Grown buffers of this thread go back when this message is done.
    const decode::ReleaseGrownBuffers release_when_done;
    Result<void> decoded;
    if (!chunk) {
        decoded = std::move(chunk).error();
    } else {
        decode::MessageAllowances allowed;
        {
            std::lock_guard lock(mutex);
            allowed = budget.admit(wire_bytes);
        }
        size_t payload_bytes = 0;
        table.clear();
        decoded = decode::append_chunk(*chunk, table, allowed, payload_bytes);
        if (decoded) {
            std::lock_guard lock(mutex);
            budget.spend(payload_bytes, table.row_count());
        }
        chunk = decode::ResponseData{};  // the received bytes go at once
    }

    HeldTables to_produce;
    bool produce_own = false;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return scanned == index || cancelled; });
        if (!cancelled) {
            if (index > failed_at) {
                // after a failure: nothing of it is used
            } else if (!decoded) {
                fail_locked(index, std::move(decoded).error());
            } else {
                if (!resolved && !table.headers().empty())
                    resolve_locked(table.headers(), to_produce);
                if (resolved) {
                    produce_own = true;
                } else {
                    slot(index).held = std::move(table);
                    slot(index).stage = Slot::Stage::Held;
                    table = decode::DataTable();
                }
            }
            scanned = index + 1;
            resolve_at_end_locked(to_produce);
            changed.notify_all();
        }
    }
    produce_all(to_produce);
    if (produce_own) produce(index, table);
    if (table.cell_count() > kRetainedTableCells) table = decode::DataTable();
    std::lock_guard lock(mutex);
    --running;
    changed.notify_all();
}

// On the call's thread: one reply message, handed to the decode pool.
Result<void> ReplyPipeline::State::deliver(std::string_view message) {
    Result<decode::ResponseData> chunk = decode::decode_response_data(message);
    size_t index = 0;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
            return stopping() || (running < decoders && (!resolved || submitted - taken < window));
        });
        if (stopping()) return Error::transport("the reply is no longer wanted");
        index = submitted++;
        slots.emplace_back();
        ++running;
    }
    std::optional<Error> failed;
    if (!chunk) failed = chunk.error();
    try {
        // The task keeps the state alive until its last unlock.
        pool.submit([self = shared_from_this(), index, wire_bytes = message.size(),
                     chunk = std::move(chunk)]() mutable {
            self->decode_chunk(index, wire_bytes, std::move(chunk));
        });
    } catch (const std::bad_alloc&) {
        std::lock_guard lock(mutex);
        --running;
        break_locked(out_of_memory());
        return out_of_memory();
    }
    if (failed) return std::move(*failed);
    return {};
}

void ReplyPipeline::State::run_call(const DirectClient& client,
                                    const google::protobuf::Message& request) {
    bool delivery_stopped = false;
    Result<void> done;
    std::optional<std::string> failure;
    try {
        done = client.stub().call(
            request,
            [&](std::string_view message) {
                Result<void> delivered = deliver(message);
                if (!delivered) delivery_stopped = true;
                return delivered;
            },
            &canceller);
    } catch (const std::bad_alloc&) {
        done = out_of_memory();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    HeldTables to_produce;
    {
        std::lock_guard lock(mutex);
        call_done = true;
        if (failure) fatal = std::move(failure);
        // A stopped delivery's error is the failed chunk's, already in its slot.
        if (!done && !delivery_stopped) call_error = std::move(done).error();
        resolve_at_end_locked(to_produce);
        changed.notify_all();
    }
    produce_all(to_produce);
}

ReplyPipeline::ReplyPipeline(Key, std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<ReplyPipeline>> ReplyPipeline::start(
    const DirectClient& client, std::unique_ptr<google::protobuf::Message> request,
    ChunkDecoding& decoding, size_t decoders, DecodePool& pool) {
    auto pipeline =
        std::make_unique<ReplyPipeline>(Key(), std::make_shared<State>(decoding, pool, decoders));
    State* st = pipeline->state_.get();
    try {
        st->call_thread =
            std::thread([st, &client,
                         request = std::shared_ptr<google::protobuf::Message>(std::move(request))] {
                pthread_setname_np(pthread_self(), "qv-call");
                st->run_call(client, *request);
            });
    } catch (const std::system_error& e) {
        return Error::transport(std::string("cannot start the historical call: ") + e.what());
    }
    return pipeline;
}

ReplyPipeline::~ReplyPipeline() {
    State& st = *state_;
    {
        std::lock_guard lock(st.mutex);
        st.cancelled = true;
        st.changed.notify_all();
    }
    st.canceller.cancel();
    if (st.call_thread.joinable()) st.call_thread.join();
    std::unique_lock lock(st.mutex);
    st.changed.wait(lock, [&] { return st.running == 0; });
}

Result<std::unique_ptr<ChunkProduct>> ReplyPipeline::next() {
    State& st = *state_;
    std::unique_lock lock(st.mutex);
    for (;;) {
        if (st.fatal) throw FatalError(*st.fatal);
        if (st.broken) return *st.broken;
        if (st.failed_at != kNone) {
            // The outcome is an error: the first in reply order, known once no chunk before
            // the failed one can still fail.
            bool pending = false;
            for (size_t i = st.taken; i < st.failed_at; ++i)
                pending = pending || st.slot(i).stage == Slot::Stage::Decoding;
            if (!pending) return *st.slot(st.failed_at).error;
        } else if (!st.slots.empty()) {
            Slot& s = st.slots.front();
            if (s.stage == Slot::Stage::Failed) return *s.error;
            if (s.stage == Slot::Stage::Ready) {
                std::unique_ptr<ChunkProduct> product = std::move(s.product);
                st.slots.pop_front();
                ++st.taken;
                st.changed.notify_all();
                return product;
            }
        } else if (st.call_done) {
            if (st.call_error) return *st.call_error;
            return std::unique_ptr<ChunkProduct>();
        }
        st.changed.wait(lock);
    }
}

}  // namespace quorvane::direct
