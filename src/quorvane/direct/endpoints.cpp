/*
 * Holds the service's 60 method paths in one compile-time table and answers lookups by method name
 * or by request type name. The table is checked at compile time: every entry starts with the
 * service prefix, has a method beginning with "Get" and a non-empty name, and the paths are sorted
 * and unique. Those checks let both lookups share one binary search by name. find_endpoint strips
 * the leading "Get" and find_endpoint_for_request strips the trailing "Request" before that
 * search.
 */
#include "quorvane/direct/endpoints.hpp"

#include <algorithm>
#include <array>

namespace quorvane::direct {
namespace {

// The array size must match the entries. Fewer initialisers leave trailing entries with empty
// paths, which well_formed rejects. A new path must also go in its sorted place, or the sort check
// fails.
constexpr std::array<Endpoint, 60> kEndpoints = {{
    {"/BetaEndpoints.BetaZorvikTerminal/GetCalendarOnDate"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetCalendarOpenToday"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetCalendarYear"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetIndexAtTimePrice"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetIndexHistoryEod"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetIndexHistoryOhlc"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetIndexHistoryPrice"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetIndexListDates"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetIndexListSymbols"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetIndexSnapshotMarketValue"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetIndexSnapshotOhlc"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetIndexSnapshotPrice"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetInterestRateHistoryEod"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionAtTimeQuote"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionAtTimeTrade"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryEod"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryGreeksAll"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryGreeksEod"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryGreeksFirstOrder"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryGreeksImpliedVolatility"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryGreeksSecondOrder"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryGreeksThirdOrder"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryOhlc"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryOpenInterest"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryQuote"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryTrade"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryTradeGreeksAll"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryTradeGreeksFirstOrder"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryTradeGreeksImpliedVolatility"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryTradeGreeksSecondOrder"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryTradeGreeksThirdOrder"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionHistoryTradeQuote"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionListContracts"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionListDates"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionListExpirations"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionListStrikes"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionListSymbols"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionSnapshotGreeksAll"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionSnapshotGreeksFirstOrder"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionSnapshotGreeksImpliedVolatility"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionSnapshotGreeksSecondOrder"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionSnapshotGreeksThirdOrder"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionSnapshotMarketValue"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionSnapshotOhlc"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionSnapshotOpenInterest"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionSnapshotQuote"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetOptionSnapshotTrade"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockAtTimeQuote"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockAtTimeTrade"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockHistoryEod"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockHistoryOhlc"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockHistoryQuote"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockHistoryTrade"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockHistoryTradeQuote"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockListDates"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockListSymbols"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockSnapshotMarketValue"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockSnapshotOhlc"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockSnapshotQuote"},
    {"/BetaEndpoints.BetaZorvikTerminal/GetStockSnapshotTrade"},
}};

// Checked for each entry at compile time. A path that is only the prefix plus "Get" fails here
// because its name is empty.
constexpr bool well_formed(const Endpoint& e) {
    return e.path.starts_with(kServicePathPrefix) && e.method().starts_with("Get") &&
           e.name().size() > 0;
}
static_assert(std::ranges::all_of(kEndpoints, well_formed));
// Sorted by path, hence by name too (all share the prefix): lookups search by halves.
static_assert(std::ranges::is_sorted(kEndpoints, {}, &Endpoint::path));
// No two neighbours are equal, and the table is sorted, so every path is unique and a lookup has
// at most one match.
static_assert(std::ranges::adjacent_find(kEndpoints, {}, &Endpoint::path) == kEndpoints.end());

// Binary search on name() works because all paths share the prefix and the "Get", so ordering by
// name equals ordering by path. lower_bound gives the first name not less than `name`, so equality
// is still checked. Example: "StockHistory" lands on "StockHistoryEod", which differs, so the
// result is nullptr.
const Endpoint* find_by_name(std::string_view name) {
    const auto it = std::ranges::lower_bound(kEndpoints, name, {}, &Endpoint::name);
    return it != kEndpoints.end() && it->name() == name ? &*it : nullptr;
}

}  // namespace

// The span views the constexpr table, which lives for the whole program.
std::span<const Endpoint> endpoints() { return kEndpoints; }

// A method without the "Get" prefix returns nullptr. "GetStockHistoryEod" searches for
// "StockHistoryEod".
const Endpoint* find_endpoint(std::string_view method) {
    if (!method.starts_with("Get")) return nullptr;
    return find_by_name(method.substr(3));
}

// "StockHistoryEodRequest" searches for "StockHistoryEod". A name lacking the suffix returns
// nullptr. The bare "Request" searches for an empty name, which matches no entry.
const Endpoint* find_endpoint_for_request(std::string_view request_type) {
    constexpr std::string_view kSuffix = "Request";
    if (!request_type.ends_with(kSuffix)) return nullptr;
    return find_by_name(request_type.substr(0, request_type.size() - kSuffix.size()));
}

}  // namespace quorvane::direct
