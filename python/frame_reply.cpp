// DataFrames of historical replies.
#include "frames.hpp"

#include <vector>

#include "query_stream.hpp"

namespace quorvane::python {

// Drains the reply chunk by chunk into one vector, then builds the frame from the whole vector; a
// failure while opening, reading or finishing returns nullptr at once and discards the records
// read so far.
template <class R>
PyObject* frame_from_reply(const direct::DirectClient& client, const direct::Query& q,
                           std::span<const direct::ArgValue> args) {
    Reply<direct::RecordDecoding<R>> reply;
    if (!reply.open(client, q, args)) return nullptr;
    std::vector<R> records;
    for (;;) {
        bool failed = false;
        direct::ChunkProduct* chunk = reply.next(failed);
        // `failed` is tested before the chunk, so an error is never taken for the end of the
        // reply, which is a null chunk.
        if (failed) return nullptr;
        if (!chunk) break;
        auto& part = static_cast<direct::RecordChunk<R>&>(*chunk).records;
        records.insert(records.end(), part.begin(), part.end());
    }
    if (!reply.finish()) return nullptr;
    return ticks_to_dataframe(std::span<const R>(records));
}

// Explicitly instantiating this struct defines `table`, whose initializer takes the address of
// frame_from_reply for every listed type, so those specializations exist for callers that see only
// the declaration in frames.hpp.
template <class... Rs>
struct FrameInstantiations {
    static inline const auto table = std::make_tuple(&frame_from_reply<Rs>...);
};
template struct FrameInstantiations<vxbe::TradeTick, vxbe::QuoteTick, vxbe::OhlcTick, vxbe::EodTick,
                                    vxbe::GreeksTick, vxbe::IvTick, vxbe::PriceTick,
                                    vxbe::MarketValueTick, vxbe::InterestRateTick,
                                    vxbe::OpenInterestTick, vxbe::TradeQuoteTick,
                                    vxbe::OptionContract, vxbe::CalendarDay>;

}  // namespace quorvane::python
