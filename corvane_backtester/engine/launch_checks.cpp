/*
 * Refuses a backtest before it starts when its settings or stored data cannot carry it. Both
 * require_launchable overloads check settings before data, so a bad timeframe or lot limit is
 * reported ahead of absent history. Refused settings leave as RunSettingsError and absent data as
 * NoStoredDataError, while missing_run_data answers with a message or nullopt instead of throwing
 * for absent data.
 */
#include "corvane_backtester/engine/launch_checks.hpp"

#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/data/timeframe.hpp"
#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/strategy.hpp"

namespace corvane::engine {

namespace {

// The run's own refusal of a setting, raised here before anything of the run exists.
template <class Check>
void refuse_as_the_run_would(Check&& check) {
    try {
        check();
    } catch (const common::BadInputError& e) {
        // Only the message is carried over; exceptions of other types pass through unchanged.
        throw RunSettingsError(e.what());
    } catch (const StrategyError& e) {
        throw RunSettingsError(e.what());
    }
}

void require_runnable_settings(std::string_view symbol, const std::optional<std::string>& timeframe,
                               const BacktestConfig& config) {
    // Parsed only for the exception a bad value raises; the result is dropped, and an absent
    // timeframe is not checked.
    if (timeframe) refuse_as_the_run_would([&] { data::parse_timeframe(*timeframe); });
    const config::SymbolSpec* spec = symbol.empty() ? nullptr : config::load_symbols()->find(symbol);
    const config::VolumeLimits lots =
        config::volume_limits(spec, config.risk_min_lot, config.risk_max_lot, config.risk_lot_step);
    refuse_as_the_run_would([&] { check_lot_limits(lots.min, lots.max, lots.step); });
}

void require_launchable_data(const std::filesystem::path& data_root, std::string_view symbol,
                             const BacktestConfig& config) {
    if (auto missing = missing_run_data(data_root, symbol, config)) throw NoStoredDataError(*missing);
    if (symbol.empty()) return;
    std::optional<InstrumentSpec> spec;
    try {
        spec = find_instrument_spec(nullptr, symbol);
    } catch (const SymbolNotFoundError&) {
        // A symbol without an instrument spec is not refused here; only the currency check is
        // skipped.
        return;
    }
    // Stands outside the try, so that a SymbolNotFoundError raised here would reach the caller
    // instead of passing as success.
    require_convertible_account(symbol, *spec, config.account_currency);
}

}  // namespace

std::string tick_run_without_ticks(std::string_view symbol, UtcMicros start, UtcMicros end) {
    return "No hay ticks almacenados para '" + std::string(symbol) + "' entre " + common::message_utc(start) + " y " +
           common::message_utc(end) +
           ", y un backtest en modo tick necesita ticks en su periodo: importa ticks de ese periodo o elige el "
           "modo m1, que recorre sus barras M1.";
}

std::optional<std::string> missing_run_data(const std::filesystem::path& data_root, std::string_view symbol,
                                            const BacktestConfig& config) {
    if (auto missing = missing_stored_data(data_root, symbol, config.start, config.end)) return missing;
    // Ticks are looked up only once the general check has passed; an m1 run ends here with
    // nullopt.
    if (symbol.empty() || config.mode != PriceMode::tick) return std::nullopt;
    if (data::shared_store(data_root)->has_rows(symbol, config.start, config.end, data::Granularity::tick)) {
        return std::nullopt;
    }
    return tick_run_without_ticks(symbol, config.start, config.end);
}

void require_launchable(const std::filesystem::path& data_root, std::string_view symbol, const BacktestConfig& config) {
    require_runnable_settings(symbol, config.timeframe, config);
    require_launchable_data(data_root, symbol, config);
}

void require_launchable(const std::filesystem::path& data_root, const StrategyClass& strategy_cls,
                        const ParamOverrides& params, const BacktestConfig& config) {
    // Run for its errors alone: the resolved parameters are discarded.
    refuse_as_the_run_would([&] { resolve_params(strategy_cls.name(), strategy_cls.param_specs(), params); });
    // Only an absent symbol falls back to the class's own; an empty string set in the config is
    // kept and skips the tick and currency checks.
    const std::string symbol = config.symbol.value_or(strategy_cls.symbol());
    require_runnable_settings(symbol, config.timeframe.value_or(strategy_cls.timeframe()), config);
    require_launchable_data(data_root, symbol, config);
}

}  // namespace corvane::engine
