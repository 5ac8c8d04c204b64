// A streaming connection from the server's side: the login replies read frame by frame straight
// from the stream, then the frames of the session through the I/O thread's buffered reader into
// events (tick codec, derived bars, contract map). The first input byte shapes the stream: how
// many bytes one read hands out, how often a read times out, whether trades derive bars.
#include "common.hpp"
#include "quorvane/wqtr/codec.hpp"
#include "quorvane/wqtr/frame_decode.hpp"
#include "quorvane/wqtr/framing.hpp"
#include "quorvane/wqtr/login.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    using namespace quorvane::wqtr;
    if (size < 1) return 0;
    const uint8_t shape = data[0];
    const size_t max_read = (shape & 0x07) == 0 ? SIZE_MAX : size_t{1} << ((shape & 0x07) - 1);
    const unsigned timeout_every = (shape >> 3) & 0x07;  // 0: never; 1 is no stream at all
    const bool derive_bars = (shape & 0x40) != 0;
    fuzz::InputStream stream({data + 1, size - 1}, max_read);

    Result<LoginOutcome> login = login::wait_for_login(stream);
    if (!login || !std::holds_alternative<LoginAccepted>(*login)) return 0;

    stream.set_timeout_every(timeout_every < 2 ? 0 : timeout_every);
    BufferedReader reader(stream);
    FrameBuffer buffer;
    SessionState session;
    DeltaState deltas;
    for (;;) {
        Result<std::optional<FrameHeader>> frame = framing::read_frame_into(reader, buffer);
        if (!frame) {
            if (is_read_timeout(frame.error())) continue;
            break;
        }
        if (!*frame) break;
        fuzz::require(buffer.payload().size() == (*frame)->length);
        (void)decode_frame((*frame)->code, buffer.payload(), session, deltas, derive_bars);
    }
    return 0;
}
