#include "quorvane/wqtr/io.hpp"

#include <fmt/format.h>

#include "quorvane/base/fault.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/wqtr/framing.hpp"
#include "quorvane/wqtr/protocol.hpp"
#include "quorvane/wqtr/threads.hpp"

namespace quorvane::wqtr {
namespace {

constexpr auto kLog = log::Target::Wqtr;

// Built in place: moving a finished control event into the event makes GCC see the move of an
// alternative that is not held and warn (-Wmaybe-uninitialized). The event's variant makes its
// WqtrControl from the maker's conversion, whose result initialises it directly (no
// parenthesised aggregate initialisation, which not every compiler has).
template <class Alternative>
struct ControlMaker {
    Alternative alt;
    operator WqtrControl() && { return WqtrControl{std::move(alt)}; }
};

template <class Alternative>
WqtrEvent control(Alternative alt) {
    return WqtrEvent{decltype(WqtrEvent::value)(std::in_place_type<WqtrControl>,
                                                ControlMaker<Alternative>{std::move(alt)})};
}

class IoThread {
public:
    explicit IoThread(IoLoopInputs in)
        : in_(std::move(in)), session_(*in_.session), reader_(*in_.stream) {}

    // Contains every exception: whatever fails (memory, most likely) leaves the connection in an
    // unknown state, so the stream ends as lost, as on a read error, unless it is ending already.
    void run() {
        try {
            in_.events.publish(control(WqtrControl::LoginSuccess{std::move(in_.permissions)}));
            while (pass()) {
            }
            log::debug(kLog, "wqtr-io thread exiting");
        } catch (...) {
            log_current_exception("WQTR I/O thread failed, ending the stream");
            if (!lost_ && !session_.shutdown.load()) lose_stream(vxbe::RemoveReason::Unspecified);
        }
        end();
    }

private:
    // One read and one drain; false when the loop is over.
    bool pass() {
        if (session_.shutdown.load()) {
            finish_commands();
            return false;
        }
        if (session_.failed.load()) return lose_stream(vxbe::RemoveReason::Unspecified);
        Result<std::optional<FrameHeader>> frame = framing::read_frame_into(reader_, frame_buffer_);
        if (!frame) {
            if (!is_read_timeout(frame.error())) {
                log::error(kLog, "WQTR read error", log::kv("error", frame.error().to_string()));
                return lose_stream(vxbe::RemoveReason::Unspecified);
            }
            if (++timeouts_ >= kMaxReadTimeouts) {
                const int silent_ms =
                    kMaxReadTimeouts * static_cast<int>(kStreamReadTimeout.count());
                log::warn(kLog, fmt::format("WQTR read timed out (no data for {}ms)", silent_ms),
                          log::kv("timeout_ms", silent_ms));
                return lose_stream(vxbe::RemoveReason::TimedOut);
            }
        } else if (!frame.value()) {
            log::warn(kLog, "WQTR connection closed by server");
            return lose_stream(vxbe::RemoveReason::Unspecified);
        } else {
            fault::fail_alloc_at(kIoThreadName);
            DecodedFrame decoded = decode_frame(frame.value()->code, frame_buffer_.payload(),
                                                session_, deltas_, in_.derive_bars);
            if (decoded.primary) in_.events.publish(std::move(*decoded.primary));
            if (decoded.derived) in_.events.publish(std::move(*decoded.derived));
            timeouts_ = 0;
        }
        return drain_commands();
    }

    bool lose_stream(vxbe::RemoveReason reason) {
        // Logged out before the event goes out (its publish may wait for a slot): whoever reacts
        // to it gets "not authenticated", never an id for a request that is never written.
        session_.authenticated.store(false);
        lost_ = true;
        in_.events.publish(control(WqtrControl::Disconnected{reason}));
        return false;
    }

    // False when a write stalled and the stream is lost.
    bool drain_commands() {
        for (;;) {
            CommandReceiver::Received got = in_.commands.try_receive();
            if (std::holds_alternative<CommandReceiver::Empty>(got)) return true;
            if (std::holds_alternative<CommandReceiver::Disconnected>(got)) {
                log::debug(kLog, "command channel disconnected, I/O thread exiting");
                session_.shutdown.store(true);
                return true;
            }
            IoCommand& command = std::get<IoCommand>(got);
            if (std::holds_alternative<IoCommand::Shutdown>(command.value)) {
                write_stop();
                return true;
            }
            if (!write(std::get<IoCommand::WriteFrame>(command.value))) return false;
        }
    }

    // The loop stops on the shutdown flag. Whoever set it with the intent to stop queued the
    // Shutdown command under the channel's lock first, so it is here even when the flag was
    // seen before the command was drained; frames still queued are moot by now.
    void finish_commands() {
        for (;;) {
            CommandReceiver::Received got = in_.commands.try_receive();
            auto* command = std::get_if<IoCommand>(&got);
            if (command == nullptr) return;
            if (std::holds_alternative<IoCommand::Shutdown>(command->value)) {
                write_stop();
                return;
            }
        }
    }

    // False when the write stalled: the peer stopped reading for the whole send time-out and a
    // record may have gone out in part, so nothing more can be written on this connection. The
    // stream then ends as lost rather than taking requests it can never send.
    bool write(const IoCommand::WriteFrame& frame) {
        Result<void> written = framing::write_frame(*in_.stream, frame.code, frame.payload);
        if (written && frame.code == MessageCode::Ping) written = in_.stream->flush();
        if (written) return true;
        log::warn(kLog, "failed to write frame", log::kv("error", written.error().to_string()));
        // A write time-out carries the same error numbers as a read time-out.
        if (!is_read_timeout(written.error())) return true;
        log::warn(kLog, "WQTR write stalled, ending the stream");
        return lose_stream(vxbe::RemoveReason::TimedOut);
    }

    void write_stop() {
        // A failure here changes nothing: the stream ends either way.
        if (framing::write_frame(*in_.stream, MessageCode::Stop, protocol::build_stop_payload()))
            (void)in_.stream->flush();
        log::debug(kLog, "sent STOP, I/O thread exiting");
        session_.shutdown.store(true);
    }

    void end() noexcept {
        in_.stream.reset();
        in_.events.stop();
        in_.commands = CommandReceiver();
    }

    IoLoopInputs in_;
    SessionState& session_;
    BufferedReader reader_;
    FrameBuffer frame_buffer_;
    DeltaState deltas_;
    int timeouts_ = 0;
    bool lost_ = false;  // the Disconnected event is out
};

}  // namespace

void StopSignal::notify() {
    {
        std::lock_guard lock(mutex_);
        notified_ = true;
    }
    cv_.notify_all();
}

bool StopSignal::sleep_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, duration, [this] { return notified_; });
}

void io_loop(IoLoopInputs inputs) {
    IoThread thread(std::move(inputs));
    thread.run();
}

void ping_loop(CommandSender sender, std::shared_ptr<SessionState> session,
               std::shared_ptr<StopSignal> stop, PingSchedule schedule) {
    try {
        const std::vector<uint8_t> payload = protocol::build_ping_payload();
        stop->sleep_for(schedule.first);
        while (!session->shutdown.load()) {
            if (session->authenticated.load()) {
                fault::fail_alloc_at(kPingThreadName);
                if (!sender.send(IoCommand{IoCommand::WriteFrame{MessageCode::Ping, payload}}))
                    break;
            }
            stop->sleep_for(schedule.every);
        }
        log::debug(kLog, "wqtr-ping thread exiting");
    } catch (...) {
        // A session without pings is dropped by the server before long: the I/O thread ends
        // the stream as lost at once instead.
        log_current_exception("WQTR ping thread failed, ending the stream");
        session->failed.store(true);
    }
}

}  // namespace quorvane::wqtr
