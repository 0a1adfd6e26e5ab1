/*
 * Runs a strategy over a period of stored data and gathers the outcome in one result. The run
 * applies the configuration's overrides to its own symbol specs, builds the account, broker and
 * simulation from them, binds and initialises the strategy, then steps through the events, calling
 * the hooks and sampling equity after each bar. Metrics are computed once the hooks are over, from
 * the journal and the equity curve. Around that stand the JSON forms of configuration and
 * parameters, the check that a period has stored rows, the split into two consecutive runs, and
 * the saving of a result with its manifest.
 */
#include "corvane_backtester/engine/runner.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "corvane_backtester/common/memory.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/launch_checks.hpp"
#include "corvane_backtester/engine/run_watch.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::engine {

using common::ojson;

namespace {

std::shared_ptr<spdlog::logger> runner_log() {
    static const auto logger = logging::get_logger("corvane_backtester.engine.runner");
    return logger;
}

SymbolSpecMap catalogue_map() {
    SymbolSpecMap out;
    for (const config::SymbolSpec& spec : *config::load_symbols()) out.emplace(spec.symbol(), spec);
    return out;
}

// The run's own copy of the specs; an override never reaches the shared catalogue.
SymbolSpecMap run_specs(const std::optional<SymbolSpecMap>& given, const BacktestConfig& config,
                        const std::string& symbol) {
    // Given specs replace the catalogue whole; the two are not merged, so a symbol missing from
    // the given map stays missing.
    SymbolSpecMap specs = given ? *given : catalogue_map();
    if (!config.spread_override_points && !config.commission_override_per_lot) return specs;
    const auto it = specs.find(symbol);
    // Without a spec for the symbol there is nothing for an override to change, and the map goes
    // back as it is.
    if (it == specs.end()) return specs;
    // The override is written into a copy of the raw JSON and the spec is constructed again from
    // it, so the new value goes through the same constructor as a catalogue value. Other symbols
    // in the map keep their own spread and commission.
    ojson raw = it->second.raw();
    if (config.spread_override_points) raw["spread_typical_points"] = *config.spread_override_points;
    if (config.commission_override_per_lot) raw["commission_per_lot"] = *config.commission_override_per_lot;
    it->second = config::SymbolSpec(symbol, std::move(raw));
    return specs;
}

// A broker refusal inside a hook skips the rest of that call; every other failure ends the run.
template <class F>
void guarded(const std::optional<std::string>& run_id, const char* hook, F&& call) {
    // Noted before the call and not withdrawn after it: for a watcher, the hook stays the current
    // one until the next note.
    note_strategy_code(hook);
    try {
        call();
    } catch (const BrokerError& e) {
        // Nothing is rolled back here: what the hook did before the refused order stands, and only
        // the rest of that call is lost.
        runner_log()->warn("backtest {}: orden rechazada en {}, se omite y continúa la simulación: {}",
                           run_id.value_or("?"), hook, e.what());
    }
}

// Share of the period that has passed at t. With start 0, end 4,000,000 and t 1,000,000
// microseconds, the span is 4 seconds and the result 0.25. The floor on the span keeps the
// division defined for an empty period, and the clamp holds an event outside the period to 0 or 1.
double progress_fraction(UtcMicros t, UtcMicros start, UtcMicros end) {
    const double span = std::max(static_cast<double>(end - start) / 1e6, 1e-9);
    return std::clamp(static_cast<double>(t - start) / 1e6 / span, 0.0, 1.0);
}

template <class E>
std::string enum_text(E value) {
    return std::string(to_string(value));
}

// A missing key and a null both give the fallback, but a text the parser does not know throws, so
// that a misspelt mode does not quietly run as the default.
template <class E, class Parse>
E enum_field(const ojson& data, const char* key, E fallback, Parse parse) {
    if (!data.contains(key) || data[key].is_null()) return fallback;
    if (auto v = parse(data[key].get<std::string>())) return *v;
    throw InvalidArgumentError(std::string("valor inválido para ") + key + ": " + data[key].dump());
}

// Missing and null both read as unset, which matches the null that to_dict writes for an empty
// optional.
template <class T>
std::optional<T> optional_field(const ojson& data, const char* key) {
    if (!data.contains(key) || data[key].is_null()) return std::nullopt;
    return data[key].get<T>();
}

// The period has no fallback: at() throws when the key is missing, and a text that does not parse
// with its offset required is refused.
UtcMicros instant_field(const ojson& data, const char* key) {
    const std::string text = data.at(key).get<std::string>();
    if (auto t = common::parse_iso_instant(text, common::OffsetRule::require)) return *t;
    throw InvalidArgumentError(std::string("instante inválido para ") + key + ": " + text);
}

}  // namespace

void BacktestConfig::validate() const {
    // The comparison is strict, so a period whose start equals its end is refused as well.
    if (!(start < end)) {
        throw InvalidArgumentError("start (" + common::message_utc(start) + ") debe ser anterior a end (" +
                                   common::message_utc(end) + ")");
    }
}

// Counterpart of backtest_config_from_dict, with the same keys: a field added to one and not to
// the other is lost on the way there and back. Empty optionals are written as null rather than
// left out.
ojson to_dict(const BacktestConfig& c) {
    ojson d = ojson::object();
    d["start"] = common::iso_utc(c.start);
    d["end"] = common::iso_utc(c.end);
    d["mode"] = enum_text(c.mode);
    d["symbol"] = c.symbol ? ojson(*c.symbol) : ojson(nullptr);
    d["timeframe"] = c.timeframe ? ojson(*c.timeframe) : ojson(nullptr);
    d["account_currency"] = c.account_currency;
    d["initial_balance"] = c.initial_balance;
    d["leverage"] = c.leverage;
    d["margin_call_level_pct"] = c.margin_call_level_pct;
    d["stop_out_level_pct"] = c.stop_out_level_pct;
    d["spread_override_points"] = c.spread_override_points ? ojson(*c.spread_override_points) : ojson(nullptr);
    d["slippage_mode"] = enum_text(c.slippage_mode);
    d["slippage_points"] = c.slippage_points;
    d["slippage_max_points"] = c.slippage_max_points;
    d["slippage_seed"] = c.slippage_seed ? ojson(*c.slippage_seed) : ojson(nullptr);
    d["commission_override_per_lot"] =
        c.commission_override_per_lot ? ojson(*c.commission_override_per_lot) : ojson(nullptr);
    d["risk_min_lot"] = c.risk_min_lot;
    d["risk_max_lot"] = c.risk_max_lot;
    d["risk_lot_step"] = c.risk_lot_step;
    d["rollover_hour_utc"] = c.rollover_hour_utc;
    d["daily_close_hour_utc"] = c.daily_close_hour_utc;
    d["intrabar_resolution"] = enum_text(c.intrabar_resolution);
    d["stop_fill_mode"] = enum_text(c.stop_fill_mode);
    return d;
}

// Fields left out keep the defaults of BacktestConfig. Null is treated in two ways: the enum and
// optional fields accept it, while the fields read through value() take their default only when
// the key is missing and throw on a null. The order of start and end is not checked here;
// run_backtest does that through validate.
BacktestConfig backtest_config_from_dict(const ojson& d) {
    BacktestConfig c;
    c.start = instant_field(d, "start");
    c.end = instant_field(d, "end");
    c.mode = enum_field(d, "mode", c.mode, parse_price_mode);
    c.symbol = optional_field<std::string>(d, "symbol");
    c.timeframe = optional_field<std::string>(d, "timeframe");
    c.account_currency = d.value("account_currency", c.account_currency);
    c.initial_balance = d.value("initial_balance", c.initial_balance);
    c.leverage = d.value("leverage", c.leverage);
    c.margin_call_level_pct = d.value("margin_call_level_pct", c.margin_call_level_pct);
    c.stop_out_level_pct = d.value("stop_out_level_pct", c.stop_out_level_pct);
    c.spread_override_points = optional_field<double>(d, "spread_override_points");
    c.slippage_mode = enum_field(d, "slippage_mode", c.slippage_mode, parse_slippage_mode);
    c.slippage_points = d.value("slippage_points", c.slippage_points);
    c.slippage_max_points = d.value("slippage_max_points", c.slippage_max_points);
    c.slippage_seed = optional_field<std::uint64_t>(d, "slippage_seed");
    c.commission_override_per_lot = optional_field<double>(d, "commission_override_per_lot");
    c.risk_min_lot = d.value("risk_min_lot", c.risk_min_lot);
    c.risk_max_lot = d.value("risk_max_lot", c.risk_max_lot);
    c.risk_lot_step = d.value("risk_lot_step", c.risk_lot_step);
    c.rollover_hour_utc = d.value("rollover_hour_utc", c.rollover_hour_utc);
    c.daily_close_hour_utc = d.value("daily_close_hour_utc", c.daily_close_hour_utc);
    c.intrabar_resolution = enum_field(d, "intrabar_resolution", c.intrabar_resolution, parse_intrabar_resolution);
    c.stop_fill_mode = enum_field(d, "stop_fill_mode", c.stop_fill_mode, parse_stop_fill_mode);
    return c;
}

ojson params_to_json(const ParamValues& params) {
    ojson out = ojson::object();
    for (const auto& [name, v] : params) {
        // A whole parameter is written as a JSON integer so that params_from_json reads it back as
        // whole: 14 stays 14, where a plain double would come out as 14.0 and return with the flag
        // unset.
        if (v.whole) {
            out[name] = static_cast<std::int64_t>(v.value);
        } else {
            out[name] = v.value;
        }
    }
    return out;
}

// An empty curve gives an empty array, not null, because the value starts out as an array.
ojson equity_curve_json(const std::vector<EquityPoint>& curve) {
    ojson out = ojson::array();
    for (const EquityPoint& p : curve) {
        ojson point = ojson::object();
        point["timestamp_utc"] = common::iso_utc(p.timestamp_utc);
        point["equity"] = p.equity;
        out.push_back(std::move(point));
    }
    return out;
}

ParamOverrides params_from_json(const ojson& params) {
    ParamOverrides out;
    if (params.is_null()) return out;
    if (!params.is_object()) throw InvalidArgumentError("params debe ser un objeto nombre → número");
    for (auto it = params.begin(); it != params.end(); ++it) {
        const ojson& v = it.value();
        if (v.is_number_integer()) {
            out[it.key()] = {v.get<double>(), true};
        } else if (v.is_number_float()) {
            out[it.key()] = {v.get<double>(), false};
        } else {
            throw InvalidArgumentError("el parámetro '" + it.key() + "' debe ser un número, no " + v.dump());
        }
    }
    return out;
}

// Returns nothing when the period has data and the message to show when it does not. The same pass
// over the inventory answers two questions: whether some partition's range touches the period, and
// the earliest and latest instants stored, which the message quotes.
std::optional<std::string> missing_stored_data(const std::filesystem::path& data_root, std::string_view symbol,
                                               UtcMicros start, UtcMicros end) {
    if (symbol.empty()) return std::nullopt;
    const auto store = data::shared_store(data_root);
    std::optional<UtcMicros> first;
    std::optional<UtcMicros> last;
    bool overlaps = false;
    for (const data::SymbolInventory& entry : store->symbol_inventory(symbol)) {
        for (const data::YearPartitionInfo& year : entry.years) {
            // A partition without a known range can neither prove an overlap nor widen the quoted
            // range.
            if (!year.min_ts || !year.max_ts) continue;
            // Both ends are inclusive: a partition whose last row falls exactly on start still
            // overlaps.
            overlaps = overlaps || (*year.min_ts <= end && *year.max_ts >= start);
            if (!first || *year.min_ts < *first) first = year.min_ts;
            if (!last || *year.max_ts > *last) last = year.max_ts;
        }
    }
    // A year file's range says only where its rows begin and end: a hole inside it is found by
    // asking for one row of the period.
    if (overlaps && store->has_rows(symbol, start, end)) return std::nullopt;
    const std::string name = "No hay datos almacenados para '" + std::string(symbol) + "'";
    // Both bounds are set from the same partitions, so an empty first means that last is empty
    // too.
    if (!first) return name + " (ni tick ni m1) en " + data_root.string();
    return name + " entre " + common::message_utc(start) + " y " + common::message_utc(end) +
           "; los datos almacenados van de " + common::message_utc(*first) + " a " + common::message_utc(*last) + ".";
}

void require_stored_data(const std::filesystem::path& data_root, std::string_view symbol, UtcMicros start,
                         UtcMicros end) {
    if (auto missing = missing_stored_data(data_root, symbol, start, end)) throw NoStoredDataError(*missing);
}

RunResult run_backtest(const StrategyClass& strategy_cls, const ParamOverrides& params, const BacktestConfig& config,
                       const std::filesystem::path& data_root, const std::optional<SymbolSpecMap>& symbols_spec,
                       const ProgressFn& on_progress, const std::optional<std::string>& run_id,
                       const std::optional<std::string>& split,
                       const std::optional<std::filesystem::path>& trace_spool_root, SharedBars* shared_bars) {
    config.validate();
    // Construction, bind and init are noted directly instead of going through guarded, so a broker
    // refusal in one of them ends the run rather than being skipped.
    note_strategy_code("__init__");
    std::unique_ptr<Strategy> strategy = strategy_cls.create(params);
    if (config.symbol) strategy->set_symbol(*config.symbol);
    if (config.timeframe) strategy->set_timeframe(*config.timeframe);
    // Read back from the strategy after the configuration's values were applied, so its own symbol
    // and timeframe hold wherever the configuration names none.
    const std::string symbol = strategy->symbol();
    const std::string timeframe = strategy->timeframe();
    require_symbol(strategy->class_name(), symbol);

    RunResult result;
    result.run_id = run_id.value_or(new_run_id());
    result.strategy_name = strategy->class_name();
    result.strategy_params = resolve_params(result.strategy_name, strategy->param_specs(), params);
    result.symbol = symbol;
    result.timeframe = timeframe;
    result.config = config;
    result.split = split;
    result.strategy_id = strategy_cls.strategy_id();

    // This one map goes to the account, broker, risk manager, simulation and context, so that an
    // override holds for all of them.
    const SymbolSpecMap specs = run_specs(symbols_spec, config, symbol);
    const auto spec_it = specs.find(symbol);
    // The limits are worked out once and given to both the broker and the risk manager, so that
    // the sizes one computes and the other accepts rest on the same minimum, maximum and step.
    const config::VolumeLimits lots =
        config::volume_limits(spec_it == specs.end() ? nullptr : &spec_it->second, config.risk_min_lot,
                              config.risk_max_lot, config.risk_lot_step);

    // Account, journal and broker live on the heap and belong to the result, so their addresses
    // stay the same when the result is moved to the caller.
    result.account = std::make_unique<Account>(config.account_currency, config.initial_balance, config.leverage,
                                               config.margin_call_level_pct, config.stop_out_level_pct, specs);
    result.journal = std::make_unique<TradeJournal>();
    BrokerSettings settings;
    settings.mode = config.mode;
    settings.slippage = {config.slippage_mode, config.slippage_points, config.slippage_max_points};
    settings.symbols = specs;
    settings.rollover_hour_utc = config.rollover_hour_utc;
    settings.slippage_seed = config.slippage_seed;
    settings.intrabar_resolution = config.intrabar_resolution;
    settings.stop_fill_mode = config.stop_fill_mode;
    settings.min_lot = lots.min;
    settings.max_lot = lots.max;
    settings.lot_step = lots.step;
    result.broker = std::make_unique<SimBroker>(*result.account, std::move(settings), result.journal.get());
    RiskManager risk(config.account_currency, lots.min, lots.max, lots.step, specs);

    // Reading the bars is the engine's own work, however long it takes.
    note_own_work();
    Simulation simulation(data_root, *result.broker, {symbol}, config.start, config.end, config.mode, timeframe, specs,
                          config.daily_close_hour_utc, shared_bars);
    // A reference into the simulation, also handed to the context: the simulation has to outlive
    // both uses.
    HistoryView& primary = simulation.histories().get(symbol);
    StrategyContext context(*result.broker, *result.account, risk, primary,
                            StrategyContextConfig{.data_root = data_root,
                                                  .mode = config.mode,
                                                  .start = config.start,
                                                  .end = config.end,
                                                  .daily_close_hour_utc = config.daily_close_hour_utc,
                                                  .symbols_spec = specs,
                                                  .shared_bars = shared_bars});
    note_strategy_code("_bind");
    strategy->bind(context);
    if (trace_spool_root) {
        auto spool = std::make_unique<VisualTraceSpool>(*trace_spool_root);
        // The spool is kept only if the strategy agrees to stream into it; otherwise it is
        // destroyed at the end of this block and the trace is taken from the strategy after the
        // run. Moving the pointer leaves the spool itself in place, so the strategy's reference to
        // it stays good.
        if (strategy->stream_visual_trace(*spool)) result.visual_trace_spool = std::move(spool);
    }
    if (trace_spool_root) result.equity_curve_spool = std::make_unique<EquityCurveSpool>(*trace_spool_root);
    note_strategy_code("init");
    strategy->init();

    // Asked once, after init, and held for the whole loop: a different answer later on changes
    // nothing.
    const bool wants_ticks = strategy->wants_ticks();
    simulation.set_quiet_sub_events_merged(!wants_ticks);
    Account& account = *result.account;
    SimBroker& broker = *result.broker;
    EquityCurveSpool* const curve = result.equity_curve_spool.get();
    // Bars already visible at this point get no on_bar call; the loop delivers those revealed from
    // here on.
    std::size_t seen = primary.size();
    bool any_event = false;
    // One point per bar and one after on_finish: grown in place, the curve would be copied at
    // every doubling and held twice while it is.
    common::reserve_populated(account.equity_curve, account.equity_curve.size() + primary.total_bars() - seen + 1);
    while (const StepResult* step = simulation.step()) {
        any_event = true;
        const UtcMicros t = step->event.timestamp_utc;
        // The context moves to the event's time before the hooks run, so that strategy code does
        // not see the time of the event before.
        context.set_current_timestamp(t);
        context.advance_extra_histories(t);
        // For one event, on_tick comes before the on_bar calls of the bars revealed with it.
        if (wants_ticks) guarded(run_id, "on_tick", [&] { strategy->on_tick(step->event); });

        const std::size_t revealed = primary.size();
        // Bars revealed together (a stretch without events) still get one call each, every call
        // seeing exactly the bars up to its own.
        for (std::size_t k = seen + 1; k <= revealed; ++k) {
            // With 10 bars seen and 13 revealed, k takes 11, 12 and 13: the view is first drawn
            // back to 11 bars, and the last pass leaves it at 13 again. Without this the first
            // call would already see two later bars.
            primary.reveal_up_to(k);
            // Index 0 is the newest visible bar, here the one numbered k.
            const Bar bar = primary.bar(0);
            guarded(run_id, "on_bar", [&] { strategy->on_bar(bar); });
            // Sampled after the hook, so the point reflects what the hook did, and also when a
            // refused order cut the hook short. Bars revealed by the same step share the timestamp
            // t.
            const EquityPoint& point = account.sample_equity_curve(t, broker.positions_view(), broker);
            if (curve) curve->append(point);
        }
        // Moved on only after the loop, so that each revealed bar is delivered once.
        seen = revealed;
        // Called at every step, not once per bar, so the callback has to be cheap or limit its own
        // pace.
        if (on_progress) on_progress(progress_fraction(t, config.start, config.end));
        // Flat and without tick callbacks, nothing looks at the events before the next bar's
        // close; an H1 bar has 240 of them.
        if (!wants_ticks && revealed < primary.total_bars()) {
            // Positions count from zero, so with 13 bars revealed, entry 13 is the close of the
            // fourteenth, the next to appear. The test above keeps the index in range once the
            // last bar is out.
            simulation.skip_idle_events_before(primary.close_times()[revealed]);
        }
    }

    // A tick run that met no tick has run nothing: no result, not an empty one.
    if (config.mode == PriceMode::tick && !any_event) {
        throw NoStoredDataError(tick_run_without_ticks(symbol, config.start, config.end));
    }

    if (strategy->wants_finish()) {
        // Compared after the hook to tell whether on_finish traded.
        const std::size_t fills_before = broker.fills().size();
        guarded(run_id, "on_finish", [&] { strategy->on_finish(); });
        // A closing point is added only if on_finish produced fills; otherwise the last bar's
        // sample already ends the curve. The timestamp is unset when no event set it, and then
        // there is no instant to put a point at. This is the extra place reserved before the loop.
        if (const auto now = context.current_timestamp(); now && broker.fills().size() > fills_before) {
            const EquityPoint& point = account.sample_equity_curve(*now, broker.positions_view(), broker);
            if (curve) curve->append(point);
        }
    }
    // The last event may fall short of the period's end, so completion is reported explicitly.
    if (on_progress) on_progress(1.0);
    // Ends the last hook for the watcher, so that the metrics are not counted against its limit.
    note_own_work();

    result.metrics =
        compute_metrics(*result.journal, account.equity_curve, config.initial_balance, config.start, config.end);
    // The trace ends up in one place: a spool that was streamed into is closed here, and without
    // one the strategy hands over the trace it holds in memory.
    if (result.visual_trace_spool) {
        result.visual_trace_spool->finish();
    } else {
        result.visual_trace = strategy->take_visual_trace();
    }
    result.strategy_spec_json = strategy->spec_json();
    return result;
}

// Runs the strategy twice, on either side of split_at, with otherwise equal settings. Each run
// builds its own strategy, account and broker, so balance and open positions do not carry over:
// the second starts again from the initial balance. A fixed slippage seed is the same for both.
std::pair<RunResult, RunResult> run_in_sample_out_of_sample(const StrategyClass& strategy_cls,
                                                            const ParamOverrides& params, const BacktestConfig& config,
                                                            UtcMicros split_at, const std::filesystem::path& data_root,
                                                            const std::optional<SymbolSpecMap>& symbols_spec,
                                                            const LabelledProgressFn& on_progress) {
    // Strict on both sides so that neither half is empty; checked up front, before the first half
    // spends its time running.
    if (!(config.start < split_at && split_at < config.end)) {
        throw InvalidArgumentError("split_at (" + common::message_utc(split_at) +
                                   ") debe estar estrictamente entre start (" + common::message_utc(config.start) +
                                   ") y end (" + common::message_utc(config.end) + ")");
    }
    // Without a callback this returns an empty function, which run_backtest tests for. The lambda
    // holds on_progress by reference, which is enough because both runs end before this function
    // returns.
    const auto labelled = [&](const char* label) -> ProgressFn {
        if (!on_progress) return {};
        return [&on_progress, label](double f) { on_progress(label, f); };
    };
    BacktestConfig first = config;
    first.end = split_at;
    BacktestConfig second = config;
    second.start = split_at;
    // The halves run one after the other, so progress goes up to 1 twice and the label tells them
    // apart.
    RunResult in_sample = run_backtest(strategy_cls, params, first, data_root, symbols_spec, labelled("in_sample"),
                                       std::nullopt, std::string("in_sample"));
    RunResult out_of_sample = run_backtest(strategy_cls, params, second, data_root, symbols_spec,
                                           labelled("out_of_sample"), std::nullopt, std::string("out_of_sample"));
    return {std::move(in_sample), std::move(out_of_sample)};
}

// The strategy's origin, version, revision and fingerprint are copied from the result, but
// run_backtest sets none of them: a caller that wants them recorded fills them in first.
RunManifest manifest_of(const RunResult& r) {
    RunManifest m;
    m.run_id = r.run_id;
    m.strategy_name = r.strategy_name;
    m.strategy_params = params_to_json(r.strategy_params);
    m.symbol = r.symbol;
    m.timeframe = r.timeframe;
    m.mode = std::string(to_string(r.config.mode));
    m.start = r.config.start;
    m.end = r.config.end;
    m.account_currency = r.config.account_currency;
    m.initial_balance = r.config.initial_balance;
    // The moment the manifest is built, not when the run began; a second call gives a later stamp.
    m.created_at = common::now_utc();
    m.split = r.split;
    m.strategy_origin = r.strategy_origin;
    m.strategy_id = r.strategy_id;
    m.strategy_version = r.strategy_version;
    // The result's parameters were already resolved by the run, so both fields hold the same
    // values.
    m.effective_params = m.strategy_params;
    m.strategy_revision = r.strategy_revision;
    m.strategy_fingerprint = r.strategy_fingerprint;
    return m;
}

// Needs a result that has its journal and account, since both are dereferenced. The two spools are
// optional and passed as null pointers when the run had none.
std::filesystem::path persist(const RunResult& result, const std::filesystem::path& results_root) {
    return save_run(results_root, manifest_of(result), *result.journal, result.account->equity_curve, result.metrics,
                    result.visual_trace, result.strategy_spec_json, result.visual_trace_spool.get(),
                    result.equity_curve_spool.get());
}

}  // namespace corvane::engine
