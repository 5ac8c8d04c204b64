/*
 * Exercises the polling layer in three parts: wqtr_event_to_buffered, which turns each stream
 * event into a BufferedEvent; the queue from make_queue, which carries values from any number of
 * Sender copies to one Receiver; and make_event_feed, whose callback converts events and pushes
 * them into such a queue. The queue tests pin down order, timeouts, the Closed answer once every
 * sender is gone and the queue is drained, the non-waiting try_recv and take_all paths, and the
 * release of queued items when the receiver goes. Threaded tests arm a Watchdog so that a missed
 * wake-up aborts the run instead of hanging it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "quorvane/polling/event_feed.hpp"
#include "support/threads.hpp"
#include "support/watchdog.hpp"
#include "vxbe/price.hpp"

using namespace quorvane::polling;
using namespace std::chrono_literals;
using quorvane::testing::eventually;
using quorvane::testing::sleeps;
using quorvane::testing::this_thread_id;
using quorvane::wqtr::Contract;
using quorvane::wqtr::SubscriptionResult;
using quorvane::wqtr::WqtrControl;
using quorvane::wqtr::WqtrData;
using quorvane::wqtr::WqtrEvent;
using vxbe::RemoveReason;

namespace {

// Wraps a bare data record as WqtrData inside a WqtrEvent, so each test only has to build the
// record.
template <class Record>
BufferedEvent convert_data(Record r) {
    return wqtr_event_to_buffered(WqtrEvent{WqtrData{r}});
}
// If the conversion produced some other alternative, std::get throws std::bad_variant_access and
// the test fails.
template <class Alternative>
BufferedEvent::Control convert_control(Alternative alt) {
    return std::get<BufferedEvent::Control>(
        wqtr_event_to_buffered(WqtrEvent{WqtrControl{alt}}).value);
}

}  // namespace

// ---- conversion ------------------------------------------------------------------------------

TEST(PollingConvert, QuotePricesScaledWithTheEventsOwnPriceType) {
    struct Case {
        int32_t price_type;
        int32_t raw;
        double expected;
    };
    // The scale is ten to the power of (type minus 10): type 8 turns 12345 into 123.45, type 10
    // leaves it as is, type 1 gives 5e-9, type 25 acts as 19 so 7 becomes 7e9, and a type of 0 or
    // below gives 0.0.
    for (const Case c : {Case{8, 12345, 123.45}, Case{0, 12345, 0.0}, Case{-3, 12345, 0.0},
                         Case{10, 12345, 12345.0}, Case{25, 7, 7e9}, Case{1, 5, 5e-9}}) {
        WqtrData::Quote q{};
        q.contract_id = 3;
        q.bid = c.raw;
        q.ask = c.raw + 1;
        q.price_type = c.price_type;
        q.date = 20240102;
        const auto b = std::get<BufferedEvent::Quote>(convert_data(q).value);
        EXPECT_EQ(b.bid, c.expected) << c.price_type;
        // The ask is checked against price_to_f64 itself, so the conversion must match the shared
        // price rule bit for bit for every positive type.
        EXPECT_EQ(b.ask, c.price_type > 0 ? vxbe::price_to_f64(c.raw + 1, c.price_type) : 0.0);
        EXPECT_EQ(b.contract_id, 3);
        EXPECT_EQ(b.date, 20240102);
    }
}

TEST(PollingConvert, TradeKeepsRawPriceAndUncappedTypeAndDropsExtendedConditions) {
    // Of these 17 values the buffered trade keeps 14: 91 to 94 vanish, and price 1055 with type 25
    // appears both scaled (1055e9, as type 19 would give) and raw, with the type left at 25.
    const WqtrData::Trade t{1, 2, 3, 91, 92, 93, 94, 5, 6, 7, 1055, 9, 10, 11, 12, 25, 20240102};
    const auto b = std::get<BufferedEvent::Trade>(convert_data(t).value);
    EXPECT_EQ(b,
              (BufferedEvent::Trade{1, 2, 3, 5, 6, 7, 1055e9, 1055, 25, 9, 10, 11, 12, 20240102}));
}

TEST(PollingConvert, OpenInterestAndBars) {
    EXPECT_EQ(std::get<BufferedEvent::OpenInterest>(
                  convert_data(WqtrData::OpenInterest{7, 34200000, 1500, 20240102}).value),
              (BufferedEvent::OpenInterest{7, 34200000, 1500, 20240102}));
    // With price type 8 each bar price is divided by 100, so 10550 becomes 105.5; the type itself
    // is not carried into the buffered bar.
    const WqtrData::Ohlcvc bar{4, 34200000, 10000, 10550, 9900, 10400, 1000, 10, 8, 20240102};
    EXPECT_EQ(std::get<BufferedEvent::Ohlcvc>(convert_data(bar).value),
              (BufferedEvent::Ohlcvc{4, 34200000, 100.0, 105.5, 99.0, 104.0, 1000, 10, 20240102}));
}

TEST(PollingConvert, RawDataAndEmpty) {
    const auto raw = wqtr_event_to_buffered(WqtrEvent{WqtrEvent::RawData{21, {0xCA, 0xFE}}});
    EXPECT_EQ(std::get<BufferedEvent::RawData>(raw.value),
              (BufferedEvent::RawData{21, {0xCA, 0xFE}}));
    const auto empty = wqtr_event_to_buffered(WqtrEvent{WqtrEvent::Empty{}});
    EXPECT_EQ(std::get<BufferedEvent::Control>(empty.value),
              (BufferedEvent::Control{"unknown", std::nullopt, std::nullopt}));
}

TEST(PollingConvert, ControlKindsDetailsAndIds) {
    using C = BufferedEvent::Control;
    EXPECT_EQ(convert_control(WqtrControl::LoginSuccess{"perms"}),
              (C{"login_success", "perms", {}}));
    // The detail joins root, OPTION, expiration, C for the true flag and the raw strike, and the
    // assigned number fills the id slot.
    EXPECT_EQ(convert_control(WqtrControl::ContractAssigned{
                  42, Contract::option("SPY", 20240119, true, 470000)}),
              (C{"contract_assigned", "SPY OPTION 20240119 C 470000", 42}));
    EXPECT_EQ(convert_control(WqtrControl::ReqResponse{5, SubscriptionResult::MaxStreamsReached}),
              (C{"req_response", "MaxStreamsReached", 5}));
    EXPECT_EQ(convert_control(WqtrControl::MarketOpen{}), (C{"market_open", {}, {}}));
    EXPECT_EQ(convert_control(WqtrControl::MarketClose{}), (C{"market_close", {}, {}}));
    EXPECT_EQ(convert_control(WqtrControl::ServerError{"bad"}), (C{"server_error", "bad", {}}));
    EXPECT_EQ(convert_control(WqtrControl::Disconnected{RemoveReason::TimedOut}),
              (C{"disconnected", "TimedOut", {}}));
    EXPECT_EQ(convert_control(WqtrControl::Error{"oops"}), (C{"error", "oops", {}}));
}

// ---- queue -----------------------------------------------------------------------------------

TEST(PollingQueue, OrderTimeOutAndCloseWhenEverySenderIsGone) {
    auto [tx, rx] = make_queue<int>();
    // A live sender keeps an empty queue open, so even a zero wait reports TimedOut rather than
    // Closed.
    EXPECT_EQ(rx->recv_for(0ns).status, RecvStatus::TimedOut);
    EXPECT_EQ(rx->recv_for(20ms).status, RecvStatus::TimedOut);
    std::optional<Sender<int>> first(std::move(tx));
    // Copying a Sender adds a second sender; the queue closes only after both copies are gone.
    std::optional<Sender<int>> second(*first);
    EXPECT_TRUE(first->push(0));
    EXPECT_TRUE(second->push(1));
    first.reset();
    EXPECT_EQ(rx->recv_for(0ns).item, 0);
    EXPECT_EQ(rx->recv_for(0ns).item, 1);
    EXPECT_EQ(rx->recv_for(0ns).status, RecvStatus::TimedOut);  // `second` still sends
    second.reset();
    EXPECT_EQ(rx->recv_for(0ns).status, RecvStatus::Closed);
}

TEST(PollingQueue, ClosedQueueDrainsThenAnswersAtOnce) {
    std::unique_ptr<Receiver<int>> rx;
    {
        auto [tx, receiver] = make_queue<int>();
        rx = std::move(receiver);
        tx.push(1);
        tx.push(2);
    }
    // Items pushed before the last sender went are still delivered in order, ahead of Closed.
    EXPECT_EQ(rx->recv_for(1h).item, 1);
    EXPECT_EQ(rx->recv_for(1h).item, 2);
    // Would hang the test for an hour (the watchdog aborts first) if it waited.
    quorvane::testing::Watchdog watchdog(10s);
    EXPECT_EQ(rx->recv_for(1h).status, RecvStatus::Closed);
    // Even the largest timeout must not overflow into a wait; a closed, empty queue answers at
    // once.
    EXPECT_EQ(rx->recv_for(std::chrono::nanoseconds::max()).status, RecvStatus::Closed);
}

// The poller's fast path: what is waiting comes in order, and an empty queue answers at once
// whether or not a sender is left.
TEST(PollingQueue, TryRecvTakesWaitingItemsInOrderWithoutWaiting) {
    quorvane::testing::Watchdog watchdog(10s);
    auto [tx, rx] = make_queue<int>();
    // try_recv yields std::nullopt on an empty queue rather than a status.
    EXPECT_EQ(rx->try_recv(), std::nullopt);
    tx.push(1);
    tx.push(2);
    EXPECT_EQ(rx->try_recv(), 1);
    EXPECT_EQ(rx->recv_for(1h).item, 2);
    EXPECT_EQ(rx->try_recv(), std::nullopt);
    {
        // The moved-from tx no longer counts as a sender: once 3 is read, the queue reports Closed
        // even though tx is still in scope.
        Sender<int> gone(std::move(tx));
        gone.push(3);
    }
    EXPECT_EQ(rx->try_recv(), 3);
    EXPECT_EQ(rx->try_recv(), std::nullopt);
    EXPECT_EQ(rx->recv_for(1h).status, RecvStatus::Closed);
}

// A poller takes what is waiting in one go: appended in order after what it already holds, and
// the queue is left empty for later pushes.
TEST(PollingQueue, TakeAllMovesWaitingItemsInOrderBehindTakenOnes) {
    auto [tx, rx] = make_queue<int>();
    std::deque<int> taken;
    rx->take_all(taken);
    EXPECT_TRUE(taken.empty());
    tx.push(1);
    tx.push(2);
    rx->take_all(taken);
    EXPECT_EQ(taken, (std::deque<int>{1, 2}));
    tx.push(3);
    rx->take_all(taken);
    EXPECT_EQ(taken, (std::deque<int>{1, 2, 3}));
    EXPECT_EQ(rx->size(), 0u);
    tx.push(4);
    EXPECT_EQ(rx->try_recv(), 4);
}

TEST(PollingQueue, PushAfterReceiverGoneFailsAndReleasesQueuedItems) {
    auto [tx, rx] = make_queue<std::shared_ptr<int>>();
    auto item = std::make_shared<int>(1);
    EXPECT_TRUE(tx.push(item));
    // A count of 2 shows that the queue holds its own copy of the pushed pointer.
    EXPECT_EQ(item.use_count(), 2);
    rx.reset();
    // Destroying the receiver destroys the items still queued, so only the test's reference
    // remains.
    EXPECT_EQ(item.use_count(), 1);
    // The push reports failure with false and keeps no copy of the rejected item.
    EXPECT_FALSE(tx.push(item));
    EXPECT_EQ(item.use_count(), 1);
}

TEST(PollingQueue, WaitingReceiverWakesForPushAndForLastSenderGone) {
    quorvane::testing::Watchdog watchdog(30s);
    auto [tx, rx] = make_queue<int>();
    std::optional<Sender<int>> sender(std::move(tx));
    // The producer acts once this thread has gone to sleep since: waiting in recv_for.
    const pid_t receiver = this_thread_id();
    // Polls through eventually until the receiver's sleep count passes an earlier reading, so the
    // producer acts only after recv_for has blocked; this tests the wake-up, not the fast path.
    const auto slept_since = [receiver](long before) {
        return eventually([&] { return sleeps(receiver) > before; });
    };
    const long before_item = sleeps(receiver);
    std::thread producer([&] {
        EXPECT_TRUE(slept_since(before_item)) << "the receiver never waited for the item";
        const long before_end = sleeps(receiver);
        sender->push(7);
        EXPECT_TRUE(slept_since(before_end)) << "the receiver never waited for the end";
        // Destroying the last sender must wake the blocked receiver with Closed.
        sender.reset();
    });
    EXPECT_EQ(rx->recv_for(std::chrono::nanoseconds::max()).item, 7);
    EXPECT_EQ(rx->recv_for(std::chrono::nanoseconds::max()).status, RecvStatus::Closed);
    producer.join();
}

TEST(PollingQueue, ManyItemsFromAnotherThreadArriveInOrder) {
    quorvane::testing::Watchdog watchdog(30s);  // between two items: a loaded machine is slow
    auto [tx, rx] = make_queue<int>();
    constexpr int kCount = 100000;
    // The sender is moved into the thread's lambda, so the queue closes once that function object
    // is destroyed after the last push.
    std::thread producer([sender = std::move(tx)] {
        for (int i = 0; i < kCount; ++i) sender.push(i);
    });
    int expected = 0;
    for (;;) {
        auto got = rx->recv_for(std::chrono::nanoseconds::max());
        if (got.status != RecvStatus::Item) {
            EXPECT_EQ(got.status, RecvStatus::Closed);
            break;
        }
        // Resets the watchdog on each item, so the 30-second limit bounds the gap between items
        // rather than the whole run.
        watchdog.progress();
        EXPECT_EQ(*got.item, expected);
        // Stopping at the first mismatch avoids a flood of failures; the producer can still push
        // into the live receiver and is joined below.
        if (*got.item != expected) break;  // the producer is joined below
        ++expected;
    }
    EXPECT_EQ(expected, kCount);
    producer.join();
}

TEST(PollingFeed, CallbackConvertsQueuesAndClosesWithTheStreamsCopy) {
    auto feed = make_event_feed();
    {
        // The moved callback holds the feed's sender, so destroying it at the end of this scope
        // lets the queue close.
        std::function<void(const WqtrEvent&)> callback = std::move(feed.callback);
        callback(WqtrEvent{WqtrControl{WqtrControl::LoginSuccess{"p"}}});
        callback(WqtrEvent{WqtrData{WqtrData::OpenInterest{7, 1, 2, 3}}});
        EXPECT_EQ(feed.receiver->recv_for(0ns).status, RecvStatus::Item);
    }
    // The event pushed before the callback went still arrives converted, with its open interest of
    // 2.
    EXPECT_EQ(std::get<BufferedEvent::OpenInterest>(feed.receiver->recv_for(0ns).item->value)
                  .open_interest,
              2);
    EXPECT_EQ(feed.receiver->recv_for(1h).status, RecvStatus::Closed);
}
