/*
 * Forces the order in which a reply's message tables are decoded, whatever the threads' timing.
 * table_begins blocks the decode of message index until the table named by after_ has ended and
 * any hold_until predicate for it holds, or until open() has released everything. table_ended
 * records each finished index and wakes the waiters. The decoding itself is passed to a
 * RecordDecoding of TradeTick. outcome_of and serial_outcome_of reduce a pipeline run and a
 * one-thread decode of the same messages to comparable text, and both turn a thrown bad_alloc or
 * FatalError into text.
 */
#include "support/ordered_decoding.hpp"

#include <chrono>
#include <new>

#include "quorvane/base/error.hpp"
#include "quorvane/decode/budget.hpp"
#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/decode/table.hpp"

namespace quorvane::testing {

std::optional<size_t> last_first(size_t index, size_t messages) {
    // Example with 4 messages: 0 waits for none, 1 waits for 2, 2 waits for 3, and 3 waits for
    // none, so the order is 3, 2, 1, with 0 free to go at any time.
    if (index == 0 || index + 1 >= messages) return std::nullopt;
    return index + 1;
}

std::optional<size_t> pairs_swapped(size_t index, size_t messages) {
    // Example with 5 messages: 1 waits for 2 and 3 waits for 4, while the even indices wait for
    // none.
    if (index % 2 == 0 || index + 1 >= messages) return std::nullopt;
    return index + 1;
}

void OrderedDecoding::open() {
    std::lock_guard lock(mutex_);
    // Every waiting table wakes, and open_ makes each one's predicate true.
    open_ = true;
    changed_.notify_all();
}

std::vector<size_t> OrderedDecoding::began() const {
    std::lock_guard lock(mutex_);
    return began_;
}

void OrderedDecoding::table_begins(size_t index) const {
    // after_ and ready_ are read without the lock because hold_until runs only before the reply
    // starts, so neither changes during a run.
    const std::optional<size_t> after = after_ ? after_(index, messages_) : std::nullopt;
    const auto ready = ready_.find(index);
    std::unique_lock lock(mutex_);
    const auto go = [&] {
        // Example: with last_first and 4 messages, index 1 waits until ended_ contains 2, and its
        // hold_until predicate, if it has one, returns true.
        return open_ ||
               ((!after || ended_.count(*after)) && (ready == ready_.end() || ready->second()));
    };
    // Without a predicate, only table_ended and open() change the outcome, and both notify, so a
    // plain wait is enough.
    if (ready == ready_.end()) {
        changed_.wait(lock, go);
    } else {
        // What ready() waits for is no event of ours: it is polled.
        while (!go()) changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    // The lock is still held after the wait, so began_ records the order in which tables really
    // started.
    began_.push_back(index);
}

void OrderedDecoding::table_ended(size_t index) const {
    std::lock_guard lock(mutex_);
    // Any table whose after names this index, whether it is already waiting or comes later, may
    // now go on.
    ended_.insert(index);
    changed_.notify_all();
}

namespace {

// The text `outcome` gives, or what it threw.
template <class F>
std::string caught(F&& outcome) {
    try {
        return outcome();
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    } catch (const FatalError& e) {
        return std::string("FatalError: ") + e.what();
    }
}

}  // namespace

std::string outcome_of(direct::ReplyPipeline& pipeline) {
    return caught([&]() -> std::string {
        size_t rows = 0;
        // last carries across chunks, so the order check covers the whole reply and not just each
        // chunk.
        int32_t last = 0;
        for (;;) {
            auto chunk = pipeline.next();
            if (!chunk) return chunk.error().to_string();
            // An empty product ends the reply and yields the number of rows counted so far.
            if (!*chunk) return std::to_string(rows) + " rows";
            for (const auto& t :
                 static_cast<direct::RecordChunk<vxbe::TradeTick>&>(**chunk).records) {
                if (t.ms_of_day < last) return "out of order";
                last = t.ms_of_day;
                ++rows;
            }
        }
    });
}

std::string serial_outcome_of(const std::vector<std::string>& messages) {
    return caught([&]() -> std::string {
        const decode::ReleaseGrownBuffers release_when_done;
        decode::DataTable table;
        decode::ReplyBudget budget;
        // Every message is appended to one table under one budget, so the error that comes back is
        // the first in message order.
        for (const std::string& message : messages) {
            auto chunk = decode::decode_response_data(message);
            if (!chunk) return chunk.error().to_string();
            if (auto r = decode::append_chunk(*chunk, message.size(), table, budget); !r)
                return r.error().to_string();
        }
        direct::RecordDecoding<vxbe::TradeTick> decoding;
        // Records are decoded once, from the whole table, after the last message has been
        // appended.
        decoding.resolve(table.headers());
        auto records = decoding.decode(table);
        if (!records) return records.error().to_string();
        return std::to_string(
                   static_cast<direct::RecordChunk<vxbe::TradeTick>&>(**records).records.size()) +
               " rows";
    });
}

}  // namespace quorvane::testing
