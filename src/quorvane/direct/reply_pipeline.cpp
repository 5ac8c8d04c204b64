#include "quorvane/direct/reply_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include <google/protobuf/message.h>

#include "quorvane/base/error.hpp"
#include "quorvane/base/fault.hpp"
#include "quorvane/decode/budget.hpp"
#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/decode/table.hpp"
#include "quorvane/direct/client.hpp"
#include "quorvane/direct/service.hpp"

namespace quorvane::direct {
namespace {

using namespace std::chrono_literals;

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// A decode thread's table keeps its storage from message to message up to about this much; a
// larger one is given back when its message is done.
constexpr size_t kRetainedTableCells = size_t{2} << 20;

// A first message up to this size is decoded where it arrives, at once: for a small reply it is
// all there is, and handing it to a decode thread and back would cost more than decoding it.
constexpr size_t kDecodeHereBytes = size_t{64} << 10;

// A call thread runs gRPC's polling, which may run any of gRPC's work (TLS included).
constexpr size_t kCallStack = size_t{1} << 20;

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

// One reply message from its arrival until it is settled: its bytes are kept until then, for
// it may have to be decoded again at its turn.
struct ReplyMessage {
    Result<decode::ResponseData> chunk;
    size_t wire_bytes = 0;
    size_t received = 0;  // the reply's bytes received through this message

    // Its table within `allowed`; the payload's size goes to `payload_bytes`. The same bytes and
    // allowances give the same table or error on any thread, whatever it decoded before.
    Result<void> decode(decode::DataTable& table, const decode::MessageAllowances& allowed,
                        size_t& payload_bytes) const {
        if (!chunk) return chunk.error();
        table.clear();
        return decode::append_chunk(chunk.value(), table, allowed, payload_bytes);
    }
};

// Tables to turn into products once the lock is released: (chunk index, table).
using HeldTables = std::vector<std::pair<size_t, decode::DataTable>>;

}  // namespace

WorkerPool& call_threads() {
    // Lives as long as the process, as the decode pool does.
    static WorkerPool& pool =
        *std::make_unique<WorkerPool>(WorkerPool::Options{.name = "qv-call",
                                                          .max_threads = 64,
                                                          .stack_bytes = kCallStack,
                                                          .when_busy = WorkerPool::WhenBusy::Refuse,
                                                          .idle_exit = 2s})
             .release();
    return pool;
}

struct ReplyPipeline::State : std::enable_shared_from_this<ReplyPipeline::State> {
    State(ChunkDecoding& d, DecodePool& p, WorkerPool& c, size_t n)
        : decoding(d),
          pool(p),
          calls(c),
          decoders(n ? n : std::max<size_t>(p.size(), 1)),
          window(2 * decoders + 4) {}

    ChunkDecoding& decoding;
    DecodePool& pool;
    WorkerPool& calls;
    const size_t decoders;  // messages of this reply decoded at once, at most
    // Chunks decoded ahead of the consumer, at most (once the headers are known; before that,
    // nothing can be handed over).
    const size_t window;
    CallCanceller canceller;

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
    bool on_call_thread = false;  // a call thread carries the call on
    bool collecting = false;      // the consumer's thread reads the call to its end
    bool cancelled = false;       // the consumer is gone
    std::optional<Error> call_error;
    std::exception_ptr thrown;  // what a thread of the reply threw: the outcome
    // What the reply may make us allocate (budget.hpp): messages are received into it in reply
    // order and spend from it as they are settled, in reply order. A message decoding meanwhile
    // may take what the messages settled before it left, so the reply's bound can be passed by
    // what the messages in flight take at most: each within its own bound.
    decode::ReplyBudget budget;

    Slot& slot(size_t index) { return slots[index - taken]; }
    bool stopping() const { return cancelled || failed_at != kNone || thrown; }

    // Runs `work`; what it throws ends the reply (next() throws it) instead of leaving the thread.
    template <class F>
    void contained(F&& work) noexcept {
        try {
            work();
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!thrown) thrown = std::current_exception();
            canceller.cancel();
            changed.notify_all();
        }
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
        decoding.resolve(headers);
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
            if (cancelled || thrown || index > failed_at) return;
        }
        Result<std::unique_ptr<ChunkProduct>> product = decoding.decode(table);
        std::lock_guard lock(mutex);
        if (cancelled || thrown || index > failed_at) return;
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

    void decode_chunk(size_t index, ReplyMessage message, decode::DataTable& table);
    void decode_task(size_t index, ReplyMessage& message, decode::DataTable& table,
                     bool pooled) noexcept;
    bool deliver(std::string_view bytes, bool decode_here);
    bool read_one(MessageReader& reader, bool first);
    bool hand_over(std::shared_ptr<MessageReader>& reader);
    void run(const ReplyOpener& open) noexcept;
    void carry_on(std::shared_ptr<MessageReader>& reader) noexcept;
    void end_call(std::shared_ptr<MessageReader>& reader) noexcept;
};

// The chunk's table, then (in reply order) its headers, then its product.
//
// The table is decoded at once within what the reply allows the message as it stands: what the
// messages settled before it left, no less than the serial decode allows it (those settled are a
// prefix of the ones before it). At its turn every message before it is settled, and what the
// reply allows it is exactly the serial decode's allowance: a success that fits it stands, and
// so does a failure under the same allowances; otherwise the table is decoded again within it.
// So the outcome is the serial decode's, whatever the decoding threads' timing.
void ReplyPipeline::State::decode_chunk(size_t index, ReplyMessage message,
                                        decode::DataTable& table) {
    // Grown buffers of this thread go back when this message is done.
    const decode::ReleaseGrownBuffers release_when_done;
    decoding.table_begins(index);
    decode::MessageAllowances allowed;
    {
        std::lock_guard lock(mutex);
        allowed = budget.allowances(message.wire_bytes, message.received);
    }
    size_t payload_bytes = 0;
    Result<void> decoded = message.decode(table, allowed, payload_bytes);
    decoding.table_ended(index);

    HeldTables to_produce;
    bool produce_own = false;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return scanned == index || cancelled || thrown; });
        if (cancelled || thrown) return;
        if (index < failed_at && message.chunk) {
            const decode::MessageAllowances serial =
                budget.allowances(message.wire_bytes, message.received);
            if (decoded ? !serial.fit(payload_bytes, table.row_count()) : serial != allowed) {
                lock.unlock();
                decoded = message.decode(table, serial, payload_bytes);
                lock.lock();
                if (cancelled || thrown) return;
            }
            if (decoded) budget.spend(payload_bytes, table.row_count());
        }
        message.chunk = decode::ResponseData{};  // settled: the received bytes go
        if (index > failed_at) {
            // after a failure: nothing of it is used
        } else if (!decoded) {
            fail_locked(index, std::move(decoded).error());
        } else {
            if (!resolved && !table.headers().empty()) resolve_locked(table.headers(), to_produce);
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
    produce_all(to_produce);
    if (produce_own) produce(index, table);
}

// One message's decoding, `pooled` when handed to the decode pool; it counts as running until
// it is over, whatever happens in it.
void ReplyPipeline::State::decode_task(size_t index, ReplyMessage& message,
                                       decode::DataTable& table, bool pooled) noexcept {
    contained([&] {
        if (pooled) fault::fail_alloc_at("qv-decode");
        decode_chunk(index, std::move(message), table);
        if (table.cell_count() > kRetainedTableCells) table = decode::DataTable();
    });
    std::lock_guard lock(mutex);
    --running;
    changed.notify_all();
}

// One reply message handed to decoding: here when `decode_here`, else on the decode pool. False
// when no more messages are wanted (the reply failed or the consumer left).
bool ReplyPipeline::State::deliver(std::string_view bytes, bool decode_here) {
    ReplyMessage message{decode::decode_response_data(bytes), bytes.size()};
    const bool valid = static_cast<bool>(message.chunk);
    size_t index = 0;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
            return stopping() ||
                   (running < decoders && (collecting || !resolved || submitted - taken < window));
        });
        if (stopping()) return false;
        slots.emplace_back();
        index = submitted++;
        message.received = budget.receive(bytes.size());
        ++running;
    }
    if (decode_here) {
        decode::DataTable table;
        decode_task(index, message, table, false);
        return valid;
    }
    try {
        // The task keeps the state alive until its last unlock.
        pool.submit([self = shared_from_this(), index, message = std::move(message)]() mutable {
            thread_local decode::DataTable table;  // reused from message to message
            self->decode_task(index, message, table, true);
        });
    } catch (...) {
        std::lock_guard lock(mutex);
        --running;
        changed.notify_all();
        throw;
    }
    return valid;
}

// Reads the next message and hands it to decoding. False once the reply has ended or failed, or
// is no longer wanted.
bool ReplyPipeline::State::read_one(MessageReader& reader, bool first) {
    auto message = reader.read();
    if (!message) {
        std::lock_guard lock(mutex);
        call_error = std::move(message).error();
        return false;
    }
    if (!*message) return false;
    return deliver(**message, first && (*message)->size() <= kDecodeHereBytes);
}

// Gives the rest of the call (`reader`, then left empty) to a call thread; false when none can be
// had (the consumer's thread then reads the call to its end).
bool ReplyPipeline::State::hand_over(std::shared_ptr<MessageReader>& reader) {
    {
        std::lock_guard lock(mutex);
        on_call_thread = true;
    }
    // Unless a call thread took the call, it stays here whatever the hand-over threw: the flag
    // goes down first, else the pipeline's end would wait for a call thread that never runs.
    bool taken_over = false;
    std::exception_ptr failure;
    try {
        WorkerPool::Task task = [self = shared_from_this(), reader]() mutable {
            self->carry_on(reader);
        };
        taken_over = calls.try_submit(task);
    } catch (const std::bad_alloc&) {
        // as if refused
    } catch (...) {
        failure = std::current_exception();
    }
    if (taken_over) {
        reader.reset();
        return true;
    }
    {
        std::lock_guard lock(mutex);
        on_call_thread = false;
        collecting = true;
        changed.notify_all();
    }
    if (failure) std::rethrow_exception(failure);
    return false;
}

// On the consumer's thread: the call started and its first two messages read; the rest on a
// call thread, else here.
void ReplyPipeline::State::run(const ReplyOpener& open) noexcept {
    std::shared_ptr<MessageReader> reader;
    bool handed_over = false;
    contained([&] {
        auto started = open(canceller);
        if (!started) {
            std::lock_guard lock(mutex);
            call_error = std::move(started).error();
            return;
        }
        reader = std::move(started).value();
        for (size_t read = 0;; ++read) {
            if (read == 2 && (handed_over = hand_over(reader))) return;
            if (!read_one(*reader, read == 0)) return;
        }
    });
    if (!handed_over) end_call(reader);
}

// On a call thread: the rest of the call.
void ReplyPipeline::State::carry_on(std::shared_ptr<MessageReader>& reader) noexcept {
    contained([&] {
        fault::fail_alloc_at("qv-call");
        while (read_one(*reader, false)) {
        }
    });
    end_call(reader);
    std::lock_guard lock(mutex);
    on_call_thread = false;
    changed.notify_all();
}

// The call is over (the reader goes, cancelling what still runs): chunks waiting for headers
// that will not come are decoded with none.
void ReplyPipeline::State::end_call(std::shared_ptr<MessageReader>& reader) noexcept {
    reader.reset();
    HeldTables to_produce;
    {
        std::lock_guard lock(mutex);
        call_done = true;
        changed.notify_all();
    }
    contained([&] {
        {
            std::lock_guard lock(mutex);
            resolve_at_end_locked(to_produce);
        }
        produce_all(to_produce);
    });
}

ReplyPipeline::ReplyPipeline(Key, std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<ReplyPipeline> ReplyPipeline::start(const DirectClient& client,
                                                    const google::protobuf::Message& request,
                                                    ChunkDecoding& decoding, size_t decoders,
                                                    DecodePool& pool, WorkerPool& calls) {
    const ReplyOpener call =
        [&](CallCanceller& canceller) -> Result<std::unique_ptr<MessageReader>> {
        auto started = client.stub().start(request, &canceller);
        if (!started) return std::move(started).error();
        return std::unique_ptr<MessageReader>(std::move(started).value());
    };
    return start(call, decoding, decoders, pool, calls);
}

std::unique_ptr<ReplyPipeline> ReplyPipeline::start(const ReplyOpener& open,
                                                    ChunkDecoding& decoding, size_t decoders,
                                                    DecodePool& pool, WorkerPool& calls) {
    auto pipeline = std::make_unique<ReplyPipeline>(
        Key(), std::make_shared<State>(decoding, pool, calls, decoders));
    pipeline->state_->run(open);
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
    std::unique_lock lock(st.mutex);
    st.changed.wait(lock, [&] { return !st.on_call_thread && st.running == 0; });
}

Result<std::unique_ptr<ChunkProduct>> ReplyPipeline::next() {
    State& st = *state_;
    std::unique_lock lock(st.mutex);
    for (;;) {
        if (st.thrown) std::rethrow_exception(st.thrown);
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
