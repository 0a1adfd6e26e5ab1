/*
 * Replays the closed trades of a journal in random order, many times over, and reports how far
 * profit, drawdown and losing streaks spread. run_monte_carlo checks its input, reduces each trade
 * to a TradeInput and calls simulate once per simulation, all drawing from one generator whose
 * state carries over from call to call. The state before each simulation is noted, so that after
 * ranking by net profit a few of them can be run again, this time recording their curve. The
 * result is stored as JSON in the run folder and read back from there.
 */
#include "corvane_backtester/engine/monte_carlo.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/engine/rng.hpp"

namespace corvane::engine {

namespace fs = std::filesystem;
using common::ojson;

namespace {

constexpr double kDefaultTickSize = 0.0001;

// What one simulation needs of a trade, read once before the first simulation.
struct TradeInput {
    double net = 0.0;
    bool slippable = false;  // an extra-slippage draw applies
    double tick_size = 0.0;
    double money_per_unit = 0.0;  // |gross| / |close - open|: volume, contract and conversion in one
};

// The extremes are kept over the whole sequence, not taken at its end: a simulation that finishes
// in profit can still be ruined or in violation.
struct SimulationOutcome {
    double net_profit = 0.0;
    double max_drawdown_pct = 0.0;
    std::int64_t max_losing_streak = 0;
    bool ruined = false;
    bool prop_violated = false;
};

// The tick size of the symbol: from the given specs when there are any, else the catalogue;
// 0.0001 when neither holds a spec with one.
double tick_size_of(const std::optional<SymbolSpecMap>& specs, const std::string& symbol,
                    std::shared_ptr<const config::SymbolCatalog>& catalogue) {
    const config::SymbolSpec* spec = nullptr;
    // Given specs replace the catalogue completely: a symbol they lack gets the default tick size
    // and is not looked up in the catalogue.
    if (specs && !specs->empty()) {
        auto it = specs->find(symbol);
        if (it != specs->end()) spec = &it->second;
    } else {
        // Loaded at most once per preparation, since the caller owns the pointer and passes it in
        // for each symbol. That also keeps alive the catalogue that spec points into.
        if (!catalogue) catalogue = config::load_symbols();
        spec = catalogue->find(symbol);
    }
    if (spec == nullptr || !spec->has("tick_size")) return kDefaultTickSize;
    return spec->tick_size();
}

std::vector<TradeInput> prepare_trades(const std::vector<ClosedTrade>& trades, const MonteCarloConfig& config,
                                       const std::optional<SymbolSpecMap>& specs) {
    std::vector<TradeInput> inputs;
    inputs.reserve(trades.size());
    std::shared_ptr<const config::SymbolCatalog> catalogue;  // read only when some trade needs it
    std::unordered_map<std::string, double> ticks;
    for (const ClosedTrade& t : trades) {
        TradeInput in;
        in.net = t.pnl_account_currency;
        // An unmoved price or a zero gross result gives no price-to-money ratio: no cost, no draw.
        if (config.extra_slippage_points > 0.0 && t.close_price != t.open_price &&
            t.pnl_gross_account_currency != 0.0) {
            in.slippable = true;
            auto it = ticks.find(t.symbol);
            // The tick size is resolved once per symbol, however many trades share it.
            if (it == ticks.end()) it = ticks.emplace(t.symbol, tick_size_of(specs, t.symbol, catalogue)).first;
            in.tick_size = it->second;
            // A gross result of 50 on a move from 1.1000 to 1.1050 makes 10,000 per unit of price,
            // so a tick of 0.0001 is worth 1 in account currency. Absolute values make the ratio
            // positive for long and short trades, winning or losing.
            in.money_per_unit = std::abs(t.pnl_gross_account_currency) / std::abs(t.close_price - t.open_price);
        }
        inputs.push_back(in);
    }
    return inputs;
}

// One simulated sequence. Everything it draws comes from rng in a fixed order (the whole
// resampling order, then per trade omission and slippage), so setting rng back to the state it
// had before the call replays the same simulation exactly.
SimulationOutcome simulate(SlippageRng& rng, std::span<const TradeInput> trades, const MonteCarloConfig& config,
                           double initial_balance, std::int64_t trades_per_day, std::vector<std::size_t>& order,
                           std::vector<CurvePoint>* curve) {
    const std::size_t n = trades.size();
    // A buffer lent by the caller, so that simulations need not allocate one each. Both methods
    // overwrite every entry.
    order.resize(n);
    if (config.resample_method == ResampleMethod::permutation) {
        // Starting from the identity order matters for replays: shuffling what the previous
        // simulation left behind would give another order from the same random state.
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Fisher-Yates from the back: each position swaps with one at or before it. Every trade
        // appears exactly once, so without omission or slippage the net profit is the same in all
        // simulations, up to rounding, and only drawdown and streaks vary.
        for (std::size_t i = n; i > 1; --i) {
            const auto j = static_cast<std::size_t>(rng.bounded(i));
            std::swap(order[i - 1], order[j]);
        }
    } else {
        // Drawn with replacement: a trade may come up several times or not at all, so net profit
        // varies too.
        for (std::size_t& index : order) index = static_cast<std::size_t>(rng.bounded(n));
    }

    double equity = initial_balance;
    double peak = initial_balance;
    // Equity at the start of the current simulated day, the base of the daily loss limit.
    double anchor = initial_balance;
    std::int64_t since_anchor = 0;
    std::int64_t streak = 0;
    std::int64_t step = 0;
    SimulationOutcome out;
    if (curve != nullptr) {
        curve->clear();
        curve->push_back(CurvePoint{.step = 0, .equity = initial_balance});
    }
    const bool omission = config.omission_pct > 0.0;
    for (const std::size_t index : order) {
        const TradeInput& trade = trades[index];
        // An omitted trade draws no slippage and advances neither the step nor the day. With
        // omission off no number is drawn here, so switching it on changes every later draw under
        // the same seed.
        if (omission && rng.uniform(100.0) < config.omission_pct) continue;
        ++step;
        double result = trade.net;
        if (trade.slippable) {
            const double points = rng.uniform(config.extra_slippage_points);
            // With 3 points drawn, a tick of 0.0001 and 10,000 per unit, the trade loses 3 more.
            // This can turn a small win into a loss.
            result += -points * trade.tick_size * trade.money_per_unit;
        }
        // Taken before the result is added, so that the first trade of a day counts towards that
        // day's loss. With 3 trades per day the anchor moves before trades 1, 4 and 7.
        // trades_per_day must be at least 1, or the modulo divides by zero.
        if (since_anchor == 0) anchor = equity;
        since_anchor = (since_anchor + 1) % trades_per_day;

        equity += result;
        // A zero result extends the losing streak, as it does in compute_metrics.
        streak = result <= 0.0 ? streak + 1 : 0;
        out.max_losing_streak = std::max(out.max_losing_streak, streak);

        // Raised before the drawdown is measured, so a new high gives 0 and not a negative fall.
        peak = std::max(peak, equity);
        const double drawdown = peak > 0.0 ? (peak - equity) / peak * 100.0 : 0.0;
        out.max_drawdown_pct = std::max(out.max_drawdown_pct, drawdown);

        // Reaching a limit already violates it, and the mark is not taken back. The sequence runs
        // on, so profit and drawdown still cover all its trades.
        if (config.prop_max_drawdown_pct && drawdown >= *config.prop_max_drawdown_pct) out.prop_violated = true;
        // An anchor of 10,000 and an equity of 9,500 is a loss of 5%, which violates a limit of 5.
        // Gains earlier in the same day offset it, since only the net change since the anchor
        // counts.
        if (config.prop_daily_loss_limit_pct && anchor > 0.0 &&
            (anchor - equity) / anchor * 100.0 >= *config.prop_daily_loss_limit_pct) {
            out.prop_violated = true;
        }
        if (curve != nullptr) curve->push_back(CurvePoint{.step = step, .equity = equity});
    }
    out.net_profit = equity - initial_balance;
    // Ruin means a fall of this percentage from the highest equity so far, not an empty account.
    out.ruined = out.max_drawdown_pct >= config.ruin_drawdown_pct;
    return out;
}

void require_finite(double value, std::string_view name) {
    if (!std::isfinite(value)) throw InvalidArgumentError(std::string(name) + " debe ser un número finito");
}

// A NaN limit would compare false against everything and pass silently as never reached, so
// settings are checked before anything is simulated.
void validate(const MonteCarloConfig& config, double initial_balance) {
    if (config.n_simulations < 1) throw InvalidArgumentError("n_simulations debe ser >= 1");
    require_finite(initial_balance, "initial_balance");
    require_finite(config.extra_slippage_points, "extra_slippage_points");
    require_finite(config.omission_pct, "omission_pct");
    require_finite(config.ruin_drawdown_pct, "ruin_drawdown_pct");
    if (config.prop_daily_loss_limit_pct)
        require_finite(*config.prop_daily_loss_limit_pct, "prop_daily_loss_limit_pct");
    if (config.prop_max_drawdown_pct) require_finite(*config.prop_max_drawdown_pct, "prop_max_drawdown_pct");
}

}  // namespace

std::string_view to_string(ResampleMethod method) {
    switch (method) {
        case ResampleMethod::bootstrap:
            return "bootstrap";
        case ResampleMethod::permutation:
            return "permutation";
    }
    // Reached only by a value outside the enum, for instance one cast from an integer.
    return "bootstrap";
}

// Matches exactly, case included, and leaves it to the caller to deal with an unknown name.
std::optional<ResampleMethod> parse_resample_method(std::string_view text) {
    if (text == "bootstrap") return ResampleMethod::bootstrap;
    if (text == "permutation") return ResampleMethod::permutation;
    return std::nullopt;
}

ojson to_dict(const MonteCarloConfig& config) {
    ojson o = ojson::object();
    o["n_simulations"] = config.n_simulations;
    // null stands for a run that was given no seed and drew its own.
    o["seed"] = config.seed ? ojson(*config.seed) : ojson(nullptr);
    o["resample_method"] = std::string(to_string(config.resample_method));
    o["extra_slippage_points"] = config.extra_slippage_points;
    o["omission_pct"] = config.omission_pct;
    o["ruin_drawdown_pct"] = config.ruin_drawdown_pct;
    o["prop_daily_loss_limit_pct"] = common::value_or_null(config.prop_daily_loss_limit_pct);
    o["prop_max_drawdown_pct"] = common::value_or_null(config.prop_max_drawdown_pct);
    return o;
}

ojson to_dict(const MonteCarloResult& result) {
    ojson o = ojson::object();
    o["n_simulations"] = result.n_simulations;
    o["config"] = to_dict(result.config);
    o["net_profit_percentiles"] = to_dict(result.net_profit_percentiles);
    o["max_drawdown_pct_percentiles"] = to_dict(result.max_drawdown_pct_percentiles);
    o["max_consecutive_losses_percentiles"] = to_dict(result.max_consecutive_losses_percentiles);
    o["probability_of_ruin_pct"] = result.probability_of_ruin_pct;
    // Without a limit the key is left out altogether, whereas the unset limits themselves appear
    // in the config as null.
    if (result.probability_of_prop_violation_pct) {
        o["probability_of_prop_violation_pct"] = *result.probability_of_prop_violation_pct;
    }
    ojson curves = ojson::array();
    for (const auto& curve : result.sample_equity_curves) {
        ojson points = ojson::array();
        for (const CurvePoint& p : curve) {
            ojson point = ojson::object();
            point["step"] = p.step;
            point["equity"] = p.equity;
            points.push_back(std::move(point));
        }
        curves.push_back(std::move(points));
    }
    o["sample_equity_curves"] = std::move(curves);
    return o;
}

std::int64_t trades_per_day(std::span<const ClosedTrade> trades) {
    if (trades.empty()) return 1;
    std::unordered_set<std::int64_t> dates;
    // Flooring gives each close time its UTC day number, so the set counts the days on which
    // something closed; days without a close do not lower the average.
    for (const ClosedTrade& t : trades) dates.insert(common::floor_div(t.close_time, common::kMicrosPerDay));
    // 5 trades over 2 dates give 2.5, which rounds to 2; 7 over 2 give 3.5, which rounds to 4.
    const double ratio = static_cast<double>(trades.size()) / static_cast<double>(dates.size());
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(common::py_round(ratio, 0)));
}

MonteCarloResult run_monte_carlo(const TradeJournal& journal, double initial_balance, const MonteCarloConfig& config,
                                 const std::optional<SymbolSpecMap>& symbols_spec) {
    const std::vector<ClosedTrade>& trades = journal.trades_view();
    // Tested first, so an empty journal is reported ahead of a bad setting. It also means that
    // simulate has at least one trade to draw from.
    if (trades.empty()) throw InvalidArgumentError("no hay trades cerrados sobre los que correr Monte Carlo");
    validate(config, initial_balance);

    const std::vector<TradeInput> inputs = prepare_trades(trades, config, symbols_spec);
    const std::int64_t per_day = trades_per_day(trades);
    SlippageRng rng(config.seed ? *config.seed : entropy_seed());

    const auto n_sims = static_cast<std::size_t>(config.n_simulations);
    std::vector<double> net_profits(n_sims);
    std::vector<double> drawdowns(n_sims);
    std::vector<double> streaks(n_sims);
    // A curve is kept only for the few sample simulations: each simulation's starting state is
    // noted, and the samples are replayed from it once the ranking is known.
    std::vector<RngState> starts(n_sims);
    std::vector<std::size_t> order;
    std::int64_t ruined = 0;
    std::int64_t violated = 0;
    for (std::size_t i = 0; i < n_sims; ++i) {
        // Must come before simulate, which advances the generator.
        starts[i] = rng.state();
        const SimulationOutcome out = simulate(rng, inputs, config, initial_balance, per_day, order, nullptr);
        net_profits[i] = out.net_profit;
        drawdowns[i] = out.max_drawdown_pct;
        // Streaks are whole numbers, held as doubles because percentiles takes doubles.
        streaks[i] = static_cast<double>(out.max_losing_streak);
        ruined += out.ruined ? 1 : 0;
        violated += out.prop_violated ? 1 : 0;
    }

    MonteCarloResult result;
    result.n_simulations = config.n_simulations;
    result.config = config;
    result.net_profit_percentiles = percentiles(net_profits, kMonteCarloPercentileLevels);
    result.max_drawdown_pct_percentiles = percentiles(drawdowns, kMonteCarloPercentileLevels);
    result.max_consecutive_losses_percentiles = percentiles(streaks, kMonteCarloPercentileLevels);
    const auto sims = static_cast<double>(n_sims);
    result.probability_of_ruin_pct = static_cast<double>(ruined) / sims * 100.0;
    if (config.prop_daily_loss_limit_pct || config.prop_max_drawdown_pct) {
        result.probability_of_prop_violation_pct = static_cast<double>(violated) / sims * 100.0;
    }

    // Ranks simulation numbers from worst to best net profit. The stable sort keeps ties in
    // simulation order, so a given seed picks the same samples each time.
    std::vector<std::size_t> ranked(n_sims);
    std::iota(ranked.begin(), ranked.end(), std::size_t{0});
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](std::size_t a, std::size_t b) { return net_profits[a] < net_profits[b]; });
    std::vector<std::size_t> picks;
    for (const double fraction : kSampleCurveFractions) {
        // Truncated to a rank: 1000 simulations give 0, 249, 499, 749 and 999.
        const auto index = std::min(static_cast<std::size_t>(fraction * static_cast<double>(n_sims - 1)), n_sims - 1);
        // Few simulations make fractions coincide: three give ranks 0, 0, 1, 1, 2, kept as 0, 1,
        // 2. The fractions ascend, so comparing with the last pick is enough.
        if (picks.empty() || picks.back() != index) picks.push_back(index);
    }
    for (const std::size_t pick : picks) {
        std::vector<CurvePoint> curve;
        // One more than the trades, for the starting balance at step 0. Omitted trades leave the
        // curve shorter.
        curve.reserve(inputs.size() + 1);
        // The replay matches only if every other argument is the same as in the first pass. Its
        // outcome is dropped, as it is already counted.
        rng.set_state(starts[ranked[pick]]);
        simulate(rng, inputs, config, initial_balance, per_day, order, &curve);
        result.sample_equity_curves.push_back(std::move(curve));
    }
    return result;
}

fs::path save_monte_carlo(const MonteCarloResult& result, const fs::path& run_dir) {
    const fs::path path = run_dir / MONTECARLO_FILE;
    // The settings are written along with the figures, so the stored file tells how they were
    // obtained.
    common::write_file_atomic(path, common::dump_pretty(to_dict(result), false));
    return path;
}

// Answers the stored JSON as it is, without rebuilding a MonteCarloResult.
ojson load_monte_carlo(const fs::path& run_dir) { return read_run_json(run_dir / MONTECARLO_FILE); }

}  // namespace corvane::engine
