/*
 * Condenses backtest runs and manual trading journals into JSON that a model can read. Persisted
 * runs are loaded into RunData, and the strategy context sets out each run's manifest values,
 * metrics and a few telling trades, then compares the in-sample with the out-of-sample run. The
 * journal context computes its metrics from the trades and adds signs of risk habits and
 * behaviour. Both builders share the numbering by closing time, the selection of significant
 * trades and the opening keys of a trade summary, so a trade's number and label agree wherever it
 * appears.
 */
#include "corvane_backtester/ai/contexts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/results_store.hpp"

namespace corvane::ai {

namespace fs = std::filesystem;
using common::ojson;
using engine::ClosedTrade;

namespace {

// Returns a reference into the given object, so the object must outlive the result. The file is
// used only to make the error message point to the source.
const ojson& require_key(const ojson& object, const char* key, const fs::path& file) {
    if (!object.is_object() || !object.contains(key)) {
        throw RunDataKeyError("falta la clave '" + std::string(key) + "' en " + file.string());
    }
    return object.at(key);
}

ojson rounded(double value, int digits) { return ojson(common::py_round(value, digits)); }

ojson rounded_percentiles(const std::vector<double>& values, int digits) {
    ojson out = ojson::object();
    for (const auto& [key, value] : engine::percentiles(values)) out[key] = rounded(value, digits);
    return out;
}

// Sample standard deviation, with n - 1, over the absolute mean. For 10 and 20 the mean is 15, the
// squares add up to 50, the deviation is about 7.07 and the result about 0.47. Fewer than two
// values or a mean of 0 give null, because either would mean dividing by zero.
ojson coefficient_of_variation(const std::vector<double>& values) {
    if (values.size() < 2) return nullptr;
    const double mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    if (mean == 0.0) return nullptr;
    double squares = 0.0;
    for (double v : values) squares += (v - mean) * (v - mean);
    const double sd = std::sqrt(squares / static_cast<double>(values.size() - 1));
    return sd / std::fabs(mean);
}

// The cast to double comes before the division, so part minutes survive: 90 seconds give 1.5. The
// result is negative when the second time lies before the first.
double minutes_between(common::UtcMicros from, common::UtcMicros to) {
    return static_cast<double>(to - from) / static_cast<double>(common::kMicrosPerMinute);
}

std::string side_text(engine::OrderSide side) { return std::string(engine::to_string(side)); }

// Null stands for a metric that the run does not have, which keeps it distinct from a real 0. The
// lookup also accepts metrics that are no object at all.
ojson metric_or_null(const ojson& metrics, const char* key) {
    if (!metrics.is_object()) return nullptr;
    const auto it = metrics.find(key);
    return it == metrics.end() ? ojson(nullptr) : *it;
}

// The keys both kinds of trade summary open with, trade_number to close_reason.
ojson trade_summary_head(std::size_t number, const std::string& label, const ClosedTrade& t) {
    ojson s;
    s["trade_number"] = number;
    s["label"] = label;
    s["symbol"] = t.symbol;
    s["side"] = side_text(t.side);
    s["open_time"] = common::iso_utc(t.open_time);
    s["close_time"] = common::iso_utc(t.close_time);
    s["duration_minutes"] = rounded(minutes_between(t.open_time, t.close_time), 1);
    s["volume"] = t.volume;
    s["pnl_account_currency"] = rounded(t.pnl_account_currency, 2);
    s["close_reason"] = std::string(engine::to_string(t.close_reason));
    return s;
}

ojson manifest_value(const ojson& manifest, const char* key) {
    const auto it = manifest.find(key);
    return it == manifest.end() ? ojson(nullptr) : *it;
}

ojson comparison(const RunData& in, const RunData& out) {
    const auto pair = [](ojson a, ojson b) {
        ojson o;
        o["in_sample"] = std::move(a);
        o["out_of_sample"] = std::move(b);
        return o;
    };
    // The drawdown percentage sits one level deeper than the other compared metrics, so it needs
    // its own lookup; a missing block gives null like a missing value.
    const auto drawdown_pct = [](const ojson& metrics) {
        const ojson drawdown = metric_or_null(metrics, "drawdown");
        return drawdown.is_object() ? metric_or_null(drawdown, "max_drawdown_pct") : ojson(nullptr);
    };
    ojson o;
    o["in_sample_run_id"] = in.run_id;
    o["out_of_sample_run_id"] = out.run_id;
    o["max_drawdown_pct"] = pair(drawdown_pct(in.metrics), drawdown_pct(out.metrics));
    for (const char* key : {"net_profit_pct", "profit_factor", "win_rate", "sharpe_annualized",
                            "max_consecutive_losses", "total_trades"}) {
        o[key] = pair(metric_or_null(in.metrics, key), metric_or_null(out.metrics, key));
    }
    return o;
}

}  // namespace

RunData run_data_from_persisted(const fs::path& run_dir) {
    RunData data;
    data.manifest = engine::load_manifest(run_dir);
    data.metrics = engine::load_metrics(run_dir);
    const ojson trades = engine::load_trades(run_dir);
    const fs::path manifest_file = run_dir / std::string(engine::CONFIG_FILE);
    const ojson& run_id = require_key(data.manifest, "run_id", manifest_file);
    // An id stored as something other than a string is kept as its JSON text, so the number 42
    // becomes "42".
    data.run_id = run_id.is_string() ? run_id.get<std::string>() : run_id.dump();
    // A trades file that holds no array leaves the list empty, whereas a manifest without run_id
    // has already thrown above.
    if (trades.is_array()) {
        data.trades.reserve(trades.size());
        for (const ojson& trade : trades) data.trades.push_back(engine::closed_trade_from_persisted_dict(trade));
    }
    return data;
}

std::string trade_label(std::size_t number, const ClosedTrade& trade) {
    const common::CivilDateTime open = common::to_civil(trade.open_time);
    std::string side = side_text(trade.side);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : side) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char when[32];
    // Day before month: 5 March at 14:07 reads "05/03 14:07". The year is left out, so the leading
    // number is what tells apart trades a year apart.
    std::snprintf(when, sizeof when, "%02d/%02d %02d:%02d", open.day, open.month, open.hour, open.minute);
    return "#" + std::to_string(number) + " " + trade.symbol + " " + side + " " + when;
}

// Gives each trade its 1-based place by closing time, in the order of the input. Closes at 10:00,
// 09:00 and 11:00 sort to the indexes 1, 0, 2 and so give the numbers 2, 1, 3. Trades closing at
// the same moment keep their input order.
std::vector<std::size_t> trade_numbers(const std::vector<ClosedTrade>& trades) {
    std::vector<std::size_t> order(trades.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return trades[a].close_time < trades[b].close_time; });
    std::vector<std::size_t> numbers(trades.size());
    // Inverts the sorted order: order maps a place to a trade, numbers maps a trade to its place.
    for (std::size_t place = 0; place < order.size(); ++place) numbers[order[place]] = place + 1;
    return numbers;
}

std::vector<SignificantPick> pick_significant_trades(const std::vector<ClosedTrade>& trades, std::size_t n) {
    std::vector<SignificantPick> picks;
    if (trades.empty() || n == 0) return picks;
    // About a third for each tag, and the last pass takes what remains. With n = 10 the bucket is
    // 3: three best, three worst and up to four by adverse excursion. With n = 2 it is 1, so one
    // best and one worst fill the list and no outlier follows.
    const std::size_t bucket = std::max<std::size_t>(1, n / 3);
    std::vector<bool> chosen(trades.size(), false);
    std::vector<std::size_t> order(trades.size());

    // The limit up_to bounds the whole list so far, not the picks of this tag, which is why the
    // calls pass growing totals. A trade already chosen is skipped and the next in order takes its
    // place, so no trade appears twice.
    const auto fill = [&](auto less, std::size_t up_to, const char* tag) {
        // Starting again from input order makes ties depend on the input alone and not on the
        // previous pass.
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), less);
        for (std::size_t i : order) {
            if (picks.size() >= up_to) break;
            if (chosen[i]) continue;
            chosen[i] = true;
            picks.push_back({i, tag});
        }
    };
    const auto pnl = [&](std::size_t i) { return trades[i].pnl_account_currency; };
    // Best and worst are relative to the run: if all trades lost, the smallest losses are still
    // tagged "best".
    fill([&](std::size_t a, std::size_t b) { return pnl(a) > pnl(b); }, std::min(bucket, n), "best");
    fill([&](std::size_t a, std::size_t b) { return pnl(a) < pnl(b); }, std::min(bucket * 2, n), "worst");
    fill(
        [&](std::size_t a, std::size_t b) {
            return std::fabs(trades[a].mae_account_currency) > std::fabs(trades[b].mae_account_currency);
        },
        n, "outlier_mae");
    // The picks were gathered tag by tag; they are handed out in opening order so that the reader
    // can follow them as a sequence.
    std::stable_sort(picks.begin(), picks.end(), [&](const SignificantPick& a, const SignificantPick& b) {
        return trades[a.index].open_time < trades[b.index].open_time;
    });
    return picks;
}

ojson build_strategy_context(const std::vector<RunData>& runs, std::size_t n_significant_per_run) {
    ojson run_contexts = ojson::array();
    for (const RunData& run : runs) {
        const ojson& m = run.manifest;
        ojson ctx;
        ctx["run_id"] = run.run_id;
        for (const char* key : {"strategy_name", "strategy_params", "symbol", "timeframe", "mode", "start", "end",
                                "account_currency", "initial_balance"}) {
            ctx[key] = manifest_value(m, key);
        }
        ctx["split"] = manifest_value(m, "split");
        ctx["metrics"] = run.metrics;
        std::vector<double> durations;
        durations.reserve(run.trades.size());
        for (const ClosedTrade& t : run.trades) durations.push_back(minutes_between(t.open_time, t.close_time));
        ctx["duration_distribution_minutes"] = rounded_percentiles(durations, 1);

        // Numbered over all trades of the run, not just the picked ones, so the numbers in the
        // summary can have gaps and, being by closing time, need not rise with the opening order.
        const std::vector<std::size_t> numbers = trade_numbers(run.trades);
        ojson significant = ojson::array();
        for (const SignificantPick& pick : pick_significant_trades(run.trades, n_significant_per_run)) {
            const ClosedTrade& t = run.trades[pick.index];
            ojson s = trade_summary_head(numbers[pick.index], trade_label(numbers[pick.index], t), t);
            s["mae_account_currency"] = rounded(t.mae_account_currency, 2);
            s["mfe_account_currency"] = rounded(t.mfe_account_currency, 2);
            s["tag"] = pick.tag;
            significant.push_back(std::move(s));
        }
        ctx["significant_trades"] = std::move(significant);
        run_contexts.push_back(std::move(ctx));
    }

    // The first run with the wanted split wins and later ones are ignored. The pointer refers into
    // runs, so it holds only while that vector is unchanged.
    const auto first_with_split = [&](const char* split) -> const RunData* {
        for (const RunData& run : runs) {
            const auto it = run.manifest.find("split");
            if (it != run.manifest.end() && it->is_string() && *it == split) return &run;
        }
        return nullptr;
    };
    const RunData* in = first_with_split("in_sample");
    const RunData* out = first_with_split("out_of_sample");

    ojson context;
    context["runs"] = std::move(run_contexts);
    // Needs one run of each split; with only one side there is nothing to compare and the value is
    // null.
    context["in_sample_vs_out_of_sample"] = in != nullptr && out != nullptr ? comparison(*in, *out) : ojson(nullptr);
    return context;
}

double catalogue_pip_size(const std::string& symbol) {
    try {
        const auto catalogue = config::load_symbols();
        const config::SymbolSpec* spec = catalogue->find(symbol);
        // A symbol that is listed without a pip size also falls through to the default.
        if (spec != nullptr && spec->has("pip_size")) return spec->pip_size();
    } catch (const std::exception&) {
        // A catalogue that cannot be read gives the default, as a symbol missing from it does.
    }
    return DEFAULT_PIP_SIZE;
}

ManualJournalContext build_manual_journal_context(const ManualJournalInput& input) {
    const std::vector<ClosedTrade>& trades = input.trades;
    std::vector<std::size_t> by_close(trades.size());
    std::iota(by_close.begin(), by_close.end(), 0);
    std::stable_sort(by_close.begin(), by_close.end(),
                     [&](std::size_t a, std::size_t b) { return trades[a].close_time < trades[b].close_time; });
    const std::vector<std::size_t> numbers = trade_numbers(trades);
    // A pip size given by the caller takes precedence over the catalogue's.
    const double pip = input.pip_size.value_or(catalogue_pip_size(input.symbol));

    const engine::Metrics metrics =
        engine::compute_metrics(trades, input.equity_curve, input.initial_balance, input.start, input.end);

    // Distance in pips whichever side the stop is on: an open at 1.1050 with the stop at 1.1000
    // and a pip of 0.0001 gives 50. It uses the stop as set at opening, so moving it later does
    // not change the figure.
    const auto sl_distance = [&](const ClosedTrade& t) -> std::optional<double> {
        if (!t.stop_loss_at_open) return std::nullopt;
        return std::fabs(t.open_price - *t.stop_loss_at_open) / pip;
    };

    std::vector<double> distances;
    std::vector<double> volumes;
    std::size_t with_stop = 0;
    for (const ClosedTrade& t : trades) {
        if (const auto d = sl_distance(t)) {
            ++with_stop;
            distances.push_back(*d);
        }
        volumes.push_back(t.volume);
    }
    ojson risk;
    risk["trades_with_stop_loss"] = with_stop;
    risk["trades_without_stop_loss"] = trades.size() - with_stop;
    // Null rather than zeros, since a journal without any stop has no distance to describe. The
    // same holds for volumes when there are no trades.
    if (distances.empty()) {
        risk["sl_distance_pips"] = nullptr;
    } else {
        ojson block = rounded_percentiles(distances, 1);
        block["coefficient_of_variation"] = coefficient_of_variation(distances);
        risk["sl_distance_pips"] = std::move(block);
    }
    if (volumes.empty()) {
        risk["volume_lots"] = nullptr;
    } else {
        ojson block = rounded_percentiles(volumes, 4);
        block["coefficient_of_variation"] = coefficient_of_variation(volumes);
        risk["volume_lots"] = std::move(block);
    }

    std::size_t moved = 0;
    std::size_t cut_early = 0;
    ojson revenge = ojson::array();
    // Indexed by the trade's position in the input, as the picks are, although the loop fills it
    // in closing order.
    std::vector<std::optional<double>> since_loss(trades.size());
    std::optional<common::UtcMicros> last_loss_close;
    for (std::size_t place = 0; place < by_close.size(); ++place) {
        const ClosedTrade& t = trades[by_close[place]];
        if (t.sl_moved) ++moved;
        // Flags a winner whose best open profit reached at least one and a half times what was
        // kept: a gain of 100 with a peak of 150 counts, with a peak of 149 it does not.
        if (t.pnl_account_currency > 0.0 && t.mfe_account_currency > 0.0 &&
            t.mfe_account_currency >= 1.5 * t.pnl_account_currency) {
            ++cut_early;
        }
        if (place > 0) {
            const ClosedTrade& previous = trades[by_close[place - 1]];
            const common::UtcMicros gap = t.open_time - previous.close_time;
            // A larger trade opened within 15 minutes after a loss closed. After a losing 0.10
            // lots closed at 10:00, 0.20 lots opened at 10:15 are listed, while an opening at
            // 10:16 or an equal volume is not. A negative gap means the trade was already open
            // when the loss closed, so it cannot be a reaction to it.
            if (previous.pnl_account_currency < 0.0 && gap >= 0 && gap <= 15 * common::kMicrosPerMinute &&
                t.volume > previous.volume) {
                revenge.push_back(numbers[by_close[place]]);
            }
        }
        // Read before the next line updates the last loss, otherwise a losing trade would be
        // measured against its own close.
        if (last_loss_close) since_loss[by_close[place]] = minutes_between(*last_loss_close, t.open_time);
        if (t.pnl_account_currency < 0.0) last_loss_close = t.close_time;
    }
    ojson behavior;
    behavior["sl_moved_count"] = moved;
    // Null for an empty journal, where the rate would be 0 divided by 0.
    behavior["sl_moved_rate"] =
        trades.empty() ? ojson(nullptr) : ojson(static_cast<double>(moved) / static_cast<double>(trades.size()));
    behavior["likely_cut_winners_early_count"] = cut_early;
    behavior["revenge_trade_candidate_trade_numbers"] = std::move(revenge);

    ManualJournalContext out;
    ojson significant = ojson::array();
    for (const SignificantPick& pick : pick_significant_trades(trades, input.n_significant)) {
        const ClosedTrade& t = trades[pick.index];
        const std::string label = trade_label(numbers[pick.index], t);
        const bool has_snapshot = input.snapshot_position_ids.count(t.position_id) > 0;
        ojson s = trade_summary_head(numbers[pick.index], label, t);
        const auto d = sl_distance(t);
        s["sl_distance_pips"] = d ? rounded(*d, 1) : ojson(nullptr);
        s["sl_moved"] = t.sl_moved;
        // Shown only for winners, because dividing by a loss or by zero gives no meaningful share
        // of the peak that was kept.
        s["mfe_to_pnl_ratio"] = t.mfe_account_currency > 0.0 && t.pnl_account_currency > 0.0
                                    ? rounded(t.mfe_account_currency / t.pnl_account_currency, 2)
                                    : ojson(nullptr);
        s["minutes_since_previous_loss"] = since_loss[pick.index] ? ojson(*since_loss[pick.index]) : ojson(nullptr);
        const auto note = input.notes.find(t.position_id);
        s["note"] = note != input.notes.end() ? ojson(note->second) : ojson(nullptr);
        s["has_snapshot"] = has_snapshot;
        s["tag"] = pick.tag;
        significant.push_back(std::move(s));
        // Kept in step with the JSON list: the same picks in the same order, with the position id
        // that the JSON summary leaves out.
        out.significant.push_back({t.position_id, label, pick.tag, has_snapshot});
    }

    ojson& ctx = out.json;
    ctx["session_id"] = input.session_id;
    ctx["symbol"] = input.symbol;
    ctx["account_currency"] = input.account_currency;
    ctx["initial_balance"] = input.initial_balance;
    ctx["start"] = common::iso_utc(input.start);
    ctx["end"] = common::iso_utc(input.end);
    ctx["metrics"] = engine::to_dict(metrics);
    if (input.equity_curve.empty()) {
        // A session saved before its curve was sampled has none: what only the curve tells is
        // unknown, not zero.
        ojson& m = ctx["metrics"];
        // Overwritten with null instead of removed, so the reader still finds the keys and can
        // tell unknown from absent.
        m["cagr"] = nullptr;
        m["drawdown"]["max_drawdown_abs"] = nullptr;
        m["drawdown"]["max_drawdown_pct"] = nullptr;
    }
    ctx["risk_consistency"] = std::move(risk);
    ctx["behavior_signals"] = std::move(behavior);
    ctx["significant_trades"] = std::move(significant);
    return out;
}

std::string context_text(const ojson& context) { return common::dump_compact(context, false); }

}  // namespace corvane::ai
