/*
 * Reads the run settings out of a request body, checks them and turns them into the engine's
 * configuration. Each reader step writes straight into the BacktestSettings it was given and
 * reports problems to the shared FieldReader. period() has to come before check_period(), which
 * compares the dates only if both were read. config() comes last, once the words for modes and
 * fill rules have passed their checks.
 */
#include "corvane_backtester/ui/backtest_settings.hpp"

namespace corvane::ui::schemas {

namespace detail {

void read_seed(http::FieldReader& r, const char* name, std::optional<std::uint64_t>& out) {
    // The engine's generators take seeds from 0 up; a negative one cannot be kept as sent.
    std::optional<long long> seed;
    // Read as signed so that -1 arrives as -1 and fails the check instead of wrapping to a huge
    // unsigned number. `out` is written only after the check, so an absent or refused seed leaves
    // it as it was.
    if (r.optional(name, seed) && seed && r.ge(name, *seed, 0LL)) out = static_cast<std::uint64_t>(*seed);
}

}  // namespace detail

namespace {

void read_settings_cost(http::FieldReader& r, const char* name, double& out, CostSign sign) {
    if (r.optional_default(name, out) && sign == CostSign::non_negative) r.ge(name, out, 0.0);
}

void read_settings_cost(http::FieldReader& r, const char* name, std::optional<double>& out, CostSign sign) {
    // The middle test covers a read that succeeds without a value; there is then nothing to
    // compare.
    if (r.optional(name, out) && out && sign == CostSign::non_negative) r.ge(name, *out, 0.0);
}

}  // namespace

// The four parsed words are dereferenced without a test, so they must be ones the engine's parsers
// know. account(), costs() and execution() hold them to fixed lists.
engine::BacktestConfig BacktestSettings::config() const {
    engine::BacktestConfig config;
    config.start = start.value;
    config.end = end.value;
    config.mode = *engine::parse_price_mode(mode);
    config.symbol = symbol;
    config.timeframe = timeframe;
    config.account_currency = account_currency;
    config.initial_balance = initial_balance;
    config.leverage = leverage;
    config.margin_call_level_pct = margin_call_level_pct;
    config.stop_out_level_pct = stop_out_level_pct;
    config.spread_override_points = spread_override_points;
    config.slippage_mode = *engine::parse_slippage_mode(slippage_mode);
    config.slippage_points = slippage_points;
    config.slippage_max_points = slippage_max_points;
    config.slippage_seed = slippage_seed;
    config.commission_override_per_lot = commission_override_per_lot;
    config.risk_min_lot = risk_min_lot;
    config.risk_max_lot = risk_max_lot;
    config.risk_lot_step = risk_lot_step;
    config.daily_close_hour_utc = daily_close_hour_utc;
    config.intrabar_resolution = *engine::parse_intrabar_resolution(intrabar_resolution);
    config.stop_fill_mode = *engine::parse_stop_fill_mode(stop_fill_mode);
    return config;
}

void BacktestSettingsReader::period() {
    has_start_ = r_.required("start", s_.start);
    has_end_ = r_.required("end", s_.end);
}

void BacktestSettingsReader::account(AccountFields fields) {
    if (r_.optional_default("mode", s_.mode)) r_.literal("mode", s_.mode, {"tick", "m1"});
    if (fields == AccountFields::run) {
        r_.optional("symbol", s_.symbol);
        r_.optional("timeframe", s_.timeframe);
    }
    r_.optional_default("account_currency", s_.account_currency);
    // A session that sends no balance is a problem; a run that sends none keeps 10000.0. Either
    // way zero is refused, as the bound is strict.
    const bool has_balance = fields == AccountFields::session
                                 ? r_.required("initial_balance", s_.initial_balance)
                                 : r_.optional_default("initial_balance", s_.initial_balance);
    if (has_balance) r_.gt("initial_balance", s_.initial_balance, 0.0);
    if (r_.optional_default("leverage", s_.leverage)) r_.gt("leverage", s_.leverage, 0.0);
}

void BacktestSettingsReader::costs(CostSign sign) {
    r_.optional_default("margin_call_level_pct", s_.margin_call_level_pct);
    r_.optional_default("stop_out_level_pct", s_.stop_out_level_pct);
    read_settings_cost(r_, "spread_override_points", s_.spread_override_points, sign);
    if (r_.optional_default("slippage_mode", s_.slippage_mode)) {
        r_.literal("slippage_mode", s_.slippage_mode, {"fixed", "random"});
    }
    read_settings_cost(r_, "slippage_points", s_.slippage_points, sign);
    read_settings_cost(r_, "slippage_max_points", s_.slippage_max_points, sign);
    detail::read_seed(r_, "slippage_seed", s_.slippage_seed);
    read_settings_cost(r_, "commission_override_per_lot", s_.commission_override_per_lot, sign);
}

void BacktestSettingsReader::execution() {
    r_.optional_default("risk_min_lot", s_.risk_min_lot);
    r_.optional_default("risk_max_lot", s_.risk_max_lot);
    r_.optional_default("risk_lot_step", s_.risk_lot_step);
    // Chained so that a bad hour is reported once: -1 fails the first bound and never reaches the
    // second, while 24 passes the first and fails the second.
    if (r_.optional_default("daily_close_hour_utc", s_.daily_close_hour_utc) &&
        r_.ge("daily_close_hour_utc", s_.daily_close_hour_utc, 0)) {
        r_.le("daily_close_hour_utc", s_.daily_close_hour_utc, 23);
    }
    if (r_.optional_default("intrabar_resolution", s_.intrabar_resolution)) {
        r_.literal("intrabar_resolution", s_.intrabar_resolution, {"path", "worst_case"});
    }
    if (r_.optional_default("stop_fill_mode", s_.stop_fill_mode)) {
        r_.literal("stop_fill_mode", s_.stop_fill_mode, {"at_level", "next_event"});
    }
}

void BacktestSettingsReader::check_period(DateCheck when) {
    if (!has_start_ || !has_end_) return;
    // Looks at every problem reported so far, so a body using when_clean reads its own fields
    // before this call.
    if (when == DateCheck::when_clean && !r_.ok()) return;
    // Strictly later: a period whose end equals its start is refused.
    r_.check(s_.end.value > s_.start.value, {}, http::kEndAfterStartMessage);
}

}  // namespace corvane::ui::schemas
