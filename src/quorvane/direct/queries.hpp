// The historical queries: one table describing every query (its arguments, the request fields they
// fill, the record type of its reply) and one runner that executes any of them.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvane/base/error.hpp"
#include "quorvane/direct/reply_pipeline.hpp"
#include "quorvane/direct/semaphore.hpp"
#include "vxbe/tick.hpp"

namespace quorvane::direct {

class DirectClient;

// What a query's reply table is decoded into.
enum class ResultKind : uint8_t {
    Trade,
    Quote,
    Ohlc,
    Eod,
    Greeks,
    Iv,
    Price,
    MarketValue,
    InterestRate,
    OpenInterest,
    TradeQuote,
    OptionContract,
    CalendarDay,
    Text,
};

enum class ArgKind : uint8_t {
    Text,      // sent as given (into a repeated field: as its one entry)
    Date,      // checked as YYYYMMDD before anything else happens
    Interval,  // normalised to a preset interval text
    TextList,  // a list of texts, one repeated-field entry each
};

// One argument: its name (the Python parameter) and the query field(s) it fills, as paths in the
// query message ("symbol", "contract.expiration").
struct QueryArg {
    std::string_view name;
    ArgKind kind;
    std::string_view field;
    std::string_view also_field = {};
};

// The arguments of `a` followed by those of `b`, for tables whose queries share a run of arguments.
template <size_t N, size_t M>
constexpr std::array<QueryArg, N + M> join(const std::array<QueryArg, N>& a,
                                           const std::array<QueryArg, M>& b) {
    std::array<QueryArg, N + M> out{};
    for (size_t i = 0; i < N; ++i) out[i] = a[i];
    for (size_t i = 0; i < M; ++i) out[N + i] = b[i];
    return out;
}

// The contract every option query selects. Strike and right are optional fields, so they go out
// even when empty; the expiration also fills the query's own expiration field.
inline constexpr std::array kOptionContractArgs = {
    QueryArg{"symbol", ArgKind::Text, "contract.symbol"},
    QueryArg{"expiration", ArgKind::Text, "contract.expiration", "expiration"},
    QueryArg{"strike", ArgKind::Text, "contract.strike"},
    QueryArg{"right", ArgKind::Text, "contract.right"},
};

// A field every request of the query carries with a fixed text.
struct FixedField {
    std::string_view field;
    std::string_view value;
};

struct Query {
    std::string_view name;     // "stock_history_eod": Python method and log name
    std::string_view request;  // "StockHistoryEodRequest"
    std::span<const QueryArg> args;
    std::span<const FixedField> fixed;
    ResultKind result;
    std::string_view text_column = {};  // for ResultKind::Text
    std::string_view doc = {};          // docstring of the Python method
};

// Every query, in the order of the Python client's methods.
std::span<const Query> queries();
const Query* find_query(std::string_view name);

// The families of the table, defined in query_table_stock.cpp, query_table_option_reference.cpp,
// query_table_option_history.cpp (history, greeks, at-time) and query_table_index.cpp (index,
// calendar, interest rate); `queries()` lists them in this order.
std::span<const Query> stock_queries();
std::span<const Query> option_reference_queries();
std::span<const Query> option_history_queries();
std::span<const Query> option_greeks_queries();
std::span<const Query> option_at_time_queries();
std::span<const Query> index_queries();
std::span<const Query> calendar_queries();
std::span<const Query> interest_rate_queries();

using ArgValue = std::variant<std::string, std::vector<std::string>>;

using QueryResult =
    std::variant<std::vector<vxbe::TradeTick>, std::vector<vxbe::QuoteTick>,
                 std::vector<vxbe::OhlcTick>, std::vector<vxbe::EodTick>,
                 std::vector<vxbe::GreeksTick>, std::vector<vxbe::IvTick>,
                 std::vector<vxbe::PriceTick>, std::vector<vxbe::MarketValueTick>,
                 std::vector<vxbe::InterestRateTick>, std::vector<vxbe::OpenInterestTick>,
                 std::vector<vxbe::TradeQuoteTick>, std::vector<vxbe::OptionContract>,
                 std::vector<vxbe::CalendarDay>, std::vector<std::string>>;

// Calls f.template operator()<R>() with the record type R of `kind`; Text has none (FatalError).
template <class F>
decltype(auto) visit_record_type(ResultKind kind, F&& f) {
    switch (kind) {
        case ResultKind::Trade: return f.template operator()<vxbe::TradeTick>();
        case ResultKind::Quote: return f.template operator()<vxbe::QuoteTick>();
        case ResultKind::Ohlc: return f.template operator()<vxbe::OhlcTick>();
        case ResultKind::Eod: return f.template operator()<vxbe::EodTick>();
        case ResultKind::Greeks: return f.template operator()<vxbe::GreeksTick>();
        case ResultKind::Iv: return f.template operator()<vxbe::IvTick>();
        case ResultKind::Price: return f.template operator()<vxbe::PriceTick>();
        case ResultKind::MarketValue: return f.template operator()<vxbe::MarketValueTick>();
        case ResultKind::InterestRate: return f.template operator()<vxbe::InterestRateTick>();
        case ResultKind::OpenInterest: return f.template operator()<vxbe::OpenInterestTick>();
        case ResultKind::TradeQuote: return f.template operator()<vxbe::TradeQuoteTick>();
        case ResultKind::OptionContract: return f.template operator()<vxbe::OptionContract>();
        case ResultKind::CalendarDay: return f.template operator()<vxbe::CalendarDay>();
        case ResultKind::Text: break;
    }
    throw FatalError("result kind without a record type");
}

// The request of query `q` with `args` (one value per query argument, in order).
std::unique_ptr<google::protobuf::Message> build_request(const DirectClient& client, const Query& q,
                                                         std::span<const ArgValue> args);

// One query in flight, its reply decoded while it arrives (reply_pipeline.hpp). It holds its
// permit until it is destroyed, after the call and every decoding task are done.
class QueryStream {
public:
    // Date checks (in argument order), the "gRPC request" debug event, one permit of the
    // request semaphore (waited for here), the request, and the call started. `decoding` must
    // outlive the stream; `decoders` as ReplyPipeline::start takes it.
    static Result<std::unique_ptr<QueryStream>> open(const DirectClient& client, const Query& query,
                                                     std::span<const ArgValue> args,
                                                     ChunkDecoding& decoding, size_t decoders = 0);
    QueryStream(FifoSemaphore::Permit permit, std::unique_ptr<ReplyPipeline> pipeline)
        : permit_(std::move(permit)), pipeline_(std::move(pipeline)) {}

    // The next chunk's product in reply order; nullptr at the end; the reply's error.
    Result<std::unique_ptr<ChunkProduct>> next() { return pipeline_->next(); }

private:
    FifoSemaphore::Permit permit_;  // released last
    std::unique_ptr<ReplyPipeline> pipeline_;
};

// Runs one query: date checks (in argument order), the "gRPC request" debug event, one permit of
// the request semaphore held to the end, the request, the call, collection and decoding.
// `args` holds one value per query argument, in order (a list for TextList, else a text). Memory
// that cannot be had, on this thread or one of the reply's, throws std::bad_alloc (the permit
// given back).
Result<QueryResult> run_query(const DirectClient& client, const Query& query,
                              std::span<const ArgValue> args);

}  // namespace quorvane::direct
