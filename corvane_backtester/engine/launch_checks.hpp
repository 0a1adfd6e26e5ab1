#pragma once

// What a launch checks before its run starts, so that a run that would fail is refused by the
// request itself, with the words the run would end with, and leaves nothing behind.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/engine/runner.hpp"

namespace corvane::engine {

// NoStoredDataError's text for a tick run over a period that holds M1 bars but no tick.
std::string tick_run_without_ticks(std::string_view symbol, UtcMicros start, UtcMicros end);

// missing_stored_data, and for a tick run also a period without ticks (tick_run_without_ticks).
std::optional<std::string> missing_run_data(const std::filesystem::path& data_root, std::string_view symbol,
                                            const BacktestConfig& config);

// What every launch (backtest, optimisation, hypothesis, candidate run) checks before its run
// starts, each with RunSettingsError in the run's own words: the config's timeframe, the lot
// limits as the run takes them (the catalogue's own for those left at their defaults); then
// NoStoredDataError for a period without the data its mode reads (missing_run_data), then an
// account currency that the run can convert into with its symbol's own prices
// (require_convertible_account, with the catalogue's spec). A symbol the catalogue lacks, or an
// empty one, is left to the run, which names it.
void require_launchable(const std::filesystem::path& data_root, std::string_view symbol, const BacktestConfig& config);

// The same for a run of `strategy_cls`: first its parameters (a name it does not declare is
// refused as the run would refuse it), with the class's symbol and timeframe where the config
// sets none. The class is the one the launch resolved; a user class's parameters are those its
// listing worker declared, so no user code runs here.
void require_launchable(const std::filesystem::path& data_root, const StrategyClass& strategy_cls,
                        const ParamOverrides& params, const BacktestConfig& config);

}  // namespace corvane::engine
