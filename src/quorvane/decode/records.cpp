// One generic decoder driven by a column table per record type. A table lists, in the record's
// field order, each field with its column and reader; the decoder resolves every column once and
// then reads rows by index. The tables are constant expressions, so each record type's row loop
// compiles to straight-line reads without any per-cell dispatch.
#include "quorvane/decode/records.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quorvane/base/fault.hpp"
#include "quorvane/decode/table.hpp"

namespace quorvane::decode {
namespace {

using namespace vxbe;

// Each value picks one branch of read_field at compile time, so a field's kind costs nothing per
// cell.
enum class Read : uint8_t { Number, PriceValue, PriceType, Lenient, Scaled, Wide, Text };

// One record field: the column it is read from and how. `lookup` is the column name looked up
// (and reported when missing); for a price type it is "price_type" (or nothing) while the value
// comes from the record's price column.
template <auto Member, Read How>
struct Field {
    // The column whose position read_field is given. For a price type, this is the price column
    // whose cell carries the type.
    std::string_view column;
    // The name looked up only so that its absence is reported. It equals `column` for every maker
    // except price_type ("price_type") and price_type_silent (empty), and only then does resolve
    // make the extra look-up.
    std::string_view lookup;
};

// Here and in the makers below, `lookup` equals `column`, so resolve looks the column up once and
// reports only that name.
template <auto M>
constexpr Field<M, Read::Number> num(std::string_view c) {
    return {c, c};
}
template <auto M>
constexpr Field<M, Read::PriceValue> price(std::string_view c) {
    return {c, c};
}
template <auto M>
constexpr Field<M, Read::Lenient> lenient(std::string_view c) {
    return {c, c};
}
// A greek, an implied volatility or a rate: a double, scaled by the price rule when sent as a
// price.
template <auto M>
constexpr Field<M, Read::Scaled> scaled(std::string_view c) {
    return {c, c};
}
template <auto M>
constexpr Field<M, Read::Wide> wide(std::string_view c) {
    return {c, c};
}
template <auto M>
constexpr Field<M, Read::Text> text(std::string_view c) {
    return {c, c};
}
// The price type of the price column `c`, after looking up (and reporting) "price_type".
template <auto M>
constexpr Field<M, Read::PriceType> price_type(std::string_view c) {
    // The position found for "price_type" is thrown away; the value is still read from column `c`.
    // So a reply without "price_type" gets a WARN but still decodes its types.
    return {c, "price_type"};
}
// The price type of column `c` without any look-up of its own (end-of-day rows).
template <auto M>
constexpr Field<M, Read::PriceType> price_type_silent(std::string_view c) {
    // The empty `lookup` makes resolve skip the extra look-up, so no "price_type" WARN comes from
    // this field.
    return {c, {}};
}

template <class... F>
struct Schema {
    // resolve stops at the first empty entry, so entries after an empty one are never read. A
    // missing required column ends resolve before any field is resolved.
    std::array<std::string_view, 3> required;  // in look-up order; empty entries unused
    bool report_missing;                       // WARN for every column not found
    std::tuple<F...> fields;
};

// `report_missing` always starts true; kEod clears it on the value this returns.
template <class... F>
constexpr Schema<F...> schema(std::array<std::string_view, 3> required, F... fields) {
    return {required, true, {fields...}};
}

// Assigns through the member pointer M with the reader H names. `col` may be kNoColumn when the
// column was not found.
template <class R, auto M, Read H>
inline void read_field(R& rec, const Row& row, const Field<M, H>&, size_t col) {
    if constexpr (H == Read::Number) rec.*M = row_number(row, col);
    else if constexpr (H == Read::PriceValue) rec.*M = row_price_value(row, col);
    else if constexpr (H == Read::PriceType) rec.*M = row_price_type(row, col);
    else if constexpr (H == Read::Lenient) rec.*M = row_lenient_number(row, col);
    else if constexpr (H == Read::Scaled) rec.*M = row_scaled(row, col);
    else if constexpr (H == Read::Wide) rec.*M = row_wide_number(row, col);
    else rec.*M = row_text(row, col);
}

// Where a column is: find_header's look-up, with the WARN for a missing column either logged
// now or noted in `missing` for later.
std::optional<size_t> look_up(const std::vector<std::string>& headers, std::string_view name,
                              std::vector<std::string_view>* missing) {
    // With no list to fill, find_header's own WARN for a missing column is logged at once.
    if (!missing) return find_header(headers, name);
    // find_column finds without logging; the name is kept so the caller can report it later, once,
    // via report_missing_columns.
    auto at = find_column(headers, name);
    if (!at) missing->push_back(name);
    return at;
}

// Looks up every column of `s` (and reports the missing ones) once per reply.
template <class... F>
RecordColumns resolve(const std::vector<std::string>& headers, const Schema<F...>& s,
                      std::vector<std::string_view>* missing) {
    // The largest schema, kTradeQuote with 26 fields, fixes the least size of RecordColumns::at; a
    // larger schema fails to compile here.
    static_assert(sizeof...(F) <= RecordColumns{}.at.size());
    // Returned early from the loop below, `out` keeps RecordColumns' default `usable`, since only
    // the last step sets it.
    RecordColumns out;
    // Positions of the required columns, kept so that a field reading one of them is not looked
    // up, or reported, a second time.
    std::array<size_t, 3> required_at{};
    // The loop stops at the first empty entry. kEod's `{}` makes it run zero times, so end-of-day
    // rows require no column.
    for (size_t k = 0; k < s.required.size() && !s.required[k].empty(); ++k) {
        const auto at = look_up(headers, s.required[k], missing);
        // The first missing required column ends resolve. Required columns after it are not looked
        // up and so not reported.
        if (!at) return out;
        required_at[k] = *at;
    }
    // Example: in kTrade, "price" is required and is the column of both the price and the
    // price_type fields. All three reuse required_at[1], so "price" is searched for once.
    auto resolve_name = [&](std::string_view name) {
        for (size_t k = 0; k < s.required.size(); ++k)
            if (!s.required[k].empty() && s.required[k] == name) return required_at[k];
        // With reporting off (kEod), find_column is used, so absent columns go unlogged and
        // unlisted.
        const auto at =
            s.report_missing ? look_up(headers, name, missing) : find_column(headers, name);
        // An optional column that is absent gets kNoColumn rather than failing the reply.
        return at.value_or(kNoColumn);
    };
    // The call stays on the lambda's closing line.
    // clang-format off
    [&]<size_t... I>(std::index_sequence<I...>) {
        auto resolve_field = [&](const auto& f) {
            // True only for price_type fields. The look-up's result is discarded, and with
            // reporting off even that look-up is skipped.
            if (f.lookup != f.column && !f.lookup.empty() && s.report_missing)
                (void)look_up(headers, f.lookup, missing);
            return resolve_name(f.column);
        };
        ((out.at[I] = resolve_field(std::get<I>(s.fields))), ...);
    }(std::make_index_sequence<sizeof...(F)>{});
    // clang-format on
    out.usable = true;
    // Reached only when every required column was found.
    return out;
}

// Rows [first, first + count) of `table` as records into `out`, each record built whole and then
// stored, so that the result is written once.
template <class R, class... F>
void read_rows(const DataTable& table, const RecordColumns& cols, const Schema<F...>& s,
               size_t first, size_t count, R* out) {
    // The caller keeps [first, first + count) inside the table and `out` long enough for `count`
    // records.
    for (size_t r = first; r < first + count; ++r) {
        // Fetched once per record and shared by every field read from it.
        const Row row = table.row(r);
        // Value-initialised, so a member no field of the schema names stays zero.
        R rec{};
        // The call stays on the lambda's closing line.
        // clang-format off
        [&]<size_t... I>(std::index_sequence<I...>) {
            (read_field(rec, row, std::get<I>(s.fields), cols.at[I]), ...);
        }(std::make_index_sequence<sizeof...(F)>{});
        // clang-format on
        *out++ = std::move(rec);
    }
}

// Price types of trades come from the "price" column's cells.
constexpr auto kTrade = schema(
    {"ms_of_day", "price"}, num<&TradeTick::ms_of_day>("ms_of_day"),
    num<&TradeTick::sequence>("sequence"), num<&TradeTick::ext_condition1>("ext_condition1"),
    num<&TradeTick::ext_condition2>("ext_condition2"),
    num<&TradeTick::ext_condition3>("ext_condition3"),
    num<&TradeTick::ext_condition4>("ext_condition4"), num<&TradeTick::condition>("condition"),
    num<&TradeTick::size>("size"), num<&TradeTick::exchange>("exchange"),
    price<&TradeTick::price>("price"), num<&TradeTick::condition_flags>("condition_flags"),
    num<&TradeTick::price_flags>("price_flags"), num<&TradeTick::volume_type>("volume_type"),
    num<&TradeTick::records_back>("records_back"), price_type<&TradeTick::price_type>("price"),
    num<&TradeTick::date>("date"));

// One price type per quote, taken from the "bid" column; the ask's cells are not asked for theirs.
constexpr auto kQuote =
    schema({"ms_of_day", "bid", "ask"}, num<&QuoteTick::ms_of_day>("ms_of_day"),
           num<&QuoteTick::bid_size>("bid_size"), num<&QuoteTick::bid_exchange>("bid_exchange"),
           price<&QuoteTick::bid>("bid"), num<&QuoteTick::bid_condition>("bid_condition"),
           num<&QuoteTick::ask_size>("ask_size"), num<&QuoteTick::ask_exchange>("ask_exchange"),
           price<&QuoteTick::ask>("ask"), num<&QuoteTick::ask_condition>("ask_condition"),
           price_type<&QuoteTick::price_type>("bid"), num<&QuoteTick::date>("date"));

// Price type from the "open" column; high, low and close are assumed to share it.
constexpr auto kOhlc = schema(
    {"ms_of_day", "open"}, num<&OhlcTick::ms_of_day>("ms_of_day"), price<&OhlcTick::open>("open"),
    price<&OhlcTick::high>("high"), price<&OhlcTick::low>("low"), price<&OhlcTick::close>("close"),
    num<&OhlcTick::volume>("volume"), num<&OhlcTick::count>("count"),
    price_type<&OhlcTick::price_type>("open"), num<&OhlcTick::date>("date"));

// No required columns, only lenient readers, and no reporting: a partial end-of-day table still
// decodes, with absent columns left to kNoColumn.
constexpr auto kEod = [] {
    auto s = schema(
        {}, lenient<&EodTick::ms_of_day>("ms_of_day"), lenient<&EodTick::ms_of_day2>("ms_of_day2"),
        lenient<&EodTick::open>("open"), lenient<&EodTick::high>("high"),
        lenient<&EodTick::low>("low"), lenient<&EodTick::close>("close"),
        lenient<&EodTick::volume>("volume"), lenient<&EodTick::count>("count"),
        lenient<&EodTick::bid_size>("bid_size"), lenient<&EodTick::bid_exchange>("bid_exchange"),
        lenient<&EodTick::bid>("bid"), lenient<&EodTick::bid_condition>("bid_condition"),
        lenient<&EodTick::ask_size>("ask_size"), lenient<&EodTick::ask_exchange>("ask_exchange"),
        lenient<&EodTick::ask>("ask"), lenient<&EodTick::ask_condition>("ask_condition"),
        price_type_silent<&EodTick::price_type>("open"), lenient<&EodTick::date>("date"));
    // Set after schema(), which always sets it true.
    s.report_missing = false;
    return s;
}();

// Price type from the same "price" column as the value, itself required.
constexpr auto kPrice =
    schema({"ms_of_day", "price"}, num<&PriceTick::ms_of_day>("ms_of_day"),
           price<&PriceTick::price>("price"), price_type<&PriceTick::price_type>("price"),
           num<&PriceTick::date>("date"));

// Only "ms_of_day" is required; the volatility and its error go through the scaled reader.
constexpr auto kIv = schema({"ms_of_day"}, num<&IvTick::ms_of_day>("ms_of_day"),
                            scaled<&IvTick::implied_volatility>("implied_volatility"),
                            scaled<&IvTick::iv_error>("iv_error"), num<&IvTick::date>("date"));

// 24 fields, every one between the time and the date read by the scaled reader.
constexpr auto kGreeks = schema(
    {"ms_of_day"}, num<&GreeksTick::ms_of_day>("ms_of_day"),
    scaled<&GreeksTick::implied_volatility>("implied_volatility"),
    scaled<&GreeksTick::delta>("delta"), scaled<&GreeksTick::gamma>("gamma"),
    scaled<&GreeksTick::theta>("theta"), scaled<&GreeksTick::vega>("vega"),
    scaled<&GreeksTick::rho>("rho"), scaled<&GreeksTick::iv_error>("iv_error"),
    scaled<&GreeksTick::vanna>("vanna"), scaled<&GreeksTick::charm>("charm"),
    scaled<&GreeksTick::vomma>("vomma"), scaled<&GreeksTick::veta>("veta"),
    scaled<&GreeksTick::speed>("speed"), scaled<&GreeksTick::zomma>("zomma"),
    scaled<&GreeksTick::color>("color"), scaled<&GreeksTick::ultima>("ultima"),
    scaled<&GreeksTick::d1>("d1"), scaled<&GreeksTick::d2>("d2"),
    scaled<&GreeksTick::dual_delta>("dual_delta"), scaled<&GreeksTick::dual_gamma>("dual_gamma"),
    scaled<&GreeksTick::epsilon>("epsilon"), scaled<&GreeksTick::lambda>("lambda"),
    scaled<&GreeksTick::vera>("vera"), num<&GreeksTick::date>("date"));

// The five valuation figures use the wide reader; the time and date use the plain number reader.
constexpr auto kMarketValue =
    schema({"ms_of_day"}, num<&MarketValueTick::ms_of_day>("ms_of_day"),
           wide<&MarketValueTick::market_cap>("market_cap"),
           wide<&MarketValueTick::shares_outstanding>("shares_outstanding"),
           wide<&MarketValueTick::enterprise_value>("enterprise_value"),
           wide<&MarketValueTick::book_value>("book_value"),
           wide<&MarketValueTick::free_float>("free_float"), num<&MarketValueTick::date>("date"));

constexpr auto kInterestRate =
    schema({"ms_of_day"}, num<&InterestRateTick::ms_of_day>("ms_of_day"),
           scaled<&InterestRateTick::rate>("rate"), num<&InterestRateTick::date>("date"));

constexpr auto kOpenInterest = schema({"ms_of_day"}, num<&OpenInterestTick::ms_of_day>("ms_of_day"),
                                      num<&OpenInterestTick::open_interest>("open_interest"),
                                      num<&OpenInterestTick::date>("date"));

// 26 fields, the largest schema. The quote's price type is read as a plain number from its own
// column, while the trade's comes from the "price" cells.
constexpr auto kTradeQuote = schema(
    {"ms_of_day", "price"}, num<&TradeQuoteTick::ms_of_day>("ms_of_day"),
    num<&TradeQuoteTick::sequence>("sequence"),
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

// Calendar rows are keyed by "date", not by "ms_of_day".
constexpr auto kCalendar =
    schema({"date"}, num<&CalendarDay::date>("date"), num<&CalendarDay::is_open>("is_open"),
           num<&CalendarDay::open_time>("open_time"), num<&CalendarDay::close_time>("close_time"),
           num<&CalendarDay::status>("status"));

// Only "root" is required; it is the one field read as text in any schema here.
constexpr auto kContract = schema(
    {"root"}, text<&OptionContract::root>("root"), num<&OptionContract::expiration>("expiration"),
    num<&OptionContract::strike>("strike"), num<&OptionContract::right>("right"),
    num<&OptionContract::strike_price_type>("strike_price_type"));

// Any type not named above falls through to kContract, so a new record type needs its own branch
// here.
template <class R>
constexpr const auto& schema_of() {
    if constexpr (std::is_same_v<R, TradeTick>) return kTrade;
    else if constexpr (std::is_same_v<R, QuoteTick>) return kQuote;
    else if constexpr (std::is_same_v<R, OhlcTick>) return kOhlc;
    else if constexpr (std::is_same_v<R, EodTick>) return kEod;
    else if constexpr (std::is_same_v<R, PriceTick>) return kPrice;
    else if constexpr (std::is_same_v<R, IvTick>) return kIv;
    else if constexpr (std::is_same_v<R, GreeksTick>) return kGreeks;
    else if constexpr (std::is_same_v<R, MarketValueTick>) return kMarketValue;
    else if constexpr (std::is_same_v<R, InterestRateTick>) return kInterestRate;
    else if constexpr (std::is_same_v<R, OpenInterestTick>) return kOpenInterest;
    else if constexpr (std::is_same_v<R, TradeQuoteTick>) return kTradeQuote;
    else if constexpr (std::is_same_v<R, CalendarDay>) return kCalendar;
    else return kContract;
}

}  // namespace

// With `missing` null, WARNs are logged as columns are looked up; with a list, they are deferred
// to report_missing_columns.
template <class R>
RecordColumns resolve_record_columns(const std::vector<std::string>& headers,
                                     std::vector<std::string_view>* missing) {
    return resolve(headers, schema_of<R>(), missing);
}

// find_header over no headers finds nothing, so each noted name gets the same WARN a direct
// look-up would have logged.
void report_missing_columns(const std::vector<std::string_view>& missing) {
    for (std::string_view name : missing) (void)find_header({}, name);
}

// With unusable columns nothing is written, and `out` keeps whatever it held.
template <class R>
void read_records(const DataTable& table, const RecordColumns& columns, size_t first, size_t count,
                  R* out) {
    if (columns.usable) read_rows(table, columns, schema_of<R>(), first, count, out);
}

// Unusable columns give an empty vector rather than an error.
template <class R>
std::vector<R> read_records(const DataTable& table, const RecordColumns& columns) {
    const size_t rows = columns.usable ? table.row_count() : 0;
    // The fault point is passed only when there is something to allocate.
    if (rows > 0) fault::fail_alloc_at("record chunk");
    // Records are value-initialised here and then each is overwritten whole by read_rows.
    std::vector<R> out(rows);
    read_records(table, columns, 0, out.size(), out.data());
    return out;
}

namespace {
// A null list, so missing columns are logged during resolution.
template <class R>
std::vector<R> parse(const DataTable& t) {
    return read_records<R>(t, resolve_record_columns<R>(t.headers(), nullptr));
}
}  // namespace

// Each public parser resolves the headers and reads every row in one call.
std::vector<TradeTick> parse_trade_ticks(const DataTable& t) { return parse<TradeTick>(t); }
std::vector<QuoteTick> parse_quote_ticks(const DataTable& t) { return parse<QuoteTick>(t); }
std::vector<OhlcTick> parse_ohlc_ticks(const DataTable& t) { return parse<OhlcTick>(t); }
std::vector<EodTick> parse_eod_ticks(const DataTable& t) { return parse<EodTick>(t); }
std::vector<PriceTick> parse_price_ticks(const DataTable& t) { return parse<PriceTick>(t); }
std::vector<IvTick> parse_iv_ticks(const DataTable& t) { return parse<IvTick>(t); }
std::vector<GreeksTick> parse_greeks_ticks(const DataTable& t) { return parse<GreeksTick>(t); }
std::vector<MarketValueTick> parse_market_value_ticks(const DataTable& t) {
    return parse<MarketValueTick>(t);
}
std::vector<InterestRateTick> parse_interest_rate_ticks(const DataTable& t) {
    return parse<InterestRateTick>(t);
}
std::vector<OpenInterestTick> parse_open_interest_ticks(const DataTable& t) {
    return parse<OpenInterestTick>(t);
}
std::vector<TradeQuoteTick> parse_trade_quote_ticks(const DataTable& t) {
    return parse<TradeQuoteTick>(t);
}
std::vector<CalendarDay> parse_calendar_days(const DataTable& t) { return parse<CalendarDay>(t); }
std::vector<OptionContract> parse_option_contracts(const DataTable& t) {
    return parse<OptionContract>(t);
}

// Taking the addresses instantiates the readers for every record type in this file.
template <class... Rs>
struct Instantiations {
    // The casts pick between the two read_records overloads; taking each address defines all three
    // readers for every listed type in this file.
    static inline const auto table = std::make_tuple(std::make_tuple(
        &resolve_record_columns<Rs>,
        static_cast<void (*)(const DataTable&, const RecordColumns&, size_t, size_t, Rs*)>(
            &read_records<Rs>),
        static_cast<std::vector<Rs> (*)(const DataTable&, const RecordColumns&)>(
            &read_records<Rs>))...);
};
// A record type left out of this list has no readers defined here for other files to link against.
template struct Instantiations<TradeTick, QuoteTick, OhlcTick, EodTick, PriceTick, IvTick,
                               GreeksTick, MarketValueTick, InterestRateTick, OpenInterestTick,
                               TradeQuoteTick, CalendarDay, OptionContract>;

}  // namespace quorvane::decode
