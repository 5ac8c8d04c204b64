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
#include <variant>

#include <google/protobuf/message.h>

#include "quorvane/base/error.hpp"
#include "quorvane/base/fault.hpp"
#include "quorvane/base/lifetime.hpp"
#include "quorvane/base/thread_start.hpp"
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

// A decode thread's table, reused from message to message. Its destructor is recorded with glibc
// on a thread's first use: done when the thread is prepared.
thread_local decode::DataTable t_decode_table;
[[maybe_unused]] const bool t_decode_table_touched =
    thread_start::also_touch([]() noexcept { static_cast<void>(t_decode_table.row_count()); });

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
};

// What ends a reply before its end: an error, or what a thread of the reply threw.
using Failure = std::variant<Error, std::exception_ptr>;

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
    static lifetime::NeverDestroyed<WorkerPool> pool(
        WorkerPool::Options{.name = "qv-call",
                            .max_threads = 64,
                            .stack_bytes = kCallStack,
                            .when_busy = WorkerPool::WhenBusy::Refuse,
                            .idle_exit = 2s});
    return *pool;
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
    size_t scanned = 0;      // chunks settled: decoded at their turn and headers looked at
    size_t running = 0;      // decoding tasks not finished
    // The first failure in reply order and where it is: at a chunk, or at `submitted` and up
    // for the call's own (after every chunk received).
    size_t failed_at = kNone;
    std::optional<Failure> failure;
    bool resolved = false;
    bool call_done = false;
    bool on_call_thread = false;  // a call thread carries the call on
    bool collecting = false;      // the consumer's thread reads the call to its end
    bool cancelled = false;       // the consumer is gone
    std::optional<Error> call_error;
    // What the reply may make us allocate (budget.hpp): messages are received into it in reply
    // order and spend from it as they are settled, in reply order.
    decode::ReplyBudget budget;

    Slot& slot(size_t index) { return slots[index - taken]; }
    bool stopping() const { return cancelled || failed_at != kNone; }

    // A failure at `index` in reply order; the reply's outcome when none comes before it.
    void fail_locked(size_t index, Failure f) noexcept {
        if (index >= taken && index < submitted) slot(index).stage = Slot::Stage::Failed;
        if (index < failed_at) {
            failed_at = index;
            failure = std::move(f);
        }
        canceller.cancel();
        changed.notify_all();
    }

    // Runs `work` on a thread that reads the call; what it throws is a failure at the message it
    // was to read next (one after every message received), instead of leaving the thread.
    template <class F>
    void contained(F&& work) noexcept {
        try {
            work();
        } catch (...) {
            std::lock_guard lock(mutex);
            fail_locked(submitted, std::current_exception());
        }
    }

    // The reply's headers are known, found at chunk `at`: every table held so far is to be
    // decoded now. What resolving throws is a failure at `at`.
    void resolve_locked(size_t at, const std::vector<std::string>& headers,
                        HeldTables& out) noexcept {
        try {
            out.reserve(out.size() + (scanned - taken));
            decoding.resolve(headers);
        } catch (...) {
            fail_locked(at, std::current_exception());
            return;
        }
        resolved = true;
        for (size_t i = taken; i < scanned; ++i) {
            Slot& s = slot(i);
            if (s.stage != Slot::Stage::Held) continue;
            out.emplace_back(i, std::move(*s.held));
            s.held.reset();
            s.stage = Slot::Stage::Decoding;
        }
    }

    // A reply that ended without headers is decoded with none.
    void resolve_at_end_locked(HeldTables& out) noexcept {
        if (call_done && scanned == submitted && !resolved && failed_at == kNone)
            resolve_locked(submitted, {}, out);
    }

    // Makes chunk `index`'s product from its table and hands it over; what that throws is a
    // failure at the chunk.
    void produce(size_t index, const decode::DataTable& table) noexcept {
        try {
            {
                std::lock_guard lock(mutex);
                if (cancelled || index > failed_at) return;
            }
            Result<std::unique_ptr<ChunkProduct>> product = decoding.decode(table);
            std::lock_guard lock(mutex);
            if (cancelled || index > failed_at) return;
            if (!product) return fail_locked(index, std::move(product).error());
            Slot& s = slot(index);
            s.product = std::move(product).value();
            s.stage = Slot::Stage::Ready;
            changed.notify_all();
        } catch (...) {
            std::lock_guard lock(mutex);
            fail_locked(index, std::current_exception());
        }
    }

    void produce_all(HeldTables& tables) noexcept {
        for (auto& [index, table] : tables) produce(index, table);
        tables.clear();
    }

    void decode_chunk(size_t index, ReplyMessage& message, decode::DataTable& table,
                      bool pooled) noexcept;
    void decode_task(size_t index, ReplyMessage& message, decode::DataTable& table,
                     bool pooled) noexcept;
    bool deliver(std::string_view bytes, bool decode_here);
    bool read_one(MessageReader& reader, bool first);
    bool hand_over(std::shared_ptr<MessageReader>& reader);
    void run(const ReplyOpener& open) noexcept;
    void carry_on(std::shared_ptr<MessageReader>& reader) noexcept;
    void end_call(std::shared_ptr<MessageReader>& reader) noexcept;
};

// Message `index`: its table, then (in reply order) its headers, then its product.
//
// A message whose turn has come (every message before it settled) is decoded within the serial
// decode's allowances: that is the serial decode, and what it gives or throws is the outcome at
// the message. One whose turn has not come is decoded at once, early, within the least the serial
// decode can allow it (ReplyBudget::least_allowances): it allocates no more than its turn would
// allow, and a success within that room is the serial decode's, the data alone deciding. Whatever
// else an early decode meets (a failure under other allowances, a failed allocation, any
// exception) is no outcome: at the message's turn it is decoded again, serially. So the outcome
// at every message is the serial decode's, whatever the threads' timing. No early decode begins
// once the reply is stopping before the message (a failure before it, the consumer gone).
void ReplyPipeline::State::decode_chunk(size_t index, ReplyMessage& message,
                                        decode::DataTable& table, bool pooled) noexcept {
    // Grown buffers of this thread go back when this message is done.
    const decode::ReleaseGrownBuffers release_when_done;
    std::optional<Result<void>> decoded;  // what the first decoding gave
    bool serial = false;                  // the first decoding began at the message's turn
    std::exception_ptr thrown;            // what the serial decoding threw
    size_t payload_bytes = 0;
    try {
        decoding.table_begins(index);
        bool wanted = false;
        decode::MessageAllowances allowed;
        {
            std::lock_guard lock(mutex);
            wanted = !cancelled && index < failed_at;
            serial = scanned == index;
            allowed = serial ? budget.allowances(message.wire_bytes, message.received)
                             : decode::ReplyBudget::least_allowances(message.wire_bytes,
                                                                     message.received);
        }
        if (wanted) decoded = message.decode(table, allowed, payload_bytes);
        serial = serial && wanted;
    } catch (...) {
        if (serial) thrown = std::current_exception();
        decoded.reset();
    }
    decoding.table_ended(index);

    decode::MessageAllowances allowed;
    bool wanted = false;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return scanned == index || cancelled; });
        if (cancelled) return;
        wanted = index < failed_at;
        allowed = budget.allowances(message.wire_bytes, message.received);
    }
    // Its turn: nothing before it is decoded any more, so the serial allowances stay as they are.
    try {
        if (wanted && pooled) fault::fail_alloc_at("qv-decode");
        const bool stands =
            serial ? decoded || thrown
                   : decoded && *decoded && allowed.fit(payload_bytes, table.row_count());
        if (wanted && !stands) {
            thrown = nullptr;
            decoded = message.decode(table, allowed, payload_bytes);
        }
    } catch (...) {
        thrown = std::current_exception();
    }

    HeldTables to_produce;
    bool produce_own = false;
    {
        std::lock_guard lock(mutex);
        if (cancelled) return;
        // Unless a chunk before it failed meanwhile (its product), when nothing of it is used.
        if (index < failed_at) {
            if (thrown) {
                fail_locked(index, thrown);
            } else if (!*decoded) {
                fail_locked(index, std::move(*decoded).error());
            } else {
                budget.spend(payload_bytes, table.row_count());
                if (!resolved && !table.headers().empty())
                    resolve_locked(index, table.headers(), to_produce);
                if (resolved) {
                    produce_own = true;
                } else if (index < failed_at) {
                    slot(index).held = std::move(table);
                    slot(index).stage = Slot::Stage::Held;
                    table = decode::DataTable();
                }
            }
        }
        message.chunk = decode::ResponseData{};  // settled: the received bytes go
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
    decode_chunk(index, message, table, pooled);
    if (table.cell_count() > kRetainedTableCells) table = decode::DataTable();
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
            self->decode_task(index, message, t_decode_table, true);
        });
    } catch (...) {
        // No task took the message: the failure is at it.
        std::lock_guard lock(mutex);
        --running;
        fail_locked(index, std::current_exception());
        return false;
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

// On the consumer's thread: the reply opened and its first two messages read; the rest on a
// call thread, else here.
void ReplyPipeline::State::run(const ReplyOpener& open) noexcept {
    std::shared_ptr<MessageReader> reader;
    bool handed_over = false;
    contained([&] {
        auto opened = open(canceller);
        if (!opened) {
            std::lock_guard lock(mutex);
            call_error = std::move(opened).error();
            return;
        }
        reader = std::move(opened).value();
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
        resolve_at_end_locked(to_produce);
        changed.notify_all();
    }
    produce_all(to_produce);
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
        if (st.failed_at != kNone) {
            // The outcome is the first failure in reply order, known once no chunk before it
            // can still fail.
            bool pending = false;
            for (size_t i = st.taken; i < st.failed_at && i < st.submitted; ++i)
                pending = pending || st.slot(i).stage == Slot::Stage::Decoding;
            if (!pending) {
                if (const auto* thrown = std::get_if<std::exception_ptr>(&*st.failure))
                    std::rethrow_exception(*thrown);
                return std::get<Error>(*st.failure);
            }
        } else if (!st.slots.empty()) {
            Slot& s = st.slots.front();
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
