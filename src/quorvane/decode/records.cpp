// One generic decoder driven by a column table per record type. A table lists, in the record's
// field order, each field with its column and reader; the decoder resolves every column once and
// then reads rows by index. The tables are constant expressions, so each record type's row loop
// compiles to straight-line reads without any per-cell dispatch.
#include "quorvane/decode/records.hpp"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "quorvane/decode/table.hpp"

namespace quorvane::decode {
namespace {

using namespace vxbe;

enum class Read : uint8_t { Number, PriceValue, PriceType, Lenient, Double, Wide, Text };

// One record field: the column it is read from and how. `lookup` is the column name looked up
// (and reported when missing); for a price type it is "price_type" (or nothing) while the value
// comes from the record's price column.
template <auto Member, Read How>
struct Field {
    std::string_view column;
    std::string_view lookup;
};

template <auto M> constexpr Field<M, Read::Number> num(std::string_view c) { return {c, c}; }
template <auto M> constexpr Field<M, Read::PriceValue> price(std::string_view c) { return {c, c}; }
template <auto M> constexpr Field<M, Read::Lenient> lenient(std::string_view c) { return {c, c}; }
template <auto M> constexpr Field<M, Read::Double> dbl(std::string_view c) { return {c, c}; }
template <auto M> constexpr Field<M, Read::Wide> wide(std::string_view c) { return {c, c}; }
template <auto M> constexpr Field<M, Read::Text> text(std::string_view c) { return {c, c}; }
// The price type of the price column `c`, after looking up (and reporting) "price_type".
template <auto M> constexpr Field<M, Read::PriceType> price_type(std::string_view c) {
    return {c, "price_type"};
}
// The price type of column `c` without any look-up of its own (end-of-day rows).
template <auto M> constexpr Field<M, Read::PriceType> price_type_silent(std::string_view c) {
    return {c, {}};
}

template <class... F>
struct Schema {
    std::array<std::string_view, 3> required;  // in look-up order; empty entries unused
    bool report_missing;                       // WARN for every column not found
    std::tuple<F...> fields;
};

template <class... F>
constexpr Schema<F...> schema(std::array<std::string_view, 3> required, F... fields) {
    return {required, true, {fields...}};
}

template <class R, auto M, Read H>
inline void read_field(R& rec, const Row& row, const Field<M, H>&, size_t col) {
    if constexpr (H == Read::Number) rec.*M = row_number(row, col);
    else if constexpr (H == Read::PriceValue) rec.*M = row_price_value(row, col);
    else if constexpr (H == Read::PriceType) rec.*M = row_price_type(row, col);
    else if constexpr (H == Read::Lenient) rec.*M = row_lenient_number(row, col);
    else if constexpr (H == Read::Double) rec.*M = row_double(row, col);
    else if constexpr (H == Read::Wide) rec.*M = row_wide_number(row, col);
    else rec.*M = row_text(row, col);
}

template <class R, class... F>
std::vector<R> decode_records(const DataTable& table, const Schema<F...>& s) {
    const auto& headers = table.headers();
    std::array<size_t, 3> required_at{};
    for (size_t k = 0; k < s.required.size() && !s.required[k].empty(); ++k) {
        const auto at = find_header(headers, s.required[k]);
        if (!at) return {};
        required_at[k] = *at;
    }
    auto resolve = [&](std::string_view name) {
        for (size_t k = 0; k < s.required.size(); ++k)
            if (!s.required[k].empty() && s.required[k] == name) return required_at[k];
        const auto at = s.report_missing ? find_header(headers, name) : find_column(headers, name);
        return at.value_or(kNoColumn);
    };

    constexpr size_t n = sizeof...(F);
    std::array<size_t, n> cols{};
    [&]<size_t... I>(std::index_sequence<I...>) {
        auto resolve_field = [&](const auto& f) {
            if (f.lookup != f.column && !f.lookup.empty() && s.report_missing)
                (void)find_header(headers, f.lookup);
            return resolve(f.column);
        };
        ((cols[I] = resolve_field(std::get<I>(s.fields))), ...);
    }(std::make_index_sequence<n>{});

    // Each record is built whole and then stored, so that the result is written once.
    std::vector<R> out;
    out.reserve(table.row_count());
    for (size_t r = 0; r < table.row_count(); ++r) {
        const Row row = table.row(r);
        R rec{};
        [&]<size_t... I>(std::index_sequence<I...>) {
            (read_field(rec, row, std::get<I>(s.fields), cols[I]), ...);
        }(std::make_index_sequence<n>{});
        out.push_back(std::move(rec));
    }
    return out;
}

constexpr auto kTrade = schema(
    {"ms_of_day", "price"},
    num<&TradeTick::ms_of_day>("ms_of_day"), num<&TradeTick::sequence>("sequence"),
    num<&TradeTick::ext_condition1>("ext_condition1"), num<&TradeTick::ext_condition2>("ext_condition2"),
    num<&TradeTick::ext_condition3>("ext_condition3"), num<&TradeTick::ext_condition4>("ext_condition4"),
    num<&TradeTick::condition>("condition"), num<&TradeTick::size>("size"),
    num<&TradeTick::exchange>("exchange"), price<&TradeTick::price>("price"),
    num<&TradeTick::condition_flags>("condition_flags"), num<&TradeTick::price_flags>("price_flags"),
    num<&TradeTick::volume_type>("volume_type"), num<&TradeTick::records_back>("records_back"),
    price_type<&TradeTick::price_type>("price"), num<&TradeTick::date>("date"));

constexpr auto kQuote = schema(
    {"ms_of_day", "bid", "ask"},
    num<&QuoteTick::ms_of_day>("ms_of_day"), num<&QuoteTick::bid_size>("bid_size"),
    num<&QuoteTick::bid_exchange>("bid_exchange"), price<&QuoteTick::bid>("bid"),
    num<&QuoteTick::bid_condition>("bid_condition"), num<&QuoteTick::ask_size>("ask_size"),
    num<&QuoteTick::ask_exchange>("ask_exchange"), price<&QuoteTick::ask>("ask"),
    num<&QuoteTick::ask_condition>("ask_condition"), price_type<&QuoteTick::price_type>("bid"),
    num<&QuoteTick::date>("date"));

constexpr auto kOhlc = schema(
    {"ms_of_day", "open"},
    num<&OhlcTick::ms_of_day>("ms_of_day"), price<&OhlcTick::open>("open"),
    price<&OhlcTick::high>("high"), price<&OhlcTick::low>("low"), price<&OhlcTick::close>("close"),
    num<&OhlcTick::volume>("volume"), num<&OhlcTick::count>("count"),
    price_type<&OhlcTick::price_type>("open"), num<&OhlcTick::date>("date"));

constexpr auto kEod = [] {
    auto s = schema(
        {},
        lenient<&EodTick::ms_of_day>("ms_of_day"), lenient<&EodTick::ms_of_day2>("ms_of_day2"),
        lenient<&EodTick::open>("open"), lenient<&EodTick::high>("high"),
        lenient<&EodTick::low>("low"), lenient<&EodTick::close>("close"),
        lenient<&EodTick::volume>("volume"), lenient<&EodTick::count>("count"),
        lenient<&EodTick::bid_size>("bid_size"), lenient<&EodTick::bid_exchange>("bid_exchange"),
        lenient<&EodTick::bid>("bid"), lenient<&EodTick::bid_condition>("bid_condition"),
        lenient<&EodTick::ask_size>("ask_size"), lenient<&EodTick::ask_exchange>("ask_exchange"),
        lenient<&EodTick::ask>("ask"), lenient<&EodTick::ask_condition>("ask_condition"),
        price_type_silent<&EodTick::price_type>("open"), lenient<&EodTick::date>("date"));
    s.report_missing = false;
    return s;
}();

constexpr auto kPrice = schema(
    {"ms_of_day", "price"},
    num<&PriceTick::ms_of_day>("ms_of_day"), price<&PriceTick::price>("price"),
    price_type<&PriceTick::price_type>("price"), num<&PriceTick::date>("date"));

constexpr auto kIv = schema(
    {"ms_of_day"},
    num<&IvTick::ms_of_day>("ms_of_day"), dbl<&IvTick::implied_volatility>("implied_volatility"),
    dbl<&IvTick::iv_error>("iv_error"), num<&IvTick::date>("date"));

constexpr auto kGreeks = schema(
    {"ms_of_day"},
    num<&GreeksTick::ms_of_day>("ms_of_day"),
    dbl<&GreeksTick::implied_volatility>("implied_volatility"), dbl<&GreeksTick::delta>("delta"),
    dbl<&GreeksTick::gamma>("gamma"), dbl<&GreeksTick::theta>("theta"),
    dbl<&GreeksTick::vega>("vega"), dbl<&GreeksTick::rho>("rho"),
    dbl<&GreeksTick::iv_error>("iv_error"), dbl<&GreeksTick::vanna>("vanna"),
    dbl<&GreeksTick::charm>("charm"), dbl<&GreeksTick::vomma>("vomma"),
    dbl<&GreeksTick::veta>("veta"), dbl<&GreeksTick::speed>("speed"),
    dbl<&GreeksTick::zomma>("zomma"), dbl<&GreeksTick::color>("color"),
    dbl<&GreeksTick::ultima>("ultima"), dbl<&GreeksTick::d1>("d1"), dbl<&GreeksTick::d2>("d2"),
    dbl<&GreeksTick::dual_delta>("dual_delta"), dbl<&GreeksTick::dual_gamma>("dual_gamma"),
    dbl<&GreeksTick::epsilon>("epsilon"), dbl<&GreeksTick::lambda>("lambda"),
    dbl<&GreeksTick::vera>("vera"), num<&GreeksTick::date>("date"));

constexpr auto kMarketValue = schema(
    {"ms_of_day"},
    num<&MarketValueTick::ms_of_day>("ms_of_day"),
    wide<&MarketValueTick::market_cap>("market_cap"),
    wide<&MarketValueTick::shares_outstanding>("shares_outstanding"),
    wide<&MarketValueTick::enterprise_value>("enterprise_value"),
    wide<&MarketValueTick::book_value>("book_value"),
    wide<&MarketValueTick::free_float>("free_float"), num<&MarketValueTick::date>("date"));

constexpr auto kInterestRate = schema(
    {"ms_of_day"},
    num<&InterestRateTick::ms_of_day>("ms_of_day"), dbl<&InterestRateTick::rate>("rate"),
    num<&InterestRateTick::date>("date"));

constexpr auto kOpenInterest = schema(
    {"ms_of_day"},
    num<&OpenInterestTick::ms_of_day>("ms_of_day"),
    num<&OpenInterestTick::open_interest>("open_interest"), num<&OpenInterestTick::date>("date"));

constexpr auto kTradeQuote = schema(
    {"ms_of_day", "price"},
    num<&TradeQuoteTick::ms_of_day>("ms_of_day"), num<&TradeQuoteTick::sequence>("sequence"),
    num<&TradeQuoteTick::ext_condition1>("ext_condition1"),
    num<&TradeQuoteTick::ext_condition2>("ext_condition2"),
    num<&TradeQuoteTick::ext_condition3>("ext_condition3"),
    num<&TradeQuoteTick::ext_condition4>("ext_condition4"),
    num<&TradeQuoteTick::condition>("condition"), num<&TradeQuoteTick::size>("size"),
    num<&TradeQuoteTick::exchange>("exchange"), price<&TradeQuoteTick::price>("price"),
    num<&TradeQuoteTick::condition_flags>("condition_flags"),
    num<&TradeQuoteTick::price_flags>("price_flags"),
    num<&TradeQuoteTick::volume_type>("volume_type"),
    num<&TradeQuoteTick::records_back>("records_back"),
    num<&TradeQuoteTick::quote_ms_of_day>("quote_ms_of_day"),
    num<&TradeQuoteTick::bid_size>("bid_size"), num<&TradeQuoteTick::bid_exchange>("bid_exchange"),
    price<&TradeQuoteTick::bid>("bid"), num<&TradeQuoteTick::bid_condition>("bid_condition"),
    num<&TradeQuoteTick::ask_size>("ask_size"), num<&TradeQuoteTick::ask_exchange>("ask_exchange"),
    price<&TradeQuoteTick::ask>("ask"), num<&TradeQuoteTick::ask_condition>("ask_condition"),
    num<&TradeQuoteTick::quote_price_type>("quote_price_type"),
    price_type<&TradeQuoteTick::price_type>("price"), num<&TradeQuoteTick::date>("date"));

constexpr auto kCalendar = schema(
    {"date"},
    num<&CalendarDay::date>("date"), num<&CalendarDay::is_open>("is_open"),
    num<&CalendarDay::open_time>("open_time"), num<&CalendarDay::close_time>("close_time"),
    num<&CalendarDay::status>("status"));

constexpr auto kContract = schema(
    {"root"},
    text<&OptionContract::root>("root"), num<&OptionContract::expiration>("expiration"),
    num<&OptionContract::strike>("strike"), num<&OptionContract::right>("right"),
    num<&OptionContract::strike_price_type>("strike_price_type"));

}  // namespace

std::vector<TradeTick> parse_trade_ticks(const DataTable& t) { return decode_records<TradeTick>(t, kTrade); }
std::vector<QuoteTick> parse_quote_ticks(const DataTable& t) { return decode_records<QuoteTick>(t, kQuote); }
std::vector<OhlcTick> parse_ohlc_ticks(const DataTable& t) { return decode_records<OhlcTick>(t, kOhlc); }
std::vector<EodTick> parse_eod_ticks(const DataTable& t) { return decode_records<EodTick>(t, kEod); }
std::vector<PriceTick> parse_price_ticks(const DataTable& t) { return decode_records<PriceTick>(t, kPrice); }
std::vector<IvTick> parse_iv_ticks(const DataTable& t) { return decode_records<IvTick>(t, kIv); }
std::vector<GreeksTick> parse_greeks_ticks(const DataTable& t) {
    return decode_records<GreeksTick>(t, kGreeks);
}
std::vector<MarketValueTick> parse_market_value_ticks(const DataTable& t) {
    return decode_records<MarketValueTick>(t, kMarketValue);
}
std::vector<InterestRateTick> parse_interest_rate_ticks(const DataTable& t) {
    return decode_records<InterestRateTick>(t, kInterestRate);
}
std::vector<OpenInterestTick> parse_open_interest_ticks(const DataTable& t) {
    return decode_records<OpenInterestTick>(t, kOpenInterest);
}
std::vector<TradeQuoteTick> parse_trade_quote_ticks(const DataTable& t) {
    return decode_records<TradeQuoteTick>(t, kTradeQuote);
}
std::vector<CalendarDay> parse_calendar_days(const DataTable& t) {
    return decode_records<CalendarDay>(t, kCalendar);
}
std::vector<OptionContract> parse_option_contracts(const DataTable& t) {
    return decode_records<OptionContract>(t, kContract);
}

}  // namespace quorvane::decode
