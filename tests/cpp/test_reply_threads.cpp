// The threads of the historical client: the worker pools (threads started as tasks need them,
// refused under limits, forgotten in a forked child) and the reply pipeline around them (a small
// reply uses no thread, a reply with no thread to be had is read and decoded on the consumer's
// thread, what a thread of the reply throws comes out of next() on the consumer's thread, and a
// reply's outcome is the same whatever the threads and the order they decode its messages in).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/base/error.hpp"
#include "quorvane/base/fault.hpp"
#include "quorvane/base/limits.hpp"
#include "quorvane/direct/decode_pool.hpp"
#include "quorvane/direct/queries.hpp"
#include "quorvane/direct/record_chunks.hpp"
#include "quorvane/direct/reply_pipeline.hpp"
#include "quorvane/direct/worker_pool.hpp"
#include "support/bulky_replies.hpp"
#include "support/failing_site.hpp"
#include "support/historical_fixtures.hpp"
#include "support/listed_reply.hpp"
#include "support/ordered_decoding.hpp"
#include "support/threads.hpp"
#include "support/watchdog.hpp"

using namespace std::chrono_literals;
using quorvane::FatalError;
using quorvane::direct::call_threads;
using quorvane::direct::ChunkProduct;
using quorvane::direct::DecodePool;
using quorvane::direct::DirectClient;
using quorvane::direct::RecordChunk;
using quorvane::direct::RecordDecoding;
using quorvane::direct::ReplyPipeline;
using quorvane::direct::WorkerPool;
using quorvane::testing::After;
using quorvane::testing::chunk;
using quorvane::testing::client_of;
using quorvane::testing::eventually;
using quorvane::testing::expect_zero_with_failing_site;
using quorvane::testing::FakeHistoricalServer;
using quorvane::testing::kTradeHeaders;
using quorvane::testing::last_first;
using quorvane::testing::OrderedDecoding;
using quorvane::testing::outcome_of;
using quorvane::testing::pairs_swapped;
using quorvane::testing::serial_outcome_of;
using quorvane::testing::trade_rows;
using quorvane::testing::Watchdog;
using quorvane::testing::zstd_chunk;

namespace {

constexpr auto kLimit = 30s;

WorkerPool::Options options(size_t max_threads, WorkerPool::WhenBusy when_busy,
                            std::chrono::milliseconds idle_exit = 10s) {
    return {.name = "qv-test",
            .max_threads = max_threads,
            .stack_bytes = size_t{256} << 10,
            .when_busy = when_busy,
            .idle_exit = idle_exit};
}

// Tasks that block until released.
class Gate {
public:
    std::function<void()> task() {
        return [this] {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        };
    }
    void wait_for(size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t waiting_ = 0;
    bool open_ = false;
};

// Runs `child` in a forked child under a 20 s alarm; the child's exit status (-signal when a
// signal ended it).
int in_child(const std::function<int()>& child) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(child());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Submits a task to `pool` and waits for it; 0 when it ran on a pool thread, 1 when it ran on
// the calling thread, 2 when it never ran.
int where_a_task_runs(DecodePool& pool) {
    std::promise<std::thread::id> ran;
    auto done = ran.get_future();
    pool.submit([&] { ran.set_value(std::this_thread::get_id()); });
    if (done.wait_for(10s) != std::future_status::ready) return 2;
    return done.get() == std::this_thread::get_id() ? 1 : 0;
}

}  // namespace

TEST(WorkerPool, ThreadsStartAsTasksNeedThemAndBusyOnesQueueOrRefuse) {
    Watchdog watchdog(kLimit);
    for (auto when_busy : {WorkerPool::WhenBusy::Queue, WorkerPool::WhenBusy::Refuse}) {
        const bool queues = when_busy == WorkerPool::WhenBusy::Queue;
        SCOPED_TRACE(queues ? "queue" : "refuse");
        WorkerPool pool(options(2, when_busy));
        EXPECT_EQ(pool.threads(), 0u);
        Gate gate;
        for (int i = 0; i < 2; ++i) {
            WorkerPool::Task task = gate.task();
            ASSERT_TRUE(pool.try_submit(task));
        }
        gate.wait_for(2);
        EXPECT_EQ(pool.threads(), 2u);
        std::atomic<int> late{0};
        WorkerPool::Task third = [&] { ++late; };
        EXPECT_EQ(pool.try_submit(third), queues);
        EXPECT_EQ(static_cast<bool>(third), !queues);  // a refused task is left to its submitter
        EXPECT_EQ(pool.pending(), queues ? 3u : 2u);
        gate.open();
        EXPECT_TRUE(eventually([&] { return pool.pending() == 0; }));
        EXPECT_EQ(late, queues ? 1 : 0);
        // An idle thread takes the next task: no thread more.
        WorkerPool::Task fourth = [&] { ++late; };
        ASSERT_TRUE(pool.try_submit(fourth));
        EXPECT_TRUE(eventually([&] { return pool.pending() == 0; }));
        EXPECT_EQ(pool.threads(), 2u);
    }
}

TEST(WorkerPool, IdleThreadsEndAndLaterTasksStartOthers) {
    Watchdog watchdog(kLimit);
    WorkerPool pool(options(3, WorkerPool::WhenBusy::Queue, 20ms));
    std::atomic<int> ran{0};
    for (int round = 0; round < 2; ++round) {
        WorkerPool::Task task = [&] { ++ran; };
        ASSERT_TRUE(pool.try_submit(task));
        EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    }
    EXPECT_EQ(ran, 2);
}

// A pool made while the fork handlers could not be registered runs no thread (a child forked
// meanwhile would wait for its parent's threads), and registers them with a later task: one
// failed registration does not leave it threadless for good.
TEST(WorkerPool, AFailedForkHandlerRegistrationIsTriedAgainAsTasksCome) {
    expect_zero_with_failing_site("fork handlers:1", [] {
        Watchdog watchdog(kLimit);
        // The first pool of the process: its registration is the one that fails.
        WorkerPool pool(options(2, WorkerPool::WhenBusy::Refuse));
        Gate gate;
        WorkerPool::Task task = gate.task();
        const bool taken = pool.try_submit(task);
        if (taken) gate.wait_for(1);
        const size_t threads = pool.threads();
        gate.open();
        return taken && threads == 1 ? 0 : 1;
    });
}

// A thread that cannot prepare itself (memory is short; here the test hook) takes no task and
// ends, as one the system refused: the task is left to its submitter (a decode task runs where it
// is submitted) and no pool starts a thread for a while.
TEST(WorkerPool, AThreadThatCannotPrepareItselfTakesNoTask) {
    expect_zero_with_failing_site("thread start:1", [] {
        Watchdog watchdog(kLimit);
        WorkerPool pool(options(2, WorkerPool::WhenBusy::Refuse));
        WorkerPool::Task task = [] {};
        const bool refused = !pool.try_submit(task) && task && pool.threads() == 0;
        const bool backing_off = quorvane::limits::thread_refused_within(10s);
        DecodePool decode(2);
        return refused && backing_off && where_a_task_runs(decode) == 1 ? 0 : 1;
    });
}

// A pool whose threads the system refuses runs tasks where they are submitted: under a thread
// limit (a user other than root, whose limit binds) and under an address-space limit that a
// thread's stack and malloc arena would crowd.
TEST(DecodePoolInChild, LimitsMeanTasksRunOnTheSubmittingThread) {
    const auto thread_limit = [] {
        // Root is not held to the limit: the child becomes a user of its own.
        if (getuid() == 0 && setuid(static_cast<uid_t>(0x7f000000 + getpid())) != 0) return 3;
        const rlimit one{1, 1};
        if (setrlimit(RLIMIT_NPROC, &one) != 0) return 4;
        DecodePool pool(4);
        return where_a_task_runs(pool);
    };
    const auto address_space_limit = [] {
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        const size_t in_use = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // As much room again as the process uses, which a thread's stack and arena would crowd.
        const rlimit tight{2 * in_use + (size_t{32} << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &tight) != 0) return 4;
        DecodePool pool(4);
        return where_a_task_runs(pool);
    };
    EXPECT_EQ(in_child(thread_limit), 1);
    EXPECT_EQ(in_child(address_space_limit), 1);
    // Without limits the same pool uses a thread.
    EXPECT_EQ(in_child([] {
                  DecodePool pool(4);
                  return where_a_task_runs(pool);
              }),
              0);
}

// In a child made by fork() the parent's pool threads do not exist, busy or idle: the child's
// tasks run on threads of its own, and the parent's pool goes on as before.
TEST(WorkerPoolFork, ChildStartsThreadsOfItsOwn) {
    Watchdog watchdog(kLimit);
    DecodePool pool(2);
    Gate gate;
    pool.submit(gate.task());
    pool.submit(gate.task());
    gate.wait_for(2);
    std::atomic<int> queued{0};
    pool.submit([&] { ++queued; });                         // waits for a busy thread
    ASSERT_EQ(where_a_task_runs(DecodePool::shared()), 0);  // leaves an idle thread
    EXPECT_EQ(in_child([&] {
                  int failures = 0;
                  for (DecodePool* p : {&pool, &DecodePool::shared()})
                      for (int i = 0; i < 3; ++i) failures += where_a_task_runs(*p) != 0;
                  // The parent's queued task belongs to the parent's threads.
                  return failures + queued.load();
              }),
              0);
    gate.open();
    EXPECT_EQ(where_a_task_runs(pool), 0);
    EXPECT_EQ(queued, 1);
}

// ---- the reply pipeline and its threads --------------------------------------------------------

namespace {

using Trades = RecordDecoding<vxbe::TradeTick>;

// The reply's decoding, made to throw `thrown` at the decoding of chunk `at` (or at the headers'
// resolution, when `at` is npos).
class ThrowingDecoding final : public quorvane::direct::ChunkDecoding {
public:
    static constexpr size_t kAtResolve = static_cast<size_t>(-1);
    ThrowingDecoding(std::function<void()> thrown, size_t at)
        : thrown_(std::move(thrown)), at_(at) {}
    void resolve(const std::vector<std::string>& headers) override {
        if (at_ == kAtResolve) thrown_();
        inner_.resolve(headers);
    }
    quorvane::Result<std::unique_ptr<ChunkProduct>> decode(
        const quorvane::decode::DataTable& table) const override {
        if (decoded_++ == at_) thrown_();
        return inner_.decode(table);
    }

private:
    std::function<void()> thrown_;
    size_t at_;
    mutable std::atomic<size_t> decoded_{0};
    Trades inner_;
};

// A reply of `messages` zstd chunks of `rows` trade rows each (the first with the headers,
// unless `headers` is false).
std::vector<std::string> trade_messages(size_t messages, size_t rows, bool headers = true) {
    std::vector<std::string> out;
    for (size_t k = 0; k < messages; ++k)
        out.push_back(zstd_chunk(k == 0 && headers ? kTradeHeaders : std::vector<std::string>{},
                                 trade_rows(static_cast<int64_t>(k * rows), rows), 0));
    return out;
}

BetaEndpoints::StockHistoryTradeRequest trade_request(const DirectClient& client) {
    BetaEndpoints::StockHistoryTradeRequest request;
    *request.mutable_query_info() = client.query_info();
    return request;
}

// The rows of the reply (checked to be 0, 1, 2, ...), or what the pipeline threw.
std::string drain(ReplyPipeline& pipeline) {
    size_t rows = 0;
    try {
        for (;;) {
            auto chunk = pipeline.next();
            if (!chunk) return chunk.error().to_string();
            if (!*chunk) return std::to_string(rows) + " rows";
            for (const auto& t : static_cast<RecordChunk<vxbe::TradeTick>&>(**chunk).records)
                if (t.ms_of_day != static_cast<int32_t>(rows++)) return "out of order";
        }
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    } catch (const FatalError& e) {
        return std::string("FatalError: ") + e.what();
    }
}

}  // namespace

// A reply of one small message is read and decoded on the consumer's thread: no thread starts.
// A longer one goes on on a call thread, its messages decoded on the pool.
TEST(ReplyPipeline, SmallRepliesStartNoThread) {
    Watchdog watchdog(kLimit);
    struct Case {
        const char* name;
        size_t messages;
        size_t call_threads;
    };
    constexpr size_t kRows = 500;
    for (const Case& c : {Case{"one message", 1, 0}, Case{"several messages", 6, 1}}) {
        SCOPED_TRACE(c.name);
        FakeHistoricalServer server({.messages = trade_messages(c.messages, kRows)});
        const DirectClient client = client_of(server);
        DecodePool pool(4);
        WorkerPool calls(options(4, WorkerPool::WhenBusy::Refuse));
        Trades decoding;
        auto pipeline =
            ReplyPipeline::start(client, trade_request(client), decoding, 0, pool, calls);
        EXPECT_EQ(drain(*pipeline), std::to_string(c.messages * kRows) + " rows");
        EXPECT_EQ(calls.threads(), c.call_threads);
        EXPECT_EQ(pool.threads() > 0, c.messages > 1);
    }
}

// Whatever a thread of the reply throws ends the reply and comes out of next() on the consumer's
// thread as that same exception, wherever the reply ran: with threads, or with none to be had
// (the call read to its end and every message decoded on the consumer's thread). Nothing is left
// running, and the next reply on the same client is whole.
TEST(ReplyPipeline, WhatAThreadThrowsComesOutOfNext) {
    Watchdog watchdog(kLimit * 2);
    const auto bad_alloc = [] { throw std::bad_alloc(); };
    const auto no_context = [] {
        throw FatalError("zstd decompressor creation failed (possible OOM)");
    };
    struct Case {
        const char* name;
        std::function<void()> thrown;
        size_t at;
        bool headers;
        std::string want;
    };
    const Case cases[] = {
        {"allocation fails decoding a chunk", bad_alloc, 3, true, "bad_alloc"},
        {"zstd context cannot be made", no_context, 2, true,
         "FatalError: zstd decompressor creation failed (possible OOM)"},
        // A reply without headers is resolved when the call ends, on the call's thread.
        {"allocation fails as the call ends", bad_alloc, ThrowingDecoding::kAtResolve, false,
         "bad_alloc"},
    };
    for (const bool threads : {true, false}) {
        DecodePool pool(threads ? 3 : 0);
        WorkerPool calls(options(threads ? 2 : 0, WorkerPool::WhenBusy::Refuse));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (threads ? ", threads" : ", no thread"));
            FakeHistoricalServer server({.messages = trade_messages(8, 5000, c.headers)});
            const DirectClient client = client_of(server);
            {
                ThrowingDecoding decoding(c.thrown, c.at);
                auto pipeline =
                    ReplyPipeline::start(client, trade_request(client), decoding, 0, pool, calls);
                EXPECT_EQ(drain(*pipeline), c.want);
            }
            EXPECT_EQ(calls.threads() > 0, threads);
            EXPECT_TRUE(eventually([&] { return calls.pending() == 0; }));
            Trades decoding;
            auto pipeline =
                ReplyPipeline::start(client, trade_request(client), decoding, 0, pool, calls);
            // Rows without headers make no records.
            EXPECT_EQ(drain(*pipeline), c.headers ? "40000 rows" : "0 rows");
        }
    }
}

// ---- one outcome per reply, whatever the order of decoding ------------------------------------

// A reply's rows or error are what decoding its messages one after the other gives (the serial
// outcome), whatever the number of decode threads and the order they decode the messages in: a
// message decoded while those before it are not yet done is given no more room than the serial
// decode can give it, and is decoded again within the serial room at its turn unless it succeeded.
// The worst orders are forced: every message decoded after all those behind it, or pairs swapped
// with two decoders (as lists have).
TEST(ReplyPipeline, OneOutcomePerReplyWhateverTheOrderOfDecoding) {
    Watchdog watchdog(kLimit * 4);
    DecodePool one_thread(1);
    DecodePool threads(6);  // as many as a reply of the table has messages after the first
    struct Order {
        const char* name;
        DecodePool& pool;
        size_t decoders;  // 0: as many as the pool has threads
        After after;
        int runs;
    };
    const Order orders[] = {
        {"one decode thread", one_thread, 0, nullptr, 3},
        {"last first", threads, 0, last_first, 3},
        {"pairs swapped, two decoders", threads, 2, pairs_swapped, 3},
        {"as the threads go", threads, 0, nullptr, 10},
    };
    for (const auto& reply : quorvane::testing::bulky_replies()) {
        ASSERT_EQ(serial_outcome_of(reply.messages), reply.serial) << reply.name;
        FakeHistoricalServer server({.messages = reply.messages});
        const DirectClient client = client_of(server);
        for (const Order& order : orders) {
            SCOPED_TRACE(reply.name + ", " + order.name);
            std::set<std::string> outcomes;
            for (int run = 0; run < order.runs; ++run) {
                OrderedDecoding decoding(order.after, reply.messages.size());
                auto pipeline = ReplyPipeline::start(client, trade_request(client), decoding,
                                                     order.decoders, order.pool);
                outcomes.insert(outcome_of(*pipeline));
                decoding.open();
            }
            EXPECT_EQ(outcomes, std::set<std::string>{reply.serial});
        }
    }
}

namespace {

// Messages of 100 trades, the k-th from trade 100 k on: plain with the headers (the first, which
// the consumer's thread decodes as it arrives), zstd, or of an unknown compression.
std::string plain_first() { return chunk(kTradeHeaders, trade_rows(0, 100)); }
std::string zstd_part(size_t k) { return zstd_chunk({}, trade_rows(100 * k, 100), 0); }
std::string unknown_compression(size_t k) {
    return quorvane::testing::response_bytes(
        quorvane::testing::table_bytes({}, trade_rows(100 * k, 100)),
        quorvane::decode::CompressionDescription{7, 1});
}

// The allocation site `target` fails as QUORVANE_FAIL_ALLOC_IN would name it, while this lives.
class FailingSite {
public:
    explicit FailingSite(const char* target) { quorvane::fault::fail_allocations_at(target); }
    FailingSite(const FailingSite&) = delete;
    FailingSite& operator=(const FailingSite&) = delete;
    ~FailingSite() { quorvane::fault::fail_allocations_at(""); }
};

}  // namespace

// What a decode meets before its message's turn is no outcome: after a message that fails, an
// early decode that cannot make its zstd context or its buffer, or a call thread that cannot go
// on, leaves the failure's error; before it, the early decode that met it is decoded again at its
// turn. Each site fails once, wherever it is reached first; each run on threads of its own
// (a thread keeps its zstd context). The early decodes are forced (the bad message held until the
// later one was decoded, or until the call thread has ended) and left to the threads' timing, on
// many decode threads and on one.
TEST(ReplyPipeline, NothingAnEarlyDecodeMeetsChangesTheOutcome) {
    Watchdog watchdog(kLimit * 4);
    const std::vector<std::string> bad_before_zstd = {plain_first(), unknown_compression(1),
                                                      zstd_part(2)};
    const std::vector<std::string> bad_after_zstd = {plain_first(), zstd_part(1), zstd_part(2),
                                                     unknown_compression(3)};
    const std::string serial = "Decompression failed: unknown compression algorithm: 7";
    ASSERT_EQ(serial_outcome_of(bad_before_zstd), serial);
    ASSERT_EQ(serial_outcome_of(bad_after_zstd), serial);
    enum class Hold { None, UntilSecondDecoded, UntilCallThreadEnded };
    struct Case {
        const char* name;
        const std::vector<std::string>& messages;
        const char* fault;
        Hold hold;
        size_t threads;
        int runs;
    };
    const Case cases[] = {
        {"no zstd context after the failure, forced", bad_before_zstd, "zstd-context:1",
         Hold::UntilSecondDecoded, 4, 3},
        {"no buffer after the failure, forced", bad_before_zstd, "decompression buffer:1",
         Hold::UntilSecondDecoded, 4, 3},
        {"no call thread after the failure, forced", bad_before_zstd, "qv-call:1",
         Hold::UntilCallThreadEnded, 4, 3},
        // The site is then reached first by a message after the failure, or by none.
        {"no zstd context", bad_before_zstd, "zstd-context:1", Hold::None, 4, 20},
        {"no buffer", bad_before_zstd, "decompression buffer:1", Hold::None, 4, 20},
        {"no call thread", bad_before_zstd, "qv-call:1", Hold::None, 4, 20},
        {"no zstd context, one decode thread", bad_before_zstd, "zstd-context:1", Hold::None, 1, 3},
        {"no call thread, one decode thread", bad_before_zstd, "qv-call:1", Hold::None, 1, 3},
        // The second message's turn comes after the third's early decode met the site.
        {"no zstd context before the failure, forced", bad_after_zstd, "zstd-context:1",
         Hold::UntilSecondDecoded, 4, 3},
        {"no buffer before the failure, forced", bad_after_zstd, "decompression buffer:1",
         Hold::UntilSecondDecoded, 4, 3},
    };
    const After second_after_third = [](size_t i, size_t) -> std::optional<size_t> {
        if (i == 1) return 2;
        return std::nullopt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::string> outcomes;
        for (int run = 0; run < c.runs; ++run) {
            DecodePool pool(c.threads);
            WorkerPool calls(options(2, WorkerPool::WhenBusy::Refuse));
            OrderedDecoding decoding(
                c.hold == Hold::UntilSecondDecoded ? second_after_third : After(),
                c.messages.size());
            if (c.hold == Hold::UntilCallThreadEnded)
                decoding.hold_until(1, [&] { return calls.threads() > 0 && calls.pending() == 0; });
            const FailingSite failing(c.fault);
            auto pipeline = ReplyPipeline::start(quorvane::testing::listed_reply(c.messages),
                                                 decoding, 0, pool, calls);
            outcomes.insert(outcome_of(*pipeline));
            decoding.open();
            pipeline.reset();
            if (c.hold == Hold::UntilSecondDecoded) {
                // The third message began before the second (others may come between).
                const std::vector<size_t> began = decoding.began();
                const auto at = [&](size_t i) {
                    return std::ranges::find(began, i) - began.begin();
                };
                EXPECT_LT(at(2), at(1));
            }
        }
        EXPECT_EQ(outcomes, std::set<std::string>{serial});
    }
}
