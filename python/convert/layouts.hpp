// How each record type looks in Python: its dict keys (and DataFrame columns) in order, each with
// the record field it comes from and how it is converted. Plain data, no Python objects: the
// DataFrame path reads it on the decode threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "vxbe/greeks.hpp"
#include "vxbe/price.hpp"
#include "vxbe/tick.hpp"

namespace quorvane::python::layout {

using namespace vxbe;

// Chooses both the member pointer a column reads and its Python form: I32 and I64 become int
// (int64 in a frame column), F64 a float, Price and QuotePrice a float from scaled() applied to
// the raw integer read through i32, and Text a str decoded from the std::string.
enum class Kind { I32, I64, F64, Price, QuotePrice, Text };

// One dict key: where its value comes from in the record and how it becomes a Python object.
template <class R>
struct Col {
    // Used as the dict key and the DataFrame column name; the position in Layout<R>::cols fixes
    // the order.
    const char* key;
    Kind kind;
    // Only the pointers the kind reads are set: i32 serves I32, Price and QuotePrice alike, since
    // prices are stored as raw integers.
    int32_t R::*i32 = nullptr;
    int64_t R::*i64 = nullptr;
    double R::*f64 = nullptr;
    std::string R::*text = nullptr;
    // Where scaled() finds the row's price type; set by price() and quote_price(), which require R
    // to have an int32_t member named price_type.
    int32_t R::*price_type = nullptr;
    // Read only for QuotePrice, and only when its value is above zero.
    int32_t R::*quote_price_type = nullptr;
};

// Each maker fills Col by position, so the nullptr arguments land the member pointer in the slot
// its kind reads; the trailing slots keep their null defaults.
template <class R>
constexpr Col<R> i32(const char* k, int32_t R::*m) {
    return {k, Kind::I32, m};
}
template <class R>
constexpr Col<R> i64(const char* k, int64_t R::*m) {
    return {k, Kind::I64, nullptr, m};
}
template <class R>
constexpr Col<R> f64(const char* k, double R::*m) {
    return {k, Kind::F64, nullptr, nullptr, m};
}
template <class R>
constexpr Col<R> text(const char* k, std::string R::*m) {
    return {k, Kind::Text, nullptr, nullptr, nullptr, m};
}
template <class R>
constexpr Col<R> price(const char* k, int32_t R::*m) {
    return {k, Kind::Price, m, nullptr, nullptr, nullptr, &R::price_type};
}
// A quote price of a trade-quote row: scaled with the quote's own price type when it has one.
template <class R>
constexpr Col<R> quote_price(const char* k, int32_t R::*m) {
    return {
        k, Kind::QuotePrice, m, nullptr, nullptr, nullptr, &R::price_type, &R::quote_price_type};
}

// Declared only: a record type without a specialization below fails to compile wherever its cols
// are used.
template <class R>
struct Layout;

template <>
struct Layout<TradeTick> {
    using R = TradeTick;
    // Array order is dict key order and frame column order. price and price_raw read the same
    // field, once scaled to a float and once as the stored integer.
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day),
        i32("sequence", &R::sequence),
        i32("condition", &R::condition),
        i32("size", &R::size),
        i32("exchange", &R::exchange),
        price("price", &R::price),
        i32("price_raw", &R::price),
        i32("price_type", &R::price_type),
        i32("condition_flags", &R::condition_flags),
        i32("price_flags", &R::price_flags),
        i32("volume_type", &R::volume_type),
        i32("records_back", &R::records_back),
        i32("date", &R::date),
    };
};

template <>
struct Layout<QuoteTick> {
    using R = QuoteTick;
    // Read left to right, row by row; bid and ask are both scaled by the row's price_type.
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day),         i32("bid_size", &R::bid_size),
        i32("bid_exchange", &R::bid_exchange),   price("bid", &R::bid),
        i32("bid_condition", &R::bid_condition), i32("ask_size", &R::ask_size),
        i32("ask_exchange", &R::ask_exchange),   price("ask", &R::ask),
        i32("ask_condition", &R::ask_condition), i32("date", &R::date),
    };
};

template <>
struct Layout<OhlcTick> {
    using R = OhlcTick;
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day), price("open", &R::open),   price("high", &R::high),
        price("low", &R::low),           price("close", &R::close), i32("volume", &R::volume),
        i32("count", &R::count),         i32("date", &R::date),
    };
};

template <>
struct Layout<EodTick> {
    using R = EodTick;
    // Same columns as OhlcTick up to count, then bid and ask, both scaled with the row's single
    // price_type.
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day), price("open", &R::open),   price("high", &R::high),
        price("low", &R::low),           price("close", &R::close), i32("volume", &R::volume),
        i32("count", &R::count),         price("bid", &R::bid),     price("ask", &R::ask),
        i32("date", &R::date),
    };
};

// The nine leading keys end with "date"; the higher-order greeks follow so that second- and
// third-order queries return their values.
template <>
struct Layout<GreeksTick> {
    using R = GreeksTick;
    // Only ms_of_day and date are integers; every greek is a double passed through without
    // scaling.
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day),
        f64("implied_volatility", &R::implied_volatility),
        f64("delta", &R::delta),
        f64("gamma", &R::gamma),
        f64("theta", &R::theta),
        f64("vega", &R::vega),
        f64("rho", &R::rho),
        f64("iv_error", &R::iv_error),
        i32("date", &R::date),
        f64("vanna", &R::vanna),
        f64("charm", &R::charm),
        f64("vomma", &R::vomma),
        f64("veta", &R::veta),
        f64("speed", &R::speed),
        f64("zomma", &R::zomma),
        f64("color", &R::color),
        f64("ultima", &R::ultima),
        f64("d1", &R::d1),
        f64("d2", &R::d2),
        f64("dual_delta", &R::dual_delta),
        f64("dual_gamma", &R::dual_gamma),
        f64("epsilon", &R::epsilon),
        f64("lambda", &R::lambda),
        f64("vera", &R::vera),
    };
};

template <>
struct Layout<IvTick> {
    using R = IvTick;
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day),
        f64("implied_volatility", &R::implied_volatility),
        f64("iv_error", &R::iv_error),
        i32("date", &R::date),
    };
};

template <>
struct Layout<PriceTick> {
    using R = PriceTick;
    // price_type is both the scale for price and a column of its own.
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day),
        price("price", &R::price),
        i32("price_type", &R::price_type),
        i32("date", &R::date),
    };
};

template <>
struct Layout<MarketValueTick> {
    using R = MarketValueTick;
    // These i64 columns go through PyLong_FromLongLong and int64 arrays, so values past the int32
    // range keep their width.
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day),
        i64("market_cap", &R::market_cap),
        i64("shares_outstanding", &R::shares_outstanding),
        i64("enterprise_value", &R::enterprise_value),
        i64("book_value", &R::book_value),
        i64("free_float", &R::free_float),
        i32("date", &R::date),
    };
};

template <>
struct Layout<InterestRateTick> {
    using R = InterestRateTick;
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day),
        f64("rate", &R::rate),
        i32("date", &R::date),
    };
};

template <>
struct Layout<OpenInterestTick> {
    using R = OpenInterestTick;
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day),
        i32("open_interest", &R::open_interest),
        i32("date", &R::date),
    };
};

template <>
struct Layout<TradeQuoteTick> {
    using R = TradeQuoteTick;
    // price is scaled with price_type; bid and ask use quote_price_type when it is positive, else
    // price_type, so one row can mix two scales.
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day), i32("sequence", &R::sequence),
        i32("condition", &R::condition), i32("size", &R::size),
        i32("exchange", &R::exchange),   price("price", &R::price),
        quote_price("bid", &R::bid),     i32("bid_size", &R::bid_size),
        quote_price("ask", &R::ask),     i32("ask_size", &R::ask_size),
        i32("date", &R::date),
    };
};

template <>
struct Layout<OptionContract> {
    using R = OptionContract;
    // The only layout with a Text column: numeric_frame is false for it, so FrameDecoding cannot
    // be instantiated for it, and ticks_to_columns gives root as a list of str. strike stays the
    // raw integer next to its strike_price_type.
    static constexpr std::array cols = {
        text("root", &R::root),
        i32("expiration", &R::expiration),
        i32("strike", &R::strike),
        i32("right", &R::right),
        i32("strike_price_type", &R::strike_price_type),
    };
};

template <>
struct Layout<CalendarDay> {
    using R = CalendarDay;
    static constexpr std::array cols = {
        i32("date", &R::date),           i32("is_open", &R::is_open),
        i32("open_time", &R::open_time), i32("close_time", &R::close_time),
        i32("status", &R::status),
    };
};

// The result of all_greeks: its fields in order.
template <>
struct Layout<greeks::GreeksResult> {
    using R = greeks::GreeksResult;
    // Every field is a double, with no time or date columns; tick_to_dict for this type is
    // instantiated on its own in convert.cpp.
    static constexpr std::array cols = {
        f64("value", &R::value),
        f64("delta", &R::delta),
        f64("gamma", &R::gamma),
        f64("theta", &R::theta),
        f64("vega", &R::vega),
        f64("rho", &R::rho),
        f64("iv", &R::iv),
        f64("iv_error", &R::iv_error),
        f64("vanna", &R::vanna),
        f64("charm", &R::charm),
        f64("vomma", &R::vomma),
        f64("veta", &R::veta),
        f64("speed", &R::speed),
        f64("zomma", &R::zomma),
        f64("color", &R::color),
        f64("ultima", &R::ultima),
        f64("d1", &R::d1),
        f64("d2", &R::d2),
        f64("dual_delta", &R::dual_delta),
        f64("dual_gamma", &R::dual_gamma),
        f64("epsilon", &R::epsilon),
        f64("lambda", &R::lambda),
    };
};

// Picks the price type, then passes the raw integer and that type to price_to_f64. The dict
// builder, the column builder and FrameDecoding all call it, so dicts and frames agree.
template <class R>
double scaled(const R& r, const Col<R>& c) {
    int32_t type = r.*c.price_type;
    // A quote_price_type of 0 or below falls back: with price_type 3, a quote_price_type of 0
    // scales by 3 and one of 2 scales by 2. Price columns never read the quote type, whose pointer
    // is null for them.
    if (c.kind == Kind::QuotePrice && r.*c.quote_price_type > 0) type = r.*c.quote_price_type;
    return price_to_f64(r.*c.i32, type);
}

}  // namespace quorvane::python::layout
