// The option list and snapshot queries of the query table.
#include "quorvane/direct/queries.hpp"

#include <array>

namespace quorvane::direct {
namespace {

// A reference to the shared contract arguments, not a copy; every snapshot query takes these
// alone, with no extras.
constexpr const auto& kContract = kOptionContractArgs;
// The date listing puts request_type first, ahead of the contract arguments.
constexpr auto kListDates =
    join(std::array{QueryArg{"request_type", ArgKind::Text, "request_type"}}, kContract);
// Symbols below go out as the one entry of a repeated field.
constexpr std::array kSymbol = {
    QueryArg{"symbol", ArgKind::Text, "symbol"},
};
// Expiration is of kind Text here, not Date, unlike the date arguments elsewhere.
constexpr std::array kSymbolExpiration = {
    QueryArg{"symbol", ArgKind::Text, "symbol"},
    QueryArg{"expiration", ArgKind::Text, "expiration"},
};
// Contract listing does not use the contract arguments: it takes request_type, a symbol and a
// Date-kind date, in that order.
constexpr std::array kListContracts = {
    QueryArg{"request_type", ArgKind::Text, "request_type"},
    QueryArg{"symbol", ArgKind::Text, "symbol"},
    QueryArg{"date", ArgKind::Date, "date"},
};

// Text results carry a sixth entry naming a column (symbol, date, expiration or strike), and the
// other result kinds leave it out. Listing symbols takes no arguments, and no query in this table
// has fixed fields.
constexpr std::array kOptionReferenceQueries = {
    Query{"option_list_symbols", "OptionListSymbolsRequest", {}, {}, ResultKind::Text, "symbol"},
    Query{"option_list_dates", "OptionListDatesRequest", kListDates, {}, ResultKind::Text, "date"},
    Query{"option_list_expirations",
          "OptionListExpirationsRequest",
          kSymbol,
          {},
          ResultKind::Text,
          "expiration"},
    Query{"option_list_strikes",
          "OptionListStrikesRequest",
          kSymbolExpiration,
          {},
          ResultKind::Text,
          "strike"},
    Query{"option_list_contracts",
          "OptionListContractsRequest",
          kListContracts,
          {},
          ResultKind::OptionContract},
    Query{"option_snapshot_ohlc", "OptionSnapshotOhlcRequest", kContract, {}, ResultKind::Ohlc},
    Query{"option_snapshot_trade", "OptionSnapshotTradeRequest", kContract, {}, ResultKind::Trade},
    Query{"option_snapshot_quote", "OptionSnapshotQuoteRequest", kContract, {}, ResultKind::Quote},
    Query{"option_snapshot_open_interest",
          "OptionSnapshotOpenInterestRequest",
          kContract,
          {},
          ResultKind::OpenInterest},
    Query{"option_snapshot_market_value",
          "OptionSnapshotMarketValueRequest",
          kContract,
          {},
          ResultKind::MarketValue},
    Query{"option_snapshot_greeks_implied_volatility",
          "OptionSnapshotGreeksImpliedVolatilityRequest",
          kContract,
          {},
          ResultKind::Iv},
    Query{"option_snapshot_greeks_all",
          "OptionSnapshotGreeksAllRequest",
          kContract,
          {},
          ResultKind::Greeks},
    Query{"option_snapshot_greeks_first_order",
          "OptionSnapshotGreeksFirstOrderRequest",
          kContract,
          {},
          ResultKind::Greeks},
    Query{"option_snapshot_greeks_second_order",
          "OptionSnapshotGreeksSecondOrderRequest",
          kContract,
          {},
          ResultKind::Greeks},
    Query{"option_snapshot_greeks_third_order",
          "OptionSnapshotGreeksThirdOrderRequest",
          kContract,
          {},
          ResultKind::Greeks},
};

}  // namespace

// Returns a span over the table above; it is valid for the program's whole lifetime.
std::span<const Query> option_reference_queries() { return kOptionReferenceQueries; }

}  // namespace quorvane::direct
