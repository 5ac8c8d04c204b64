// A reply's trades decoded in an order a test forces, whatever the threads' timing, and the
// reply's outcome as text: for the tests that a reply's outcome is one whatever the order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvane/direct/record_chunks.hpp"
#include "quorvane/direct/reply_pipeline.hpp"
#include "vxbe/tick.hpp"

namespace quorvane::testing {

// Which message's table the table of message `index` of a reply of `messages` waits for.
using After = std::function<std::optional<size_t>(size_t index, size_t messages)>;

// Every message but the first and the last after the one behind it: the last first, then back
// to the second. The first is decoded as it arrives, on the thread that reads it: it waits for
// none. Needs a decode thread for each message but the first.
std::optional<size_t> last_first(size_t index, size_t messages);
// The second of each pair (1-2, 3-4, ...) first: needs two decode threads.
std::optional<size_t> pairs_swapped(size_t index, size_t messages);

// The reply's trades, the table of each message decoded only once the table of the message that
// `after` names has been, and once what hold_until() gave it holds (or once open() is called).
class OrderedDecoding final : public direct::ChunkDecoding {
public:
    OrderedDecoding(After after, size_t messages) : after_(std::move(after)), messages_(messages) {}

    // Message `index` waits besides until `ready()` holds (polled). Before the reply starts.
    void hold_until(size_t index, std::function<bool()> ready) { ready_[index] = std::move(ready); }
    // Lets every message go: the messages after a failure may never come.
    void open();
    // The messages whose tables were decoded, in the order they began.
    std::vector<size_t> began() const;

    void resolve(const std::vector<std::string>& headers) override { inner_.resolve(headers); }
    Result<std::unique_ptr<direct::ChunkProduct>> decode(
        const decode::DataTable& table) const override {
        return inner_.decode(table);
    }
    void table_begins(size_t index) const override;
    void table_ended(size_t index) const override;

private:
    After after_;
    size_t messages_;
    std::map<size_t, std::function<bool()>> ready_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::set<size_t> ended_;
    mutable std::vector<size_t> began_;
    bool open_ = false;
    direct::RecordDecoding<vxbe::TradeTick> inner_;
};

// The reply's records counted (their ms_of_day never decreasing): "<n> rows"; the error's text;
// or what next() threw: "bad_alloc", "FatalError: <what>".
std::string outcome_of(direct::ReplyPipeline& pipeline);

// The same for `messages` decoded one after the other on the calling thread, as a call collects
// its reply (the serial decode).
std::string serial_outcome_of(const std::vector<std::string>& messages);

}  // namespace quorvane::testing
