// The I/O thread's loop over scripted streams (every way a stream ends, commands and their
// failures, STOP on shutdown whichever the loop notices first), the ping thread, and the command
// channel's rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "quorvane/wqtr/io.hpp"
#include "quorvane/wqtr/protocol.hpp"
#include "support/log_capture.hpp"
#include "support/threads.hpp"
#include "support/watchdog.hpp"
#include "support/wqtr_test_events.hpp"
#include "support/wqtr_test_streams.hpp"
#include "support/wqtr_tick_encoder.hpp"

using namespace std::chrono_literals;
using namespace quorvane::wqtr;
using quorvane::Result;
using quorvane::testing::concat;
using quorvane::testing::control;
using quorvane::testing::data;
using quorvane::testing::disconnected;
using quorvane::testing::EventLog;
using quorvane::testing::eventually;
using quorvane::testing::frame_bytes;
using quorvane::testing::hex;
using quorvane::testing::LogCapture;
using quorvane::testing::login_success;
using quorvane::testing::req_response_payload;
using quorvane::testing::ScriptedStream;
using quorvane::testing::sleeps;
using quorvane::testing::this_thread_id;
using quorvane::testing::TickEncoder;
using quorvane::testing::Watchdog;
using vxbe::RemoveReason;
namespace lvl = spdlog::level;

namespace {

// Time limit handed to the Watchdog in each test that runs the loop or a thread.
constexpr auto kLimit = 30s;

// Lets the loop own its stream while the test keeps looking at it.
class SharedStream : public ByteStream {
public:
    explicit SharedStream(std::shared_ptr<ScriptedStream> inner) : inner_(std::move(inner)) {}
    quorvane::Result<size_t> read(std::span<uint8_t> buf) override { return inner_->read(buf); }
    quorvane::Result<void> write_all(std::span<const uint8_t> data) override {
        return inner_->write_all(data);
    }
    quorvane::Result<void> flush() override { return inner_->flush(); }

private:
    // Shared with the fixture, so written(), unread() and flushes() can be checked after io_loop
    // has finished with its own stream object.
    std::shared_ptr<ScriptedStream> inner_;
};

// The event that a frame from req_response_frame with the same id is expected to decode to.
WqtrEvent req_response(int32_t id) {
    return control(WqtrControl::ReqResponse{id, SubscriptionResult::Subscribed});
}
std::vector<uint8_t> req_response_frame(int32_t id) {
    return frame_bytes(MessageCode::ReqResponse, req_response_payload(id));
}
IoCommand write_frame(MessageCode code, std::vector<uint8_t> payload) {
    return IoCommand{IoCommand::WriteFrame{code, std::move(payload)}};
}

// One run of the loop on the test's thread: script the stream and queue commands first, then
// `run`, which returns once the loop has ended and every event was delivered.
class WqtrIoLoop : public ::testing::Test {
protected:
    // The ring holds 64 events and hands each one to the event log's callback. io_loop runs on
    // this thread and takes the stream, the receiving end of the channel and the ring producer,
    // while the test keeps the sender. "perms" is the permission text that the first event,
    // LoginSuccess, carries.
    void run(bool derive_bars = true) {
        Watchdog watchdog(kLimit);
        Result<RingProducer> ring = RingProducer::start(64, log->callback());
        ASSERT_TRUE(ring.ok());
        io_loop(IoLoopInputs{std::make_unique<SharedStream>(stream), std::move(channel.receiver),
                             std::move(ring).value(), session, "perms", derive_bars});
    }
    std::vector<WqtrEvent> events() const { return log->events(); }
    // A fresh stream, channel, session and event log, for the next case of a table.
    void reset() {
        stream = std::make_shared<ScriptedStream>();
        channel = make_command_channel();
        session = std::make_shared<SessionState>();
        log = std::make_unique<EventLog>();
        logs.clear();
    }

    // Tests that loop over cases replace these through reset() so that each case starts clean.
    std::shared_ptr<ScriptedStream> stream = std::make_shared<ScriptedStream>();
    CommandChannel channel = make_command_channel();
    std::shared_ptr<SessionState> session = std::make_shared<SessionState>();
    std::unique_ptr<EventLog> log = std::make_unique<EventLog>();
    LogCapture logs;
};

}  // namespace

// End of stream with no shutdown requested yields LoginSuccess, each frame in order, then
// Disconnected with Unspecified. Authentication is cleared but shutdown stays false.
TEST_F(WqtrIoLoop, LoginSuccessComesFirstAndEndOfStreamEndsWithDisconnected) {
    stream->data(concat({req_response_frame(7), req_response_frame(8)}));
    run();
    EXPECT_EQ(events(),
              (std::vector<WqtrEvent>{login_success("perms"), req_response(7), req_response(8),
                                      disconnected(RemoveReason::Unspecified)}));
    EXPECT_FALSE(session->authenticated.load());
    EXPECT_FALSE(session->shutdown.load());
    EXPECT_TRUE(stream->written().empty());  // no STOP on a lost stream
    EXPECT_TRUE(logs.has(lvl::warn, "WQTR connection closed by server"));
    EXPECT_TRUE(logs.has(lvl::debug, "wqtr-io thread exiting"));
}

TEST_F(WqtrIoLoop, ALostStreamIsLoggedOutBeforeItsDisconnectedEventIsQueued) {
    // LoginSuccess and 63 frames fill the 64 slots while the callback holds the first event, so
    // the Disconnected event of the end of stream waits for a slot.
    for (int i = 0; i < 63; ++i) stream->data(req_response_frame(i));
    Watchdog watchdog(kLimit);
    std::atomic<bool> logged_out_while_held{false};
    std::atomic<int> delivered{0};
    // The callback holds the first event for up to 20 s, until authenticated turns false. The loop
    // must clear the flag before it blocks waiting for a ring slot for Disconnected; otherwise the
    // callback runs out its wait and records false.
    Result<RingProducer> ring = RingProducer::start(64, [&](const WqtrEvent&) {
        if (delivered++ > 0) return;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (session->authenticated.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        logged_out_while_held = !session->authenticated.load();
    });
    ASSERT_TRUE(ring.ok());
    io_loop(IoLoopInputs{std::make_unique<SharedStream>(stream), std::move(channel.receiver),
                         std::move(ring).value(), session, "perms", true});
    EXPECT_TRUE(logged_out_while_held.load());
    // 65 deliveries: LoginSuccess, the 63 ReqResponses and the final Disconnected, so no event was
    // lost while the ring was full.
    EXPECT_EQ(delivered.load(), 1 + 63 + 1);
}

// 199 time-outs in a row are tolerated because any frame resets the count. The 200th consecutive
// time-out ends the stream as TimedOut, and the frame behind it is never read.
TEST_F(WqtrIoLoop, TwoHundredReadTimeOutsInARowEndTheStreamAsTimedOut) {
    for (int i = 0; i < 199; ++i) stream->timeout();
    stream->data(req_response_frame(1));  // resets the count
    for (int i = 0; i < 199; ++i) stream->timeout();
    stream->data(req_response_frame(2));
    for (int i = 0; i < 200; ++i) stream->timeout();
    stream->data(req_response_frame(3));  // never read
    run();
    EXPECT_EQ(events(),
              (std::vector<WqtrEvent>{login_success("perms"), req_response(1), req_response(2),
                                      disconnected(RemoveReason::TimedOut)}));
    EXPECT_FALSE(session->authenticated.load());
    // Exactly one warning is logged for the whole run, when the limit is reached, not one per
    // time-out.
    EXPECT_EQ(
        logs.texts(lvl::warn),
        (std::vector<std::string>{"WQTR read timed out (no data for 10000ms) timeout_ms=10000"}));
}

// A socket error and an unknown message code both end the stream at once, with Unspecified and an
// error-level log.
TEST_F(WqtrIoLoop, ReadErrorsEndTheStreamAsUnspecified) {
    struct Case {
        const char* name;
        std::function<void(ScriptedStream&)> script;
        const char* logged;
    };
    const Case cases[] = {
        {"socket error", [](auto& s) { s.fail(ECONNRESET); },
         "WQTR read error error=IO error: Connection reset by peer (os error 104)"},
        {"unknown message code", [](auto& s) { s.data(hex("00 63")); },
         "WQTR read error error=WQTR protocol error: unknown message code: 99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // The failing step is scripted first, so the ReqResponse behind it shows that reading
        // stops at the failure.
        c.script(*stream);
        stream->data(req_response_frame(1));  // never read
        run();
        EXPECT_EQ(events(), (std::vector<WqtrEvent>{login_success("perms"),
                                                    disconnected(RemoveReason::Unspecified)}));
        EXPECT_TRUE(logs.has(lvl::err, c.logged)) << logs.text();
    }
}

// AccountAlreadyConnected is permanent. The loop sets shutdown, emits only that one Disconnected
// and writes no STOP. It also leaves the next frame unread, as unread() equalling that frame's
// size confirms.
TEST_F(WqtrIoLoop, APermanentDisconnectEndsTheLoopWithoutStopOrASecondEvent) {
    stream->data(frame_bytes(MessageCode::Disconnected, hex("00 06"))).data(req_response_frame(1));
    run();
    EXPECT_EQ(events(),
              (std::vector<WqtrEvent>{login_success("perms"),
                                      disconnected(RemoveReason::AccountAlreadyConnected)}));
    EXPECT_TRUE(session->shutdown.load());
    EXPECT_FALSE(session->authenticated.load());
    EXPECT_TRUE(stream->written().empty());
    EXPECT_EQ(stream->unread(), req_response_frame(1).size());
}

// ServerRestarting is temporary, so the loop keeps reading after its Disconnected event. The later
// end of stream then adds a second Disconnected with Unspecified.
TEST_F(WqtrIoLoop, ATemporaryDisconnectKeepsReading) {
    stream->data(
        concat({frame_bytes(MessageCode::Disconnected, hex("00 0F")), req_response_frame(1)}));
    run();
    EXPECT_EQ(events(), (std::vector<WqtrEvent>{
                            login_success("perms"), disconnected(RemoveReason::ServerRestarting),
                            req_response(1), disconnected(RemoveReason::Unspecified)}));
    EXPECT_FALSE(session->shutdown.load());
}

// Commands queued before the loop starts are handled in queue order. The 300-byte frame is refused
// and logged without ending the loop. Shutdown writes STOP and ends it, so the Ping queued after
// it is never written and the scripted ReqResponse is never read.
TEST_F(WqtrIoLoop, CommandsAreWrittenInOrderAndShutdownWritesStop) {
    const std::vector<uint8_t> subscribe =
        protocol::build_subscribe_payload(1, Contract::stock("AAPL")).value();
    channel.sender.send(write_frame(MessageCode::Quote, subscribe));
    channel.sender.send(write_frame(MessageCode::Quote, std::vector<uint8_t>(300, 0x41)));
    channel.sender.send(write_frame(MessageCode::Ping, protocol::build_ping_payload()));
    channel.sender.send(IoCommand{IoCommand::Shutdown{}});
    channel.sender.send(
        write_frame(MessageCode::Ping, protocol::build_ping_payload()));  // after STOP: dropped
    stream->timeout().data(req_response_frame(1));
    run();

    EXPECT_EQ(stream->written(), concat({frame_bytes(MessageCode::Quote, subscribe),
                                         hex("01 0A 00"), hex("01 20 00")}));
    EXPECT_EQ(stream->flushes(), 2);  // after the ping and after STOP
    // No Disconnected event is emitted when the loop ends by shutdown.
    EXPECT_EQ(events(), (std::vector<WqtrEvent>{login_success("perms")}));
    EXPECT_TRUE(session->shutdown.load());
    EXPECT_TRUE(logs.has(
        lvl::warn, "failed to write frame error=WQTR protocol error: frame payload too large: "
                   "300 bytes (max 255)"));
    EXPECT_TRUE(logs.has(lvl::debug, "sent STOP, I/O thread exiting"));
}

// request_shutdown sets the flag and queues the Shutdown command; false means the flag was not
// already set. The loop writes STOP exactly once and reads no frame, whichever of flag and command
// it notices first.
TEST_F(WqtrIoLoop, StopIsWrittenEvenWhenTheShutdownFlagIsSeenBeforeTheCommand) {
    EXPECT_FALSE(channel.sender.request_shutdown(session->shutdown));
    stream->data(req_response_frame(1));
    run();
    EXPECT_EQ(stream->written(), hex("01 20 00"));
    EXPECT_EQ(events(), (std::vector<WqtrEvent>{login_success("perms")}));
}

// EPIPE on write is logged once per command and the loop keeps reading. The ReqResponse still
// arrives and the stream later ends normally.
TEST_F(WqtrIoLoop, FailedWritesAreLoggedAndTheStreamGoesOn) {
    stream->fail_writes(EPIPE).timeout().data(req_response_frame(1));
    channel.sender.send(write_frame(MessageCode::Ping, protocol::build_ping_payload()));
    channel.sender.send(write_frame(MessageCode::Ping, protocol::build_ping_payload()));
    run();
    EXPECT_EQ(
        logs.texts(lvl::warn),
        (std::vector<std::string>{"failed to write frame error=IO error: Broken pipe (os error 32)",
                                  "failed to write frame error=IO error: Broken pipe (os error 32)",
                                  "WQTR connection closed by server"}));
    EXPECT_EQ(events(), (std::vector<WqtrEvent>{login_success("perms"), req_response(1),
                                                disconnected(RemoveReason::Unspecified)}));
}

// ETIMEDOUT on write ends the stream as TimedOut after one failed write. The single write-failure
// warning shows that the second Ping was never attempted.
TEST_F(WqtrIoLoop, AStalledWriteEndsTheStreamAsLost) {
    // The stream could read on, but nothing can be written any more: the commands after the
    // stalled one are not attempted and no further frame is read.
    stream->fail_writes(ETIMEDOUT).data(req_response_frame(1));
    channel.sender.send(write_frame(MessageCode::Ping, protocol::build_ping_payload()));
    channel.sender.send(write_frame(MessageCode::Ping, protocol::build_ping_payload()));
    run();
    EXPECT_EQ(events(), (std::vector<WqtrEvent>{login_success("perms"), req_response(1),
                                                disconnected(RemoveReason::TimedOut)}));
    EXPECT_FALSE(session->authenticated.load());
    EXPECT_FALSE(session->shutdown.load());
    EXPECT_EQ(logs.texts(lvl::warn),
              (std::vector<std::string>{
                  "failed to write frame error=IO error: Connection timed out (os error 110)",
                  "WQTR write stalled, ending the stream"}));
    EXPECT_TRUE(logs.has(lvl::debug, "wqtr-io thread exiting"));
}

// Replacing the only sender disconnects the channel. The loop then sets shutdown and exits without
// writing STOP or reading the scripted frame.
TEST_F(WqtrIoLoop, ADisconnectedCommandChannelEndsTheLoopWithoutStop) {
    channel.sender = CommandSender();
    stream->timeout().data(req_response_frame(1));
    run();
    EXPECT_TRUE(stream->written().empty());
    EXPECT_TRUE(session->shutdown.load());
    EXPECT_EQ(events(), (std::vector<WqtrEvent>{login_success("perms")}));
    EXPECT_TRUE(logs.has(lvl::debug, "command channel disconnected, I/O thread exiting"));
}

// With derive_bars true the run yields five events: LoginSuccess, the seeded Ohlcvc, the Trade,
// the derived bar and Disconnected. With false it yields four. Either way the Trade is the third
// event.
TEST_F(WqtrIoLoop, TradesYieldDerivedBarsOnlyWhenAsked) {
    const std::vector<int32_t> bar = {34200000, 100, 105, 99, 104, 1000, 10, 8, 20240102};
    const std::vector<int32_t> trade = {34200500, 1,   0, 0, 0, 0, 0, 50,
                                        4,        106, 0, 0, 0, 0, 8, 20240102};
    for (const bool derive : {true, false}) {
        SCOPED_TRACE(derive ? "derived" : "not derived");
        reset();
        TickEncoder encoder;
        stream->data(concat(
            {frame_bytes(MessageCode::Ohlcvc, encoder.encode(MessageCode::Ohlcvc, 5, bar)),
             frame_bytes(MessageCode::Trade, encoder.encode(MessageCode::Trade, 5, trade))}));
        run(derive);
        std::vector<WqtrEvent> got = events();
        ASSERT_EQ(got.size(), derive ? 5u : 4u);
        EXPECT_TRUE(
            std::holds_alternative<WqtrData::Trade>(std::get<WqtrData>(got[2].value).value));
        if (derive) {
            EXPECT_EQ(got[3], data(WqtrData::Ohlcvc{5, 34200500, 100, 106, 99, 106, 1050, 11, 8,
                                                    20240102}));
        }
    }
}

// ---- ping thread
// ----------------------------------------------------------------------------------

namespace {

// Pings queued so far, taken out of the channel.
int take_pings(CommandReceiver& receiver) {
    int pings = 0;
    for (;;) {
        // Stops at the first result that is not a command, whether Empty or Disconnected. Every
        // command found must be a Ping with a one-byte payload.
        CommandReceiver::Received got = receiver.try_receive();
        const auto* command = std::get_if<IoCommand>(&got);
        if (command == nullptr) return pings;
        EXPECT_EQ(*command, write_frame(MessageCode::Ping, {0x00}));
        ++pings;
    }
}

}  // namespace

// Waits for three pings while logged in, then clears authenticated. It then checks that at most
// one ping follows a marker sent after that store, the one the thread may already have been
// queueing as the flag changed.
TEST(WqtrPingLoop, PingsOnlyWhileLoggedInAndEndsOnShutdown) {
    Watchdog watchdog(kLimit);
    LogCapture logs;
    CommandChannel channel = make_command_channel();
    auto session = std::make_shared<SessionState>();
    auto stop = std::make_shared<StopSignal>();
    // The ping thread's id, so sleeps() can count how often that thread has slept.
    std::atomic<pid_t> pinger{0};
    std::thread ping([&pinger, sender = channel.sender, session, stop]() mutable {
        pinger.store(this_thread_id());
        ping_loop(std::move(sender), session, stop, PingSchedule{5ms, 5ms});
    });

    // take_pings drains whatever has arrived each round; the wait ends once three pings have been
    // seen in total.
    for (int pings = 0; pings < 3; pings += take_pings(channel.receiver))
        std::this_thread::sleep_for(5ms);
    session->authenticated.store(false);
    // What was queued before this mark may predate the store. After it, only a ping the thread
    // was queueing as the flag changed may come.
    const IoCommand mark = write_frame(MessageCode::Stop, {0x00});
    ASSERT_TRUE(channel.sender.send(mark));
    // The loop has read the flag after the store, where it would ping, once it has slept, woken
    // and slept again since: two sleeps, and up to two more in queueing that late ping (a lock
    // or the allocator). Every ping it queues meanwhile stays in the channel.
    const long slept = sleeps(pinger.load());
    EXPECT_TRUE(eventually([&] { return sleeps(pinger.load()) >= slept + 4; }))
        << "the ping thread did not go round its loop after the store";
    // Setting shutdown is what makes ping_loop return; join waits for it.
    session->shutdown.store(true);
    ping.join();
    EXPECT_TRUE(logs.has(lvl::debug, "wqtr-ping thread exiting"));

    // Drain up to and including the marker, since anything before it may predate the store.
    for (bool marked = false; !marked;) {
        CommandReceiver::Received got = channel.receiver.try_receive();
        const auto* command = std::get_if<IoCommand>(&got);
        ASSERT_NE(command, nullptr);
        marked = *command == mark;
    }
    EXPECT_LE(take_pings(channel.receiver), 1);
}

// Dropping the receiver makes the ping thread's sends fail, and the thread ends without any
// shutdown request. The loop does not set the session's shutdown flag on its way out.
TEST(WqtrPingLoop, EndsWhenTheIoThreadNoLongerTakesCommands) {
    Watchdog watchdog(kLimit);
    CommandChannel channel = make_command_channel();
    auto session = std::make_shared<SessionState>();
    std::thread ping(ping_loop, channel.sender, session, std::make_shared<StopSignal>(),
                     PingSchedule{5ms, 5ms});
    channel.receiver = CommandReceiver();
    ping.join();
    EXPECT_FALSE(session->shutdown.load());
}

// With a 60 s first sleep, only the StopSignal notification can end the thread within the 30 s
// watchdog, and it ends having sent no ping.
TEST(WqtrPingLoop, AStopSignalCutsTheFirstSleepShort) {
    Watchdog watchdog(30s);  // far below the first sleep
    CommandChannel channel = make_command_channel();
    auto session = std::make_shared<SessionState>();
    auto stop = std::make_shared<StopSignal>();
    std::thread ping(ping_loop, channel.sender, session, stop, PingSchedule{60s, 60s});
    session->shutdown.store(true);
    stop->notify();
    ping.join();
    EXPECT_EQ(take_pings(channel.receiver), 0);
}

// ---- command channel
// ------------------------------------------------------------------------------

TEST(WqtrCommandChannel, ShutdownIsQueuedOnceWithTheFlag) {
    // The first call sets the flag and queues one Shutdown. The second sees the flag already set,
    // returns true and queues nothing more.
    CommandChannel channel = make_command_channel();
    std::atomic<bool> flag{false};
    EXPECT_FALSE(channel.sender.request_shutdown(flag));
    EXPECT_TRUE(flag.load());
    EXPECT_TRUE(channel.sender.request_shutdown(flag));
    EXPECT_TRUE(std::holds_alternative<IoCommand>(channel.receiver.try_receive()));
    EXPECT_TRUE(std::holds_alternative<CommandReceiver::Empty>(channel.receiver.try_receive()));
}

// The receiver reports Empty while any sender remains. It reports Disconnected only after the last
// sender is gone and every queued command has been taken.
TEST(WqtrCommandChannel, DisconnectedOnlyOnceEverySenderIsGoneAndNothingIsLeft) {
    CommandChannel channel = make_command_channel();
    CommandSender second = channel.sender;
    EXPECT_TRUE(second.send(write_frame(MessageCode::Ping, {0x00})));
    channel.sender = CommandSender();
    EXPECT_TRUE(std::holds_alternative<IoCommand>(channel.receiver.try_receive()));
    EXPECT_TRUE(std::holds_alternative<CommandReceiver::Empty>(channel.receiver.try_receive()));
    EXPECT_TRUE(second.send(write_frame(MessageCode::Ping, {0x00})));
    second = CommandSender();
    EXPECT_TRUE(std::holds_alternative<IoCommand>(channel.receiver.try_receive()));
    EXPECT_TRUE(
        std::holds_alternative<CommandReceiver::Disconnected>(channel.receiver.try_receive()));
}

// With the receiver gone, send returns false. request_shutdown still sets the flag even though no
// command can be queued.
TEST(WqtrCommandChannel, SendsFailOnceTheReceiverIsGone) {
    CommandChannel channel = make_command_channel();
    channel.receiver = CommandReceiver();
    EXPECT_FALSE(channel.sender.send(write_frame(MessageCode::Ping, {0x00})));
    std::atomic<bool> flag{false};
    EXPECT_FALSE(channel.sender.request_shutdown(flag));
    EXPECT_TRUE(flag.load());
}
