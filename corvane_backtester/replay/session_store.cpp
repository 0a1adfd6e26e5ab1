/*
 * Turns a replay session into a JSON file and back, and keeps the PNG snapshots of its trades in a
 * folder per session under the same root. Saving passes a SessionState through to_json_dict, a
 * text dump and an atomic write; loading parses the text and converts it key by key with small
 * readers that throw SessionFileError on a missing or ill-typed value. Engine records use one
 * field list per type for both directions, and loading a session converts them only to check them,
 * while the state keeps their JSON as read. The config and the session have separate writer and
 * reader code, so a key added to one side must be added to the other.
 */
#include "corvane_backtester/replay/session_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <type_traits>

#include "corvane_backtester/common/base64.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/closed_trade_fields.hpp"
#include "corvane_backtester/engine/equity_point_fields.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/fill_fields.hpp"
#include "corvane_backtester/engine/order_fields.hpp"
#include "corvane_backtester/engine/position_fields.hpp"

namespace corvane::ui::replay {

namespace fs = std::filesystem;
using namespace corvane::engine;

namespace {

// Saved files are read from disk written by us or an older build; nesting beyond this is no
// session file.
constexpr std::size_t kMaxFileDepth = 256;
// Both limits go to common::parse_ordered in read_state_file, and whatever that parser throws
// comes out as a SessionFileError.
constexpr std::size_t kMaxFileKeys = 1'000'000;

// Being noreturn matters: the readers below end in a call to this or to wrong() with no return
// after it, and missing() and wrong() rely on it in turn.
[[noreturn]] void unreadable(const std::string& why) { throw SessionFileError("sesión ilegible: " + why); }

[[noreturn]] void missing(std::string_view key) { unreadable("falta '" + std::string(key) + "'"); }

[[noreturn]] void wrong(std::string_view key) { unreadable("valor inválido para '" + std::string(key) + "'"); }

// Hands back the same object it was given, so a caller can check and bind in one line. The result
// refers into v and lives no longer than v does.
const ojson& object_of(const ojson& v, std::string_view what) {
    if (!v.is_object()) unreadable(std::string(what) + " no es un objeto");
    return v;
}

// A null pointer means the key is absent; a key that holds JSON null gives a valid pointer to a
// null value. The readers below depend on that difference. The pointer refers into d, so d must
// not change while it is in use.
const ojson* find(const ojson& d, std::string_view key) {
    const auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
}

const ojson& required(const ojson& d, std::string_view key) {
    const ojson* v = find(d, key);
    if (!v) missing(key);
    return *v;
}

// Whole JSON numbers are accepted as well, so 10 reads as 10.0. Text, booleans and null are
// refused, and so is any value that is not finite, which lets callers compare the result without
// thinking of NaN.
double finite_number(const ojson& v, std::string_view key) {
    if (!v.is_number()) wrong(key);
    const double x = v.get<double>();
    if (!std::isfinite(x)) wrong(key);
    return x;
}

double number_req(const ojson& d, std::string_view key) { return finite_number(required(d, key), key); }

// The fallback covers an absent key only. A key present with null goes to finite_number and is
// refused, unlike in opt_number_or_null.
double number_or(const ojson& d, std::string_view key, double fallback) {
    const ojson* v = find(d, key);
    return v ? finite_number(*v, key) : fallback;
}

std::optional<double> opt_number(const ojson& v, std::string_view key) {
    if (v.is_null()) return std::nullopt;
    return finite_number(v, key);
}

// Absent and null both give nullopt, so a file that lacks the key loads like one that saved no
// value. A value of the wrong type still throws.
std::optional<double> opt_number_or_null(const ojson& d, std::string_view key) {
    const ojson* v = find(d, key);
    return v ? opt_number(*v, key) : std::nullopt;
}

long long integer_of(const ojson& v, std::string_view key) {
    if (v.is_number_integer()) return v.get<long long>();
    // A whole float (10.0) still counts, as older writers may have produced one.
    if (v.is_number_float()) {
        const double x = v.get<double>();
        // The bound lies just under 2^53 (about 9.007e15), up to which a double holds every whole
        // number exactly, so the cast loses nothing. 10.0 gives 10, while 10.5 differs from its
        // floor of 10 and falls through to the error.
        if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 9e15) return static_cast<long long>(x);
    }
    wrong(key);
}

std::string text_of(const ojson& v, std::string_view key) {
    if (!v.is_string()) wrong(key);
    return v.get<std::string>();
}

std::string text_req(const ojson& d, std::string_view key) { return text_of(required(d, key), key); }

std::string text_or(const ojson& d, std::string_view key, std::string fallback) {
    const ojson* v = find(d, key);
    return v ? text_of(*v, key) : fallback;
}

std::optional<std::string> opt_text(const ojson& v, std::string_view key) {
    if (v.is_null()) return std::nullopt;
    return text_of(v, key);
}

std::optional<std::string> opt_text_or_null(const ojson& d, std::string_view key) {
    const ojson* v = find(d, key);
    return v ? opt_text(*v, key) : std::nullopt;
}

bool bool_of(const ojson& v, std::string_view key) {
    if (!v.is_boolean()) wrong(key);
    return v.get<bool>();
}

bool bool_or(const ojson& d, std::string_view key, bool fallback) {
    const ojson* v = find(d, key);
    return v ? bool_of(*v, key) : fallback;
}

// The text is read by reference, without a copy, and the parser is told to require an offset. Text
// that does not parse is an error here, never an empty result.
UtcMicros instant_of(const ojson& v, std::string_view key) {
    if (!v.is_string()) wrong(key);
    if (auto t = common::parse_iso_instant(v.get_ref<const std::string&>(), common::OffsetRule::require)) return *t;
    wrong(key);
}

UtcMicros instant_req(const ojson& d, std::string_view key) { return instant_of(required(d, key), key); }

std::optional<UtcMicros> opt_instant(const ojson& v, std::string_view key) {
    if (v.is_null()) return std::nullopt;
    return instant_of(v, key);
}

// Absent and null both mean no date. Text that is not a real calendar day is an error rather than
// nullopt, so a damaged date cannot pass for one that was never set.
std::optional<CivilDay> opt_date_or_null(const ojson& d, std::string_view key) {
    const ojson* v = find(d, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) wrong(key);
    if (auto day = parse_iso_date(v->get_ref<const std::string&>())) return day;
    wrong(key);
}

// E appears only in the return type and cannot be deduced, so callers name it, as in
// enum_req<PriceMode>. The parse function returns an optional, and an empty one means the word is
// unknown.
template <class E, class Parse>
E enum_req(const ojson& d, std::string_view key, Parse parse) {
    if (auto v = parse(text_req(d, key))) return *v;
    wrong(key);
}

// E is deduced from the fallback here. An absent key takes the fallback, but an unknown word
// throws instead of quietly becoming the default.
template <class E, class Parse>
E enum_or(const ojson& d, std::string_view key, E fallback, Parse parse) {
    const ojson* v = find(d, key);
    if (!v) return fallback;
    if (auto e = parse(text_of(*v, key))) return *e;
    wrong(key);
}

// An empty value is written as an explicit null, so the key stays in the file. Both branches are
// wrapped in ojson because the two sides of the conditional need a common type.
ojson opt_instant_json(const std::optional<UtcMicros>& v) { return v ? ojson(common::iso_utc(*v)) : ojson(nullptr); }
ojson opt_date_json(const std::optional<CivilDay>& v) { return v ? ojson(iso_date(*v)) : ojson(nullptr); }

// Writes the word that the matching parse function must recognise on load. Changing what to_string
// gives for a value makes files already saved with the old word unreadable unless the parser keeps
// accepting it.
template <class E>
std::string text(E value) {
    return std::string(to_string(value));
}

const ojson& array_req(const ojson& d, std::string_view key) {
    const ojson& v = required(d, key);
    if (!v.is_array()) wrong(key);
    return v;
}

// Returns a copy, not a reference, because an absent key has no array to refer to. Callers loop
// straight over the result; a range-for keeps that temporary alive until the loop ends.
ojson array_or_empty(const ojson& d, std::string_view key) {
    const ojson* v = find(d, key);
    if (!v) return ojson::array();
    if (!v->is_array()) wrong(key);
    return *v;
}

}  // namespace

// ---- Dates ------------------------------------------------------------------------------------

std::string iso_date(CivilDay day) {
    const common::CivilDateTime c = common::to_civil(day * common::kMicrosPerDay);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
}

// The length and the dashes are checked first, so the digit reads stay inside the ten characters.
// The range checks alone would let 2024-02-30 through, since 30 is not above 31; converting to a
// day number and printing it again catches such dates, because the text then differs from the
// input.
std::optional<CivilDay> parse_iso_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t from, std::size_t n) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    const auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    const CivilDay day = common::days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
    if (iso_date(day) != s) return std::nullopt;  // 2024-02-30 and the like
    return day;
}

// Floor division keeps instants before day zero in their own day: -1 microsecond belongs to day
// -1, where plain integer division would round it to day 0.
CivilDay utc_day_of(UtcMicros t) { return common::floor_div(t, common::kMicrosPerDay); }

// ---- SessionConfig ------------------------------------------------------------------------------

ojson to_dict(const SessionConfig& c) {
    ojson d = ojson::object();
    d["symbol"] = c.symbol;
    d["start"] = common::iso_utc(c.start);
    d["end"] = common::iso_utc(c.end);
    d["mode"] = text(c.mode);
    d["account_currency"] = c.account_currency;
    d["initial_balance"] = c.initial_balance;
    d["leverage"] = c.leverage;
    d["margin_call_level_pct"] = c.margin_call_level_pct;
    d["stop_out_level_pct"] = c.stop_out_level_pct;
    d["spread_override_points"] = common::value_or_null(c.spread_override_points);
    d["slippage_mode"] = text(c.slippage_mode);
    d["slippage_points"] = c.slippage_points;
    d["slippage_max_points"] = c.slippage_max_points;
    d["slippage_seed"] = c.slippage_seed ? ojson(*c.slippage_seed) : ojson(nullptr);
    d["commission_override_per_lot"] = common::value_or_null(c.commission_override_per_lot);
    d["display_timeframe"] = c.display_timeframe;
    d["display_tz"] = c.display_tz;
    d["risk_min_lot"] = c.risk_min_lot;
    d["risk_max_lot"] = c.risk_max_lot;
    d["risk_lot_step"] = c.risk_lot_step;
    d["daily_close_hour_utc"] = c.daily_close_hour_utc;
    d["intrabar_resolution"] = text(c.intrabar_resolution);
    d["stop_fill_mode"] = text(c.stop_fill_mode);
    d["warmup_lookback_days"] = c.warmup_lookback_days;
    d["prop_daily_loss_limit_pct"] = common::value_or_null(c.prop_daily_loss_limit_pct);
    d["prop_max_drawdown_pct"] = common::value_or_null(c.prop_max_drawdown_pct);
    d["prop_profit_target_pct"] = common::value_or_null(c.prop_profit_target_pct);
    return d;
}

SessionConfig session_config_from_dict(const ojson& data) {
    const ojson& d = object_of(data, "config");
    static const SessionConfig defaults;
    // Built once from a default config, just to hold the known key names. A misspelt key is
    // reported instead of silently leaving a setting at its default.
    static const ojson known = to_dict(defaults);
    for (auto it = d.begin(); it != d.end(); ++it) {
        if (!known.contains(it.key())) unreadable("clave desconocida en config: '" + it.key() + "'");
    }
    // The config starts with its default values, and each optional read passes the current member
    // as the fallback. The defaults thus live in the struct alone and are not repeated here.
    SessionConfig c;
    c.symbol = text_req(d, "symbol");
    c.start = instant_req(d, "start");
    c.end = instant_req(d, "end");
    c.mode = enum_req<PriceMode>(d, "mode", parse_price_mode);
    c.account_currency = text_req(d, "account_currency");
    c.initial_balance = number_req(d, "initial_balance");
    c.leverage = number_or(d, "leverage", c.leverage);
    c.margin_call_level_pct = number_or(d, "margin_call_level_pct", c.margin_call_level_pct);
    c.stop_out_level_pct = number_or(d, "stop_out_level_pct", c.stop_out_level_pct);
    c.spread_override_points = opt_number_or_null(d, "spread_override_points");
    c.slippage_mode = enum_or(d, "slippage_mode", c.slippage_mode, parse_slippage_mode);
    c.slippage_points = number_or(d, "slippage_points", c.slippage_points);
    c.slippage_max_points = number_or(d, "slippage_max_points", c.slippage_max_points);
    if (const ojson* seed = find(d, "slippage_seed"); seed && !seed->is_null()) {
        // Stricter than integer_of: a negative seed and a float such as 5.0 are both refused. An
        // unsigned read also covers the full 64-bit range, which long long would not.
        if (!seed->is_number_unsigned()) wrong("slippage_seed");
        c.slippage_seed = seed->get<std::uint64_t>();
    }
    c.commission_override_per_lot = opt_number_or_null(d, "commission_override_per_lot");
    c.display_timeframe = text_or(d, "display_timeframe", c.display_timeframe);
    c.display_tz = text_or(d, "display_tz", c.display_tz);
    c.risk_min_lot = number_or(d, "risk_min_lot", c.risk_min_lot);
    c.risk_max_lot = number_or(d, "risk_max_lot", c.risk_max_lot);
    c.risk_lot_step = number_or(d, "risk_lot_step", c.risk_lot_step);
    if (const ojson* v = find(d, "daily_close_hour_utc")) {
        const long long h = integer_of(*v, "daily_close_hour_utc");
        // The range is checked on the wide value before the cast to int, so a huge number is
        // refused rather than cut down to an hour that looks valid.
        if (h < 0 || h > 23) wrong("daily_close_hour_utc");
        c.daily_close_hour_utc = static_cast<int>(h);
    }
    c.intrabar_resolution = enum_or(d, "intrabar_resolution", c.intrabar_resolution, parse_intrabar_resolution);
    c.stop_fill_mode = enum_or(d, "stop_fill_mode", c.stop_fill_mode, parse_stop_fill_mode);
    if (const ojson* v = find(d, "warmup_lookback_days")) {
        const long long days = integer_of(*v, "warmup_lookback_days");
        if (days < 0 || days > 100000) wrong("warmup_lookback_days");
        c.warmup_lookback_days = static_cast<int>(days);
    }
    c.prop_daily_loss_limit_pct = opt_number_or_null(d, "prop_daily_loss_limit_pct");
    c.prop_max_drawdown_pct = opt_number_or_null(d, "prop_max_drawdown_pct");
    c.prop_profit_target_pct = opt_number_or_null(d, "prop_profit_target_pct");
    return c;
}

// The three values are passed by position, so they must follow the member order of SlippageModel.
// The seed is not part of the model and stays in the config for the caller.
SlippageModel slippage_model_from_config(const SessionConfig& c) {
    return SlippageModel{c.slippage_mode, c.slippage_points, c.slippage_max_points};
}

// ---- IndicatorInstanceState ---------------------------------------------------------------------

ojson to_dict(const IndicatorInstanceState& s) {
    ojson d = ojson::object();
    d["instance_id"] = s.instance_id;
    d["key"] = s.key;
    d["params"] = s.params;
    d["panel"] = s.panel;
    d["view_id"] = s.view_id;
    return d;
}

// The id, key and params must be present; panel and view_id fall back to the struct's defaults.
// The params must be an object, but its contents are kept as they are, without a check against the
// indicator.
IndicatorInstanceState indicator_instance_from_dict(const ojson& data) {
    const ojson& d = object_of(data, "indicador");
    IndicatorInstanceState s;
    s.instance_id = text_req(d, "instance_id");
    s.key = text_req(d, "key");
    s.params = required(d, "params");
    if (!s.params.is_object()) wrong("params");
    s.panel = text_or(d, "panel", s.panel);
    s.view_id = text_or(d, "view_id", s.view_id);
    return s;
}

// ---- Engine records -------------------------------------------------------------------------------

namespace {

// One value of a field of each kind, as the session reads it.
template <fields::Kind K, class Plain>
Plain saved_value(const ojson& v, std::string_view key) {
    using fields::Kind;
    // The kind is chosen at compile time, so each instantiation contains one branch and returns
    // the member's own type. A kind not named here lands in the last branch and is read as an
    // enumeration word, so a new kind needs its own branch before it. None of the readers used
    // accepts null.
    if constexpr (K == Kind::text) {
        return text_of(v, key);
    } else if constexpr (K == Kind::real) {
        return finite_number(v, key);
    } else if constexpr (K == Kind::whole) {
        return integer_of(v, key);
    } else if constexpr (K == Kind::boolean) {
        return bool_of(v, key);
    } else if constexpr (K == Kind::instant) {
        return instant_of(v, key);
    } else if constexpr (K == Kind::symbol) {
        return Symbol(text_of(v, key));
    } else {
        if (auto e = fields::parse_enumeration<Plain>(text_of(v, key))) return *e;
        wrong(key);
    }
}

// Reads every key of the list into the record, as its presence says. A none is written as null.
template <class List, class R>
void read_saved(const ojson& d, R& r, const List& list) {
    common::for_each_field(list, [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        using fields::Presence;
        // Computed fields are passed over even when the file holds their key, so a stored value
        // cannot replace what the record derives.
        if constexpr (F::presence != Presence::computed) {
            auto& member = r.*F::member;
            auto read = [&](const ojson& v) { return saved_value<F::kind, typename F::Plain>(v, f.key); };
            if constexpr (F::presence == Presence::required) {
                // The key must exist and hold a value: null reaches the reader and is refused
                // there.
                member = read(required(d, f.key));
            } else if constexpr (F::presence == Presence::present || F::presence == Presence::optional) {
                // Present means the key must exist though it may be null; optional means it may
                // also be absent. Either way an empty value resets the member, so nothing is left
                // over from the record's initial state.
                const ojson* v = F::presence == Presence::present ? &required(d, f.key) : find(d, f.key);
                if (!v || v->is_null()) {
                    member.reset();
                } else {
                    member = read(*v);
                }
            } else if (const ojson* v = find(d, f.key)) {
                member = read(*v);
            } else if constexpr (!std::is_null_pointer_v<std::remove_cv_t<decltype(F::fallback)>>) {
                // An absent key copies another member of the same record, which must already have
                // been read, so the source field has to come earlier in the list. When the
                // fallback is a null pointer this branch is not compiled and the member keeps its
                // initial value.
                member = r.*F::fallback;
            }
        }
    });
}

}  // namespace

ojson order_to_dict(const Order& o) { return fields::to_json(fields::kOrderFields, o); }

// Field types are checked first, then the engine's own rules for an order. A broken rule is
// rethrown as a SessionFileError that names the order, so callers see one error type for a bad
// record.
Order order_from_dict(const ojson& data) {
    const ojson& d = object_of(data, "orden");
    Order o;
    read_saved(d, o, fields::kOrderFields);
    try {
        validate_order(o);
    } catch (const common::CorvaneError& e) {
        unreadable(std::string("orden ") + o.order_id + ": " + e.what());
    }
    return o;
}

ojson position_to_dict(const Position& p) { return fields::to_json(fields::kPositionFields, p); }

Position position_from_dict(const ojson& data) {
    const ojson& d = object_of(data, "posición");
    Position p;
    read_saved(d, p, fields::kPositionFields);
    // A file without the levels at open, or with null ones, keeps the current levels.
    if (!p.stop_loss_at_open) p.stop_loss_at_open = p.stop_loss;
    if (!p.take_profit_at_open) p.take_profit_at_open = p.take_profit;
    // Zero and negative volumes are both refused, as an open position must hold something.
    if (!(p.volume > 0.0)) wrong("volume");
    return p;
}

ojson closed_trade_to_dict(const ClosedTrade& t) { return fields::to_json(fields::kSessionTrade, t); }

// Reads with the same list that closed_trade_to_dict writes with, so one change to the list
// changes both directions. Keys outside the list are ignored, not refused as they are in the
// config.
ClosedTrade closed_trade_from_dict(const ojson& data) {
    const ojson& d = object_of(data, "operación cerrada");
    ClosedTrade t;
    read_saved(d, t, fields::kSessionTrade);
    return t;
}

ojson equity_point_to_dict(const EquityPoint& p) { return fields::to_json(fields::kEquityPointFields, p); }

EquityPoint equity_point_from_dict(const ojson& data) {
    const ojson& d = object_of(data, "punto de equity");
    EquityPoint p;
    read_saved(d, p, fields::kEquityPointFields);
    return p;
}

ojson fill_to_dict(const Fill& f) { return fields::to_json(fields::kFillFields, f); }

// session_state_from_json_dict also calls this purely as a check and drops the result, so it must
// go on throwing for a record that cannot be read.
Fill fill_from_dict(const ojson& data) {
    const ojson& d = object_of(data, "ejecución");
    Fill f;
    read_saved(d, f, fields::kFillFields);
    return f;
}

// ---- SessionState ------------------------------------------------------------------------------

ojson to_json_dict(const SessionState& s) {
    ojson d = ojson::object();
    d["session_id"] = s.session_id;
    d["name"] = s.name;
    d["created_at"] = common::iso_utc(s.created_at);
    d["updated_at"] = common::iso_utc(s.updated_at);
    d["config"] = to_dict(s.config);
    d["status"] = s.status;
    d["speed"] = s.speed;
    d["last_processed_timestamp"] = opt_instant_json(s.last_processed_timestamp);
    d["account_balance"] = s.account_balance;
    d["positions"] = s.positions;
    d["pending_orders"] = s.pending_orders;
    d["closed_trades"] = s.closed_trades;
    d["equity_curve"] = s.equity_curve;
    ojson indicators = ojson::array();
    for (const auto& i : s.indicators) indicators.push_back(to_dict(i));
    d["indicators"] = std::move(indicators);
    d["drawings"] = s.drawings;
    d["price_alerts"] = s.price_alerts;
    d["drawing_alerts"] = s.drawing_alerts;
    d["layout"] = s.layout;
    ojson views = ojson::array();
    for (const auto& v : s.views) {
        ojson o = ojson::object();
        o["view_id"] = v.view_id;
        o["timeframe"] = v.timeframe;
        o["symbol"] = common::value_or_null(v.symbol);
        views.push_back(std::move(o));
    }
    d["views"] = std::move(views);
    d["last_bid"] = common::value_or_null(s.last_bid);
    d["last_ask"] = common::value_or_null(s.last_ask);
    d["prop_peak_equity"] = common::value_or_null(s.prop_peak_equity);
    d["prop_daily_anchor_equity"] = common::value_or_null(s.prop_daily_anchor_equity);
    d["prop_daily_anchor_date"] = opt_date_json(s.prop_daily_anchor_date);
    d["prop_violated"] = common::value_or_null(s.prop_violated);
    d["prop_target_reached"] = s.prop_target_reached;
    d["trade_notes"] = s.trade_notes;
    d["last_ai_report_id"] = common::value_or_null(s.last_ai_report_id);
    d["last_ai_analysis"] = s.last_ai_analysis;
    d["vp_enabled"] = s.vp_enabled;
    d["vp_bin_ticks"] = s.vp_bin_ticks;
    d["vp_value_area_pct"] = s.vp_value_area_pct;
    d["vp_day_key"] = opt_date_json(s.vp_day_key);
    ojson buckets = ojson::array();
    // Each bucket is a two-element array, such as [1.1, 250.0], so the price stays a number; as an
    // object key it would have to become text. The reader expects exactly this pair and order.
    for (const auto& [price, volume] : s.vp_buckets) buckets.push_back(ojson::array({price, volume}));
    d["vp_buckets"] = std::move(buckets);
    ojson brackets = ojson::array();
    for (const auto& [id, b] : s.bracket_config) {
        brackets.push_back(ojson{{"bracket_id", id}, {"be_on_tp1", b.be_on_tp1}, {"be_plus_pips", b.be_plus_pips}});
    }
    d["bracket_config"] = std::move(brackets);
    d["last_rollover_date"] = opt_date_json(s.last_rollover_date);
    d["fills"] = s.fills;
    d["events_at_last_timestamp"] = s.events_at_last_timestamp;
    return d;
}

// Keys that must exist go through the _req readers; the others take a default when absent, so a
// file without them still loads. Unknown keys at this level are ignored and are gone after the
// next save. The first bad value throws, and no partly filled state is returned.
SessionState session_state_from_json_dict(const ojson& data) {
    const ojson& d = object_of(data, "la sesión");
    SessionState s;
    s.session_id = text_req(d, "session_id");
    s.name = text_req(d, "name");
    s.created_at = instant_req(d, "created_at");
    s.updated_at = instant_req(d, "updated_at");
    s.config = session_config_from_dict(required(d, "config"));
    s.status = text_req(d, "status");
    // A session saved while playing comes back paused. This has to run before the check below,
    // which does not list playing and would refuse the file.
    if (s.status == "playing") s.status = "paused";
    if (s.status != "idle" && s.status != "paused" && s.status != "finished") wrong("status");
    s.speed = number_req(d, "speed");
    if (!(s.speed > 0.0)) wrong("speed");
    if (const ojson* v = find(d, "last_processed_timestamp"))
        s.last_processed_timestamp = opt_instant(*v, "last_processed_timestamp");
    s.account_balance = number_req(d, "account_balance");
    // Records are checked here, so that a file the resume could not use never lists.
    s.positions = array_req(d, "positions");
    // The converted record is discarded; only a throw matters. The state keeps the JSON, so keys
    // unknown to the field list survive a load and a save. The loops over orders, trades, equity
    // points and fills work the same way.
    for (const ojson& p : s.positions) position_from_dict(p);
    s.pending_orders = array_req(d, "pending_orders");
    for (const ojson& o : s.pending_orders) order_from_dict(o);
    s.closed_trades = array_req(d, "closed_trades");
    for (const ojson& t : s.closed_trades) closed_trade_from_dict(t);
    s.equity_curve = array_or_empty(d, "equity_curve");
    for (const ojson& p : s.equity_curve) equity_point_from_dict(p);
    for (const ojson& i : array_or_empty(d, "indicators")) s.indicators.push_back(indicator_instance_from_dict(i));
    s.drawings = array_or_empty(d, "drawings");
    s.price_alerts = array_or_empty(d, "price_alerts");
    s.drawing_alerts = array_or_empty(d, "drawing_alerts");
    // The fallbacks in this function are written out as literals, unlike in the config reader,
    // which takes them from the struct.
    s.layout = text_or(d, "layout", "single");
    for (const ojson& v : array_or_empty(d, "views")) {
        object_of(v, "vista");
        s.views.push_back({text_req(v, "view_id"), text_req(v, "timeframe"), opt_text_or_null(v, "symbol")});
    }
    s.last_bid = opt_number_or_null(d, "last_bid");
    s.last_ask = opt_number_or_null(d, "last_ask");
    s.prop_peak_equity = opt_number_or_null(d, "prop_peak_equity");
    s.prop_daily_anchor_equity = opt_number_or_null(d, "prop_daily_anchor_equity");
    s.prop_daily_anchor_date = opt_date_or_null(d, "prop_daily_anchor_date");
    s.prop_violated = opt_text_or_null(d, "prop_violated");
    s.prop_target_reached = bool_or(d, "prop_target_reached", false);
    if (const ojson* v = find(d, "trade_notes")) {
        // An absent key leaves the member's default, but null is refused because it is not an
        // object. The last_ai_analysis value below has no such check and may be any JSON.
        if (!v->is_object()) wrong("trade_notes");
        s.trade_notes = *v;
    }
    s.last_ai_report_id = opt_text_or_null(d, "last_ai_report_id");
    if (const ojson* v = find(d, "last_ai_analysis")) s.last_ai_analysis = *v;
    s.vp_enabled = bool_or(d, "vp_enabled", false);
    if (const ojson* v = find(d, "vp_bin_ticks")) {
        const long long b = integer_of(*v, "vp_bin_ticks");
        // Accepts 1 to 1,000,000; the check comes before the cast, so the value fits an int.
        if (b <= 0 || b > 1'000'000) wrong("vp_bin_ticks");
        s.vp_bin_ticks = static_cast<int>(b);
    }
    s.vp_value_area_pct = number_or(d, "vp_value_area_pct", 70.0);
    s.vp_day_key = opt_date_or_null(d, "vp_day_key");
    for (const ojson& b : array_or_empty(d, "vp_buckets")) {
        if (!b.is_array() || b.size() != 2) wrong("vp_buckets");
        // Pairs are appended in file order; repeated prices are neither merged nor sorted.
        s.vp_buckets.emplace_back(finite_number(b[0], "vp_buckets"), finite_number(b[1], "vp_buckets"));
    }
    for (const ojson& b : array_or_empty(d, "bracket_config")) {
        object_of(b, "bracket");
        // Only the id is required; absent settings mean false and 0.0. Entries keep their order,
        // and a repeated id adds a second entry rather than replacing the first.
        s.bracket_config.emplace_back(text_req(b, "bracket_id"), BracketSettings{bool_or(b, "be_on_tp1", false),
                                                                                 number_or(b, "be_plus_pips", 0.0)});
    }
    s.last_rollover_date = opt_date_or_null(d, "last_rollover_date");
    s.fills = array_or_empty(d, "fills");
    for (const ojson& f : s.fills) fill_from_dict(f);
    if (const ojson* v = find(d, "events_at_last_timestamp")) {
        const long long n = integer_of(*v, "events_at_last_timestamp");
        // A negative count must be stopped before the cast, since -1 as size_t would become the
        // largest possible count.
        if (n < 0) wrong("events_at_last_timestamp");
        s.events_at_last_timestamp = static_cast<std::size_t>(n);
    }
    return s;
}

// ---- Files ---------------------------------------------------------------------------------------

std::string new_session_id() { return common::random_hex12(); }

fs::path session_file_path(const fs::path& sessions_root, std::string_view session_id) {
    return sessions_root / (std::string(session_id) + ".json");
}

// The whole text is built before the disk is touched, so a state that cannot be dumped leaves an
// earlier file as it was. The updated_at value is written as given; the caller sets it beforehand
// if the session should move up in the listing.
fs::path save_session_state(const fs::path& sessions_root, const SessionState& state) {
    const fs::path target = session_file_path(sessions_root, state.session_id);
    // dump_pretty refuses a NaN rather than writing a file no reader accepts.
    std::string text;
    try {
        text = common::dump_pretty(to_json_dict(state));
    } catch (const std::invalid_argument&) {
        throw SessionFileError("la sesión contiene un número no finito y no se puede guardar");
    }
    common::write_file_atomic(target, text);
    return target;
}

namespace {

// Parsing and conversion have separate handlers: any parser failure is reported as invalid JSON,
// while the second handler rewraps only the JSON library's own exceptions. The SessionFileError
// thrown by the readers passes through with its message naming the key.
SessionState read_state_file(const fs::path& path) {
    const std::string text = common::read_file(path);
    ojson data;
    try {
        data = common::parse_ordered(text, kMaxFileDepth, kMaxFileKeys);
    } catch (const std::exception& e) {
        unreadable(std::string("JSON inválido: ") + e.what());
    }
    try {
        return session_state_from_json_dict(data);
    } catch (const ojson::exception& e) {
        unreadable(e.what());
    }
}

}  // namespace

// A path that is missing, is not a regular file or cannot be examined gives
// SessionFileNotFoundError, so callers can tell an unknown session from one whose contents cannot
// be read.
SessionState load_session_state(const fs::path& sessions_root, std::string_view session_id) {
    const fs::path path = session_file_path(sessions_root, session_id);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw SessionFileNotFoundError("sesión desconocida: " + std::string(session_id));
    return read_state_file(path);
}

// Returns the readable sessions, newest updated_at first, and an empty list when the root is not a
// directory. Every candidate file is parsed and checked in full, so the cost grows with the size
// of the sessions, not just their number.
std::vector<SessionState> list_session_states(const fs::path& sessions_root) {
    std::vector<SessionState> out;
    std::error_code ec;
    if (!fs::is_directory(sessions_root, ec)) return out;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(sessions_root, ec)) {
        const std::string name = entry.path().filename().string();
        // The name must be longer than the suffix, so a file called just .json is skipped; the
        // length test also keeps the subtraction from wrapping below zero.
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        // These names also end in .json and would pass the test above, so they need their own
        // exclusion.
        if (name.size() > 9 && name.compare(name.size() - 9, 9, ".tmp.json") == 0) continue;
        if (!entry.is_regular_file(ec)) continue;
        files.push_back(entry.path());
    }
    // Directory order is unspecified. Sorting by path first, then stably by time below, makes the
    // result repeatable: if a.json and b.json have the same updated_at, a.json comes first.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        try {
            out.push_back(read_state_file(f));
        } catch (const std::exception&) {
            // Unreadable files are left out of listings, untouched.
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SessionState& a, const SessionState& b) { return a.updated_at > b.updated_at; });
    return out;
}

// Removing a file that does not exist is not an error for fs::remove, so deleting the same session
// twice succeeds both times. Only a real file system failure throws.
void delete_session_state(const fs::path& sessions_root, std::string_view session_id) {
    std::error_code ec;
    fs::remove(session_file_path(sessions_root, session_id), ec);
    if (ec) throw common::IoError("no se pudo borrar la sesión " + std::string(session_id) + ": " + ec.message());
}

// ---- Trade snapshot images -------------------------------------------------------------------

bool is_position_id(std::string_view position_id) {
    return !position_id.empty() && position_id.size() <= kMaxPositionIdLength &&
           std::all_of(position_id.begin(), position_id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

// Builds the path only and creates nothing. Session s1, position p7 and entry give
// s1/snapshots/p7_entry.png under the root.
fs::path trade_snapshot_path(const fs::path& sessions_root, std::string_view session_id, std::string_view position_id,
                             std::string_view which) {
    return sessions_root / std::string(session_id) / "snapshots" /
           (std::string(position_id) + "_" + std::string(which) + ".png");
}

// Returns the raw PNG bytes or throws SnapshotImageError; it never returns an empty string. The
// text before the first comma must start with data: and contain ;base64, and everything after that
// comma is the payload. The image type is judged by the leading bytes, not by the media type in
// the prefix.
std::string decode_image_data_url(std::string_view url) {
    // Always throws; the string return type is there so that each check can be written as a single
    // return statement.
    const auto fail = [](const std::string& why) -> std::string {
        throw SnapshotImageError("imagen inválida: " + why);
    };
    if (url.rfind("data:", 0) != 0) return fail("falta el prefijo data:");
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) return fail("falta la coma tras el prefijo");
    if (url.substr(0, comma).find(";base64") == std::string_view::npos) return fail("el dato no está en Base64");
    auto bytes = common::decode_base64_strict(url.substr(comma + 1));
    if (!bytes) return fail("Base64 inválido");
    if (bytes->empty()) return fail("la imagen está vacía");
    // The length is given explicitly, and the comparison covers all eight bytes, including the
    // line endings that follow the letters.
    static constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
    if (!std::string_view(*bytes).starts_with(kPngSignature)) return fail("no es una imagen PNG");
    // The bytes sit inside an optional, so a plain return would copy the image; the move hands
    // over its buffer.
    return std::move(*bytes);
}

// Returns the names of the images written, in the order entry, exit. An absent or empty image is
// skipped and leaves any file already stored for it in place, while a new image replaces the old
// one, as the path depends only on the ids and the name.
std::vector<std::string> save_trade_snapshots(const fs::path& sessions_root, std::string_view session_id,
                                              std::string_view position_id, const std::optional<std::string>& entry,
                                              const std::optional<std::string>& exit) {
    if (!is_position_id(position_id)) throw common::BadInputError("position_id inválido: " + std::string(position_id));
    std::vector<std::string> saved;
    // Holds pointers to the arguments, so the long data URLs are not copied just to loop over
    // them.
    const std::pair<const char*, const std::optional<std::string>*> images[] = {{"entry", &entry}, {"exit", &exit}};
    for (const auto& [which, image] : images) {
        if (!*image || (*image)->empty()) continue;
        const std::string bytes = decode_image_data_url(**image);
        common::write_file_atomic(trade_snapshot_path(sessions_root, session_id, position_id, which), bytes);
        saved.emplace_back(which);
    }
    return saved;
}

}  // namespace corvane::ui::replay
