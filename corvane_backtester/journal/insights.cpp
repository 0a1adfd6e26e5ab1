/*
 * Turns a list of journal trades into findings for the trader, written in Spanish and backed by
 * figures and trade ids. build_insights_report is the entry point: below a minimum of closed
 * trades it returns an empty report, otherwise it runs generate_insights and
 * counterfactual_analysis. Three independent passes look at behaviour after losses, execution
 * habits and strategy edges, each appending to its own list, and make_insight builds every
 * finding. InsightConfig supplies the adjustable thresholds and is loaded from and saved to a JSON
 * file in the journal folder. The passes hold pointers into the caller's span, so the trades must
 * stay in place until the call returns.
 */
#include "corvane_backtester/journal/insights.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/journal/analytics.hpp"
#include "corvane_backtester/journal/errors.hpp"

namespace corvane::journal {

namespace fs = std::filesystem;

namespace {

// Indexed by common::weekday, so the order has to match its numbering, with Monday at 0.
constexpr std::array<std::string_view, 7> kInsightWeekdays = {"lunes",   "martes", "miércoles", "jueves",
                                                              "viernes", "sábado", "domingo"};
// Fewest flagged trades before a missing stop, a moved stop, an early exit or an extra trade after
// a loss is reported. These five constants are fixed here and are not part of InsightConfig.
constexpr long long kMinFlaggedTrades = 2;
// Trades outside the plan must reach this number before their average is compared with that of the
// trades that followed it.
constexpr long long kMinPlanDeviationTrades = 3;
// Volumes count as inconsistent once their standard deviation reaches half of their mean.
constexpr double kRiskInconsistencyCv = 0.5;
// The mean volume after a loss must be at least 15% above the overall mean. With an overall mean
// of 1.00, a mean of 1.20 is reported and 1.10 is not.
constexpr double kPostLossVolumeIncrease = 1.15;
// The median pause after a loss must fall below 70% of the overall median; with 60 minutes
// overall, that means under 42.
constexpr double kFasterTradingRatio = 0.7;

// Python's format(value, spec) for the float specs the texts use: "+.2f", ".0f", "g", ...
std::string ins_fmt(const char* spec, double value) {
    // The spec is a full printf format, percent sign included, that consumes exactly one double.
    // snprintf cuts the text at 63 characters instead of overrunning the buffer.
    char buf[64];
    std::snprintf(buf, sizeof buf, spec, value);
    return buf;
}

// Needs at least one value: an empty list divides 0 by 0 and gives NaN.
double ins_mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// Takes its argument by value because it sorts it, which leaves the caller's order alone. Needs at
// least one value. For 5, 10, 30 and 60 it returns 20, the mean of the two middle values.
double ins_median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Trades without an R multiple are dropped, so an average can rest on fewer trades than the count
// shown beside it. The result may be empty, which callers test before taking a mean.
std::vector<double> ins_r_values(const std::vector<const TradeRecord*>& trades) {
    std::vector<double> out;
    for (const TradeRecord* t : trades) {
        if (t->r_multiple) out.push_back(*t->r_multiple);
    }
    return out;
}

std::vector<std::string> ins_ids(const std::vector<const TradeRecord*>& trades) {
    std::vector<std::string> out;
    out.reserve(trades.size());
    for (const TradeRecord* t : trades) out.push_back(t->id);
    return out;
}

// Keeps the key in the evidence with a null when there is no figure, so the evidence of one kind
// of insight has the same keys every time.
ojson ins_round_or_null(const std::optional<double>& v, int digits) {
    return v ? ojson(common::py_round(*v, digits)) : ojson(nullptr);
}

// Instants are in microseconds, and 60e6 of them make a minute: a span of 90,000,000 gives 1.5.
double ins_minutes(common::UtcMicros span) { return static_cast<double>(span) / 60e6; }

// Single place where an insight is put together. Confidence is derived here from the sample size,
// so a caller cannot pass a label that disagrees with its sample.
Insight make_insight(const InsightConfig& config, std::string id, const char* category, std::string kind,
                     std::string title, std::string description, long long sample, ojson evidence,
                     std::vector<std::string> trade_ids, std::vector<std::string> actions) {
    Insight i;
    i.id = std::move(id);
    i.category = category;
    i.kind = std::move(kind);
    i.title = std::move(title);
    i.description = std::move(description);
    i.sample_size = sample;
    i.confidence = confidence_label(sample, config);
    i.evidence = std::move(evidence);
    i.trade_ids = std::move(trade_ids);
    i.suggested_actions = std::move(actions);
    return i;
}

// ---- Strategy edges --------------------------------------------------------------------------

struct EdgeDimension {
    // Ends up in the insight's id and kind, in the evidence and as the filter name, so changing it
    // changes the ids of insights.
    const char* key;
    // Capitalised form that opens a title; noun_lower is the same noun for the middle of a
    // sentence.
    const char* noun;
    const char* noun_lower;
    // Views into the record or into static text: the trades outlive every use.
    std::optional<std::string_view> (*value)(const TradeRecord&);
};

// The view points into the argument, which must outlive it. A record field qualifies; a temporary
// string would leave the view dangling.
std::optional<std::string_view> ins_non_empty(const std::string& v) {
    if (v.empty()) return std::nullopt;
    return std::string_view(v);
}

// Null and empty text are treated alike: the trade has no group in that dimension.
std::optional<std::string_view> ins_non_empty(const OptText& v) {
    if (!v) return std::nullopt;
    return ins_non_empty(*v);
}

// Hour names need static storage because dimensions return views; text made on the spot would be
// gone before the grouping used it.
constexpr std::array<std::string_view, 24> kInsightHours = {"0",  "1",  "2",  "3",  "4",  "5",  "6",  "7",
                                                            "8",  "9",  "10", "11", "12", "13", "14", "15",
                                                            "16", "17", "18", "19", "20", "21", "22", "23"};

// The order here decides which dimension's insights come first when sample sizes tie. The lambdas
// capture nothing, which lets them convert to the plain function pointer in EdgeDimension.
constexpr std::array<EdgeDimension, 6> kEdgeDimensions = {{
    {"setup", "El setup", "el setup", [](const TradeRecord& t) { return ins_non_empty(t.setup); }},
    {"symbol", "El símbolo", "el símbolo", [](const TradeRecord& t) { return ins_non_empty(t.symbol); }},
    {"session_label", "La sesión", "la sesión", [](const TradeRecord& t) { return ins_non_empty(t.session_label); }},
    {"hour_utc", "El horario", "el horario",
     [](const TradeRecord& t) {
         return std::optional<std::string_view>(kInsightHours[static_cast<std::size_t>(utc_hour(t.entry_time))]);
     }},
    {"day_of_week", "El día de la semana", "el día de la semana",
     [](const TradeRecord& t) {
         return std::optional<std::string_view>(
             kInsightWeekdays[static_cast<std::size_t>(common::weekday(t.entry_time))]);
     }},
    {"direction", "La dirección", "la dirección", [](const TradeRecord& t) { return ins_non_empty(t.direction); }},
}};

// For each dimension, compares the average R of every group with the average R of all other rated
// trades. A group is reported when both sides are large enough and the averages lie far enough
// apart, in either direction.
void strategy_insights(std::span<const TradeRecord> trades, const InsightConfig& config, std::vector<Insight>& out) {
    std::vector<const TradeRecord*> rated;
    for (const TradeRecord& t : trades) {
        // Trades without an R multiple take no part at all, neither in a group nor in the rest.
        if (t.r_multiple) rated.push_back(&t);
    }
    for (const EdgeDimension& dim : kEdgeDimensions) {
        // Each trade's group as an index into `order` (-1 without a value), so the walks below
        // compare integers.
        std::vector<int> group_of;
        // Runs parallel to rated: each trade pushes exactly one entry, and the later loop reads
        // both with the same index.
        group_of.reserve(rated.size());
        std::vector<std::string_view> order;
        std::vector<long long> sizes;
        std::unordered_map<std::string_view, int> index;
        for (const TradeRecord* t : rated) {
            auto value = dim.value(*t);
            if (!value) {
                // The placeholder keeps the two lists aligned. It matches no group, so such a
                // trade still counts in the rest of every group in this dimension.
                group_of.push_back(-1);
                continue;
            }
            // A new value gets the next free index, an old one keeps its own. For EURUSD, GBPUSD,
            // EURUSD the group indexes are 0, 1, 0 and the sizes end as 2 and 1.
            auto [it, inserted] = index.try_emplace(*value, static_cast<int>(order.size()));
            if (inserted) {
                order.push_back(it->first);
                sizes.push_back(0);
            }
            ++sizes[static_cast<std::size_t>(it->second)];
            group_of.push_back(it->second);
        }
        // With a single distinct value the dimension is skipped, even if some trades have no value
        // for it.
        if (order.size() < 2) continue;
        for (std::size_t g = 0; g < order.size(); ++g) {
            const std::string group(order[g]);
            const long long n = sizes[g];
            // The size is already known from the first walk, so small groups are passed over
            // before their lists are built.
            if (n < config.min_group_size) continue;
            std::vector<double> group_r;
            std::vector<double> rest_r;
            std::vector<const TradeRecord*> group_trades;
            long long wins = 0;
            for (std::size_t i = 0; i < rated.size(); ++i) {
                if (group_of[i] == static_cast<int>(g)) {
                    group_r.push_back(*rated[i]->r_multiple);
                    group_trades.push_back(rated[i]);
                    // A win is judged by money, not by R. Break-even trades and trades with no
                    // recorded result count as not won.
                    if (rated[i]->pnl_account_currency.value_or(0.0) > 0.0) ++wins;
                } else {
                    rest_r.push_back(*rated[i]->r_multiple);
                }
            }
            // The other side of the comparison has to meet the same minimum; a large group against
            // two or three leftovers is not reported.
            if (static_cast<long long>(rest_r.size()) < config.min_group_size) continue;
            const double group_avg = ins_mean(group_r);
            const double rest_avg = ins_mean(rest_r);
            const double delta = group_avg - rest_avg;
            // The size of the gap decides whether to report, its sign decides the wording further
            // down. A gap exactly equal to the threshold is reported.
            if (std::abs(delta) < config.min_edge_delta_r) continue;
            const double win_rate = static_cast<double>(wins) / static_cast<double>(n);

            const std::string key = dim.key;
            // Only the displayed text is padded: group "7" is shown as "07:00 UTC" while the id
            // and the evidence keep "7".
            const std::string shown = key == "hour_utc" ? ins_fmt("%02.0f", std::stod(group)) + ":00 UTC" : group;
            const std::string verdict = delta > 0 ? "una de tus ventajas" : "un posible punto débil";
            std::string title;
            std::string subject;
            // Direction has its own wording, in which any value other than "long" is called
            // "ventas".
            if (key == "direction") {
                const std::string plural = group == "long" ? "compras" : "ventas";
                title = "Tus " + plural + " son " + verdict;
                subject = "Tus " + plural;
            } else {
                title = std::string(dim.noun) + " '" + shown + "' es " + verdict;
                subject = std::string("Tus operaciones con ") + dim.noun_lower + " '" + shown + "'";
            }
            // The text is formatted from the unrounded averages. Averages of 0.80 and -0.20 read
            // as +0.80R, -0.20R and a difference of +1.00R.
            std::string description = subject + " promedian " + ins_fmt("%+.2f", group_avg) +
                                      "R por operación, frente a " + ins_fmt("%+.2f", rest_avg) + "R del resto (" +
                                      ins_fmt("%+.2f", delta) + "R de diferencia). Muestra: " + std::to_string(n) +
                                      " operaciones, " + ins_fmt("%.0f", win_rate * 100) + "% ganadoras.";
            ojson evidence = ojson::object();
            evidence["dimension"] = key;
            evidence["group"] = group;
            evidence["group_avg_r"] = common::py_round(group_avg, 3);
            evidence["rest_avg_r"] = common::py_round(rest_avg, 3);
            evidence["delta_r"] = common::py_round(delta, 3);
            evidence["win_rate"] = common::py_round(win_rate, 3);
            // Pairs the dimension key with the raw group value, for example hour_utc with "7", not
            // with the padded display text.
            evidence["filters"] = ojson{{key, group}};
            // The id depends only on dimension and group, such as "edge:hour_utc:7", so the same
            // finding keeps its id from one report to the next.
            out.push_back(make_insight(config, "edge:" + key + ":" + group, "strategy", "edge_" + key, std::move(title),
                                       std::move(description), n, std::move(evidence), ins_ids(group_trades),
                                       {"ver_operaciones"}));
        }
    }
}

// ---- Execution patterns ----------------------------------------------------------------------

void execution_insights(std::span<const TradeRecord> trades, const InsightConfig& config, std::vector<Insight>& out) {
    // Only trades with a recorded result count, both as flagged trades and as the total behind the
    // percentages.
    std::vector<const TradeRecord*> closed;
    for (const TradeRecord& t : trades) {
        if (t.pnl_account_currency) closed.push_back(&t);
    }
    const auto total = static_cast<long long>(closed.size());
    // Every rate below divides by total, so an empty list has to leave here.
    if (total == 0) return;
    const std::string total_text = std::to_string(total);

    std::vector<const TradeRecord*> no_sl;
    std::vector<const TradeRecord*> moved;
    std::vector<const TradeRecord*> honored;
    std::vector<const TradeRecord*> cut;
    std::vector<const TradeRecord*> plan_no;
    std::vector<const TradeRecord*> plan_yes;
    long long winners = 0;
    for (const TradeRecord* t : closed) {
        const double pnl = *t->pnl_account_currency;
        // The lists are not exclusive: one trade may lack a stop, be an early exit and break the
        // plan, and then appears in three insights.
        if (!t->stop_loss_at_open) no_sl.push_back(t);
        // A moved stop takes precedence. Honoured means that there was a stop at the open and it
        // was not moved, so a trade that never had one falls on neither side of that comparison.
        if (t->sl_moved) {
            moved.push_back(t);
        } else if (t->stop_loss_at_open) {
            honored.push_back(t);
        }
        if (pnl > 0.0) {
            ++winners;
            // The best unrealised profit is compared with the profit taken. With a ratio of 2, a
            // trade closed at 50 that had been up 120 is flagged, since 120 is at least 100.
            // Trades without that figure are never flagged.
            if (t->mfe_account_currency && *t->mfe_account_currency >= pnl * config.cut_winner_mfe_ratio) {
                cut.push_back(t);
            }
        }
        // An unanswered plan question equals neither text, so the trade joins neither list.
        if (t->followed_plan == "no") plan_no.push_back(t);
        if (t->followed_plan == "yes") plan_yes.push_back(t);
    }

    if (static_cast<long long>(no_sl.size()) >= kMinFlaggedTrades) {
        const auto k = static_cast<long long>(no_sl.size());
        const double rate = static_cast<double>(k) / static_cast<double>(total);
        ojson evidence = {{"count", k}, {"total", total}, {"rate", common::py_round(rate, 3)}};
        out.push_back(make_insight(
            config, "exec:no_stop_loss", "execution", "no_stop_loss", "Operaciones abiertas sin Stop Loss",
            std::to_string(k) + " de tus " + total_text + " operaciones (" + ins_fmt("%.0f", rate * 100) +
                "%) se abrieron sin un Stop Loss registrado. Es la señal más grave de gestión de riesgo y también "
                "baja tu calidad de ejecución.",
            k, std::move(evidence), ins_ids(no_sl), {"ver_operaciones"}));
    }

    if (static_cast<long long>(moved.size()) >= kMinFlaggedTrades) {
        const auto k = static_cast<long long>(moved.size());
        const double rate = static_cast<double>(k) / static_cast<double>(total);
        std::string description = std::to_string(k) + " de tus " + total_text + " operaciones (" +
                                  ins_fmt("%.0f", rate * 100) +
                                  "%) tuvieron el Stop Loss movido respecto del nivel original.";
        const auto moved_r = ins_r_values(moved);
        const auto honored_r = ins_r_values(honored);
        std::optional<double> avg_moved;
        std::optional<double> avg_honored;
        // The comparison needs an R multiple on both sides. Without it the extra sentence is left
        // out and both averages are null in the evidence, but the insight itself is still
        // reported.
        if (!moved_r.empty() && !honored_r.empty()) {
            avg_moved = ins_mean(moved_r);
            avg_honored = ins_mean(honored_r);
            description += " Esas operaciones promedian " + ins_fmt("%+.2f", *avg_moved) + "R, frente a " +
                           ins_fmt("%+.2f", *avg_honored) + "R cuando el Stop Loss se respeta.";
        }
        ojson evidence = {{"count", k},
                          {"total", total},
                          {"rate", common::py_round(rate, 3)},
                          {"avg_r_moved", ins_round_or_null(avg_moved, 3)},
                          {"avg_r_honored", ins_round_or_null(avg_honored, 3)}};
        out.push_back(make_insight(config, "exec:sl_moved", "execution", "sl_moved", "Sueles mover tu Stop Loss",
                                   std::move(description), k, std::move(evidence), ins_ids(moved),
                                   {"ver_operaciones"}));
    }

    if (static_cast<long long>(cut.size()) >= kMinFlaggedTrades) {
        const auto k = static_cast<long long>(cut.size());
        // Here the rate is a share of the winners, not of all closed trades. Every trade in cut
        // was counted as a winner first, so the divisor cannot be 0.
        const double rate = static_cast<double>(k) / static_cast<double>(winners);
        double impact = 0.0;
        // Tells a missing estimate from an estimate of zero; without it, trades that all lack an R
        // multiple would be shown as an impact of 0.
        bool impact_seen = false;
        for (const TradeRecord* t : cut) {
            const double pnl = *t->pnl_account_currency;
            if (!t->r_multiple || pnl == 0.0) continue;
            // Scales the achieved R by how much higher the peak was than the result. A trade of 1R
            // that earned 100 after being up 250 had a potential of 2.5R and adds 1.5R. The peak
            // is known to be set, because a trade enters cut only after that test.
            const double potential = *t->r_multiple * *t->mfe_account_currency / pnl;
            impact += potential - *t->r_multiple;
            impact_seen = true;
        }
        std::string description =
            std::to_string(k) + " de tus últimas " + std::to_string(winners) + " operaciones ganadoras (" +
            ins_fmt("%.0f", rate * 100) +
            "%) se cerraron mucho antes de su máximo favorable (el precio llegó a ir a tu favor al menos " +
            ins_fmt("%g", config.cut_winner_mfe_ratio) + " veces lo que finalmente ganaste).";
        if (impact_seen)
            description += " Impacto estimado: " + ins_fmt("%+.1f", impact) + "R respecto del máximo alcanzado.";
        // Both branches of the conditional are wrapped in ojson because a number and nullptr have
        // no common type.
        ojson evidence = {{"count", k},
                          {"winners_total", winners},
                          {"rate", common::py_round(rate, 3)},
                          {"estimated_impact_r", impact_seen ? ojson(common::py_round(impact, 2)) : ojson(nullptr)},
                          {"mfe_ratio_threshold", config.cut_winner_mfe_ratio}};
        out.push_back(make_insight(config, "exec:cut_winners_early", "execution", "cut_winners_early",
                                   "Estás cerrando operaciones ganadoras antes del objetivo", std::move(description), k,
                                   std::move(evidence), ins_ids(cut), {"ver_operaciones", "practicar"}));
    }

    const auto no_r = ins_r_values(plan_no);
    const auto yes_r = ins_r_values(plan_yes);
    // Three trades off the plan are enough, but each side also needs at least one R multiple to
    // average. The counts include trades without one; the averages do not.
    if (static_cast<long long>(plan_no.size()) >= kMinPlanDeviationTrades && !no_r.empty() && !yes_r.empty()) {
        const auto k = static_cast<long long>(plan_no.size());
        const double avg_no = ins_mean(no_r);
        const double avg_yes = ins_mean(yes_r);
        ojson evidence = {{"count_no_plan", k},
                          {"avg_r_no_plan", common::py_round(avg_no, 3)},
                          {"count_followed_plan", static_cast<long long>(plan_yes.size())},
                          {"avg_r_followed_plan", common::py_round(avg_yes, 3)}};
        out.push_back(make_insight(
            config, "exec:plan_deviation", "execution", "plan_deviation",
            "Las operaciones fuera del plan te cuestan resultado",
            "Las " + std::to_string(k) + " operaciones en las que no seguiste tu plan promedian " +
                ins_fmt("%+.2f", avg_no) + "R, frente a " + ins_fmt("%+.2f", avg_yes) + "R cuando sí lo seguiste.",
            k, std::move(evidence), ins_ids(plan_no), {"ver_operaciones"}));
    }

    // The sample deviation needs two volumes whatever the configured group size.
    if (total >= config.min_group_size && total >= 2) {
        std::vector<double> volumes;
        for (const TradeRecord* t : closed) volumes.push_back(t->volume);
        const double mean = ins_mean(volumes);
        // The coefficient divides by the mean, so a mean volume of 0 is passed over.
        if (mean != 0.0) {
            double squares = 0.0;
            for (double v : volumes) squares += (v - mean) * (v - mean);
            // Sample standard deviation over the mean. Volumes 0.1, 0.1 and 0.4 have a mean of 0.2
            // and squared deviations adding to 0.06; halved and rooted that is about 0.173, and
            // divided by 0.2 about 0.87, above the 0.5 limit.
            const double cv = std::sqrt(squares / static_cast<double>(volumes.size() - 1)) / std::abs(mean);
            if (cv >= kRiskInconsistencyCv) {
                // The finding concerns the whole set, so the sample is the total and all closed
                // trades are linked.
                ojson evidence = {{"coefficient_of_variation", common::py_round(cv, 3)}, {"count", total}};
                out.push_back(
                    make_insight(config, "exec:risk_inconsistency", "execution", "risk_inconsistency",
                                 "Tu tamaño de posición es inconsistente",
                                 "El volumen de tus operaciones varía mucho entre sí (coeficiente de variación " +
                                     ins_fmt("%.2f", cv) +
                                     "). Indica que dimensionas el riesgo de forma poco sistemática, aunque eso no es "
                                     "necesariamente un error por sí solo.",
                                 total, std::move(evidence), ins_ids(closed), {"ver_operaciones"}));
            }
        }
    }
}

// ---- Behaviour after losses ------------------------------------------------------------------

std::vector<const TradeRecord*> ins_by_entry(std::vector<const TradeRecord*> trades) {
    // A stable sort keeps trades with the same entry time in their input order, so the pairing of
    // neighbours is repeatable.
    std::stable_sort(trades.begin(), trades.end(),
                     [](const TradeRecord* a, const TradeRecord* b) { return a->entry_time < b->entry_time; });
    return trades;
}

// Lines the finished trades up by entry time, pairs each with the one that follows, and looks at
// what happens after a losing trade: extra trades with more volume, a higher average volume, and
// shorter pauses.
void behavior_insights(std::span<const TradeRecord> trades, const InsightConfig& config, std::vector<Insight>& out) {
    std::vector<const TradeRecord*> done;
    for (const TradeRecord& t : trades) {
        // The exit time is needed as well as the result, because a pause runs from one trade's
        // exit to the next one's entry.
        if (t.pnl_account_currency && t.exit_time) done.push_back(&t);
    }
    done = ins_by_entry(std::move(done));
    if (done.size() < 2) return;

    struct Pair {
        const TradeRecord* prev;
        const TradeRecord* next;
        // Minutes from the exit of prev to the entry of next. It cannot be negative, since
        // overlapping trades are skipped before a pair is made.
        double pause;
    };
    std::vector<Pair> pairs;
    std::vector<Pair> loss_pairs;
    // Only direct neighbours are compared. If the second trade opens while the first is running,
    // those two form no pair, yet the second can still pair with the third.
    for (std::size_t i = 0; i + 1 < done.size(); ++i) {
        const TradeRecord* prev = done[i];
        const TradeRecord* next = done[i + 1];
        if (next->entry_time < *prev->exit_time) continue;  // overlapping trades form no pair
        Pair p{prev, next, ins_minutes(next->entry_time - *prev->exit_time)};
        pairs.push_back(p);
        // Break-even is not a loss. A losing pair is in both lists, so the overall figures include
        // the pauses after losses.
        if (*prev->pnl_account_currency < 0.0) loss_pairs.push_back(p);
    }
    const auto p = static_cast<long long>(loss_pairs.size());
    // One gate for all three checks below: with too few trades following a loss, none of them is
    // reported.
    if (p < config.min_group_size) return;

    // A trade can follow only one neighbour, so no trade appears twice here.
    std::vector<const TradeRecord*> after_loss;
    for (const Pair& lp : loss_pairs) after_loss.push_back(lp.next);

    std::vector<const TradeRecord*> extra;
    for (const Pair& lp : loss_pairs) {
        // Both conditions must hold. With a window of 30 minutes, a trade opened 30 minutes after
        // a loss with volume 0.2 instead of 0.1 counts; the same volume, or minute 31, does not.
        if (lp.pause >= 0.0 && lp.pause <= config.post_loss_window_minutes && lp.next->volume > lp.prev->volume) {
            extra.push_back(lp.next);
        }
    }
    if (static_cast<long long>(extra.size()) >= kMinFlaggedTrades) {
        const auto k = static_cast<long long>(extra.size());
        // The count is given out of all trades that followed a loss, while the sample size behind
        // the confidence label is only the flagged ones.
        std::string description = std::to_string(k) + " de tus " + std::to_string(p) +
                                  " operaciones que siguieron a una pérdida se abrieron dentro de los " +
                                  ins_fmt("%.0f", config.post_loss_window_minutes) +
                                  " minutos y con mayor volumen que la operación perdedora.";
        const auto extra_r = ins_r_values(extra);
        const auto all_r = ins_r_values(done);
        std::optional<double> avg_k;
        std::optional<double> avg_all;
        if (!extra_r.empty() && !all_r.empty()) {
            avg_k = ins_mean(extra_r);
            avg_all = ins_mean(all_r);
            description += " Esas operaciones promedian " + ins_fmt("%+.2f", *avg_k) + "R, frente a " +
                           ins_fmt("%+.2f", *avg_all) + "R del resto.";
        }
        ojson evidence = {{"count", k},
                          {"loss_followed_count", p},
                          {"window_minutes", config.post_loss_window_minutes},
                          {"avg_r_candidates", ins_round_or_null(avg_k, 3)},
                          {"avg_r_baseline", ins_round_or_null(avg_all, 3)}};
        out.push_back(make_insight(config, "behavior:extra_trades_after_loss", "behavior", "extra_trades_after_loss",
                                   "Sueles abrir operaciones extra después de una pérdida", std::move(description), k,
                                   std::move(evidence), ins_ids(extra), {"ver_operaciones", "practicar"}));
    }

    std::vector<double> post_volumes;
    for (const TradeRecord* t : after_loss) post_volumes.push_back(t->volume);
    std::vector<double> all_volumes;
    for (const TradeRecord* t : done) all_volumes.push_back(t->volume);
    const double post_mean = ins_mean(post_volumes);
    // Taken over all finished trades, including those that followed a loss and those that
    // overlapped and formed no pair.
    const double overall_mean = ins_mean(all_volumes);
    // The first test keeps the division below away from 0. An overall mean of 0.10 and a mean of
    // 0.13 after losses give an increase of 30%.
    if (overall_mean > 0.0 && post_mean >= overall_mean * kPostLossVolumeIncrease) {
        const double increase = (post_mean / overall_mean - 1.0) * 100.0;
        ojson evidence = {{"avg_volume_post_loss", common::py_round(post_mean, 4)},
                          {"avg_volume_overall", common::py_round(overall_mean, 4)},
                          {"pct_increase", common::py_round(increase, 1)},
                          {"count", p}};
        out.push_back(make_insight(config, "behavior:post_loss_risk_increase", "behavior", "post_loss_risk_increase",
                                   "Aumentas el riesgo después de una pérdida",
                                   "El volumen promedio de tus operaciones inmediatamente después de una pérdida es " +
                                       ins_fmt("%.0f", increase) + "% mayor que tu volumen promedio general.",
                                   p, std::move(evidence), ins_ids(after_loss), {"ver_operaciones"}));
    }

    std::vector<double> all_pauses;
    for (const Pair& pr : pairs) all_pauses.push_back(pr.pause);
    std::vector<double> loss_pauses;
    for (const Pair& lp : loss_pairs) loss_pauses.push_back(lp.pause);
    // Medians are used so that a single long break, such as a weekend, hardly moves the result; a
    // mean would be pulled up by it.
    const double overall_median = ins_median(all_pauses);
    const double post_median = ins_median(loss_pauses);
    // A median of 0 after losses is allowed and means the next trade opened at the moment the
    // losing one closed. The overall median must be above 0 for the comparison to mean anything.
    if (overall_median > 0.0 && post_median < kFasterTradingRatio * overall_median) {
        std::optional<double> increase;
        // Converts pauses into frequency: 60 minutes overall against 30 after losses is 100% more
        // often. With a median of 0 there is no finite percentage, so the text goes without a
        // number and the evidence holds null.
        if (post_median > 0.0) increase = (overall_median / post_median - 1.0) * 100.0;
        const std::string phrase = increase
                                       ? "operas un " + ins_fmt("%.0f", *increase) + "% más seguido después de perder"
                                       : std::string("operas mucho más seguido después de perder");
        ojson evidence = {{"median_gap_minutes_overall", common::py_round(overall_median, 1)},
                          {"median_gap_minutes_post_loss", common::py_round(post_median, 1)},
                          {"frequency_increase_pct", ins_round_or_null(increase, 1)},
                          {"count", p}};
        out.push_back(make_insight(config, "behavior:reduced_time_between_trades", "behavior",
                                   "reduced_time_between_trades", "Operas más rápido después de una pérdida",
                                   "Tras una pérdida, el tiempo hasta tu siguiente operación cae a una mediana de " +
                                       ins_fmt("%.0f", post_median) + " minutos, frente a " +
                                       ins_fmt("%.0f", overall_median) +
                                       " minutos en el resto de tu historial. Es decir, " + phrase + ".",
                                   p, std::move(evidence), ins_ids(after_loss), {"ver_operaciones"}));
    }
}

// Largest sample first. The stable sort leaves equal sizes in the order in which the passes
// produced them.
void ins_sort_by_size(std::vector<Insight>& insights) {
    std::stable_sort(insights.begin(), insights.end(),
                     [](const Insight& a, const Insight& b) { return a.sample_size > b.sample_size; });
}

// A whole number above 0 for the count keys, any number for the others.
long long ins_whole(const std::string& key, const ojson& v) {
    // JSON integers are taken directly; the float branch below also accepts a whole value written
    // as 20.0.
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Below 9e15 a double still represents every whole number exactly and fits a long long, so
        // the cast loses nothing. NaN and infinity are turned away first, and 2.5 fails the floor
        // test.
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9e15) return static_cast<long long>(d);
    }
    throw JournalValueError("el ajuste " + common::py_repr_str(key) + " debe ser un número entero");
}

double ins_number(const std::string& key, const ojson& v) {
    if (v.is_number() && !v.is_boolean()) {
        const double d = v.get<double>();
        // Infinity and NaN are refused because they would make every comparison against the
        // threshold come out the same way.
        if (std::isfinite(d)) return d;
    }
    throw JournalValueError("el ajuste " + common::py_repr_str(key) + " debe ser un número");
}

}  // namespace

// ---- Settings --------------------------------------------------------------------------------

ojson InsightConfig::to_json() const {
    // The key names must stay the same as those in from_json, which throws on a key it does not
    // know. A new setting therefore has to be added in both places, or a saved file could not be
    // loaded again.
    ojson o = ojson::object();
    o["threshold_preliminary"] = threshold_preliminary;
    o["threshold_potential"] = threshold_potential;
    o["threshold_moderate"] = threshold_moderate;
    o["min_group_size"] = min_group_size;
    o["min_edge_delta_r"] = min_edge_delta_r;
    o["post_loss_window_minutes"] = post_loss_window_minutes;
    o["cut_winner_mfe_ratio"] = cut_winner_mfe_ratio;
    o["a_plus_score_threshold"] = a_plus_score_threshold;
    return o;
}

// Starts from the defaults and overwrites what the object names, so a partial file is valid and a
// missing key keeps its default. An unknown key is an error, which makes a misspelt setting
// visible instead of silently ignored.
InsightConfig InsightConfig::from_json(const ojson& value) {
    if (!value.is_object()) throw JournalValueError("la configuración de insights debe ser un objeto");
    InsightConfig c;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const ojson& v = it.value();
        // Checked before the key is looked at, so true or false is refused for every setting and
        // can never be taken as 1 or 0.
        if (v.is_boolean()) throw JournalValueError("el ajuste " + common::py_repr_str(key) + " debe ser un número");
        if (key == "threshold_preliminary") {
            c.threshold_preliminary = ins_whole(key, v);
        } else if (key == "threshold_potential") {
            c.threshold_potential = ins_whole(key, v);
        } else if (key == "threshold_moderate") {
            c.threshold_moderate = ins_whole(key, v);
        } else if (key == "min_group_size") {
            c.min_group_size = ins_whole(key, v);
        } else if (key == "min_edge_delta_r") {
            c.min_edge_delta_r = ins_number(key, v);
        } else if (key == "post_loss_window_minutes") {
            c.post_loss_window_minutes = ins_number(key, v);
        } else if (key == "cut_winner_mfe_ratio") {
            c.cut_winner_mfe_ratio = ins_number(key, v);
        } else if (key == "a_plus_score_threshold") {
            c.a_plus_score_threshold = ins_number(key, v);
        } else {
            throw JournalValueError("clave desconocida en la configuración de insights: " + common::py_repr_str(key));
        }
    }
    return c;
}

// A journal without the file gets the default settings. A file that exists but cannot be parsed,
// or holds a wrong key or value, throws instead of falling back to them.
InsightConfig load_insight_config(const fs::path& journal_root) {
    const fs::path file = journal_root / kInsightConfigFileName;
    std::error_code ec;
    // The error_code overload reports a failed lookup through ec and a false result, without
    // throwing.
    if (!fs::exists(file, ec)) return {};
    const std::string text = common::read_file(file);
    ojson parsed;
    try {
        // Only the parsing is inside the try block. Errors from reading the file, and the more
        // specific messages of from_json, reach the caller unchanged.
        parsed = common::parse_ordered(text, 8, 64);
    } catch (const std::exception&) {
        throw JournalValueError("el archivo " + file.filename().string() + " no es JSON válido");
    }
    return InsightConfig::from_json(parsed);
}

void save_insight_config(const fs::path& journal_root, const InsightConfig& config) {
    // The complete set of settings is written, defaults included, so later changes to the defaults
    // do not affect a journal that has been saved once.
    common::write_file_atomic(journal_root / kInsightConfigFileName, common::dump_pretty(config.to_json()));
}

// The limits are tested from low to high and must be set in ascending order for each label to be
// reachable. A sample equal to a limit belongs to the next label: with limits of 10, 30 and 100, 9
// is "preliminar", 10 is "potencial" and 100 is "alto".
std::string confidence_label(long long sample_size, const InsightConfig& config) {
    if (sample_size < config.threshold_preliminary) return "preliminar";
    if (sample_size < config.threshold_potential) return "potencial";
    if (sample_size < config.threshold_moderate) return "moderado";
    return "alto";
}

ojson Insight::to_json() const {
    ojson o = ojson::object();
    o["id"] = id;
    o["category"] = category;
    o["kind"] = kind;
    o["title"] = title;
    o["description"] = description;
    o["sample_size"] = sample_size;
    o["confidence"] = confidence;
    o["evidence"] = evidence;
    o["trade_ids"] = trade_ids;
    o["suggested_actions"] = suggested_actions;
    return o;
}

// Runs the three passes on the same trades and joins their results with behaviour first, then
// execution, then strategy.
std::vector<Insight> generate_insights(std::span<const TradeRecord> trades, const InsightConfig& config) {
    std::vector<Insight> behavior;
    std::vector<Insight> execution;
    std::vector<Insight> strategy;
    behavior_insights(trades, config, behavior);
    execution_insights(trades, config, execution);
    strategy_insights(trades, config, strategy);
    // Sorting happens per category before joining, so a strategy insight with a huge sample never
    // moves ahead of a behaviour insight.
    ins_sort_by_size(behavior);
    ins_sort_by_size(execution);
    ins_sort_by_size(strategy);
    std::vector<Insight> out = std::move(behavior);
    for (Insight& i : execution) out.push_back(std::move(i));
    for (Insight& i : strategy) out.push_back(std::move(i));
    return out;
}

// Adds up the R multiples again while leaving out certain trades, and sets each total against the
// real one. Only trades with an R multiple are considered. Each scenario filters the full list by
// itself; the exclusions are not combined.
ojson counterfactual_analysis(std::span<const TradeRecord> trades, const InsightConfig& config) {
    std::vector<const TradeRecord*> considered;
    for (const TradeRecord& t : trades) {
        if (t.r_multiple) considered.push_back(&t);
    }
    // Stays null when no trade has an R multiple, which also makes every delta null instead of a
    // misleading 0.
    std::optional<double> real;
    if (!considered.empty()) {
        double sum = 0.0;
        for (const TradeRecord* t : considered) sum += *t->r_multiple;
        real = common::py_round(sum, 2);
    }

    // Overtrading: entered within the window after the previous trade's exit, whatever its result.
    std::unordered_map<const TradeRecord*, bool> overtrading;
    {
        std::vector<const TradeRecord*> dated;
        for (const TradeRecord* t : considered) {
            // Without an exit time there is no gap to measure. Such a trade is never marked and is
            // not used as the previous one either.
            if (t->exit_time) dated.push_back(t);
        }
        dated = ins_by_entry(std::move(dated));
        for (std::size_t i = 1; i < dated.size(); ++i) {
            // The first trade has no predecessor, so the walk starts at 1. A negative gap means
            // the trades overlapped, which does not count as overtrading.
            const double gap = ins_minutes(dated[i]->entry_time - *dated[i - 1]->exit_time);
            if (gap >= 0.0 && gap <= config.post_loss_window_minutes) overtrading[dated[i]] = true;
        }
    }

    struct Scenario {
        const char* key;
        const char* label;
        // std::function is used because two of the filters capture local state, which a plain
        // function pointer cannot hold.
        std::function<bool(const TradeRecord&)> keeps;
    };
    // Two filters refer to overtrading and config by reference, so the list must not outlive this
    // call. Every filter returns true for a trade that stays.
    const std::vector<Scenario> scenarios = {
        {"no_plan_deviation", "Sin operaciones fuera del plan",
         [](const TradeRecord& t) { return t.followed_plan != "no"; }},
        {"no_overtrading", "Sin sobreoperación", [&](const TradeRecord& t) { return !overtrading.contains(&t); }},
        {"only_a_plus_setups", "Solo setups A+ (calidad de ejecución alta)",
         [&](const TradeRecord& t) {
             // The opposite treatment of missing data: a trade without an execution score is left
             // out, because nothing shows that it met the threshold.
             return t.execution_score.has_value() && *t.execution_score >= config.a_plus_score_threshold;
         }},
    };
    ojson rows = ojson::array();
    for (const Scenario& s : scenarios) {
        double sum = 0.0;
        long long kept = 0;
        for (const TradeRecord* t : considered) {
            if (!s.keeps(*t)) continue;
            sum += *t->r_multiple;
            ++kept;
        }
        // A scenario that keeps no trade nets 0, so its delta is the real result with the sign
        // reversed.
        const double net = kept ? common::py_round(sum, 2) : 0.0;
        ojson row = ojson::object();
        row["key"] = s.key;
        row["label"] = s.label;
        row["net_r"] = net;
        // Uses the two rounded totals, so the figures shown add up: 5.75 against a real 4.25 gives
        // 1.5. Rounding again removes the residue that subtracting doubles can leave.
        row["delta_r"] = real ? ojson(common::py_round(net - *real, 2)) : ojson(nullptr);
        row["trades_excluded"] = static_cast<long long>(considered.size()) - kept;
        row["trades_considered"] = kept;
        rows.push_back(std::move(row));
    }
    ojson out = ojson::object();
    out["real_net_r"] = real ? ojson(*real) : ojson(nullptr);
    out["trades_considered"] = static_cast<long long>(considered.size());
    out["scenarios"] = std::move(rows);
    out["disclaimer"] = kCounterfactualDisclaimer;
    return out;
}

// Counts the trades that have a result and decides from that number whether anything is analysed.
// The analysis itself receives the whole list, and each pass applies its own filter.
ojson build_insights_report(std::span<const TradeRecord> trades, const InsightConfig& config) {
    long long closed = 0;
    for (const TradeRecord& t : trades) {
        if (t.pnl_account_currency) ++closed;
    }
    ojson out = ojson::object();
    ojson insights = ojson::array();
    // Too little history gives an empty list and a null counterfactual. The keys are present in
    // both cases, so a reader can rely on one shape.
    if (closed < MIN_TOTAL_TRADES_FOR_INSIGHTS) {
        out["insights"] = std::move(insights);
        out["counterfactual"] = nullptr;
    } else {
        for (const Insight& i : generate_insights(trades, config)) insights.push_back(i.to_json());
        out["insights"] = std::move(insights);
        out["counterfactual"] = counterfactual_analysis(trades, config);
    }
    // Reported in both cases, together with the minimum, so a reader can show how many closed
    // trades are still needed.
    out["total_trades_considered"] = closed;
    out["min_trades_required"] = MIN_TOTAL_TRADES_FOR_INSIGHTS;
    return out;
}

}  // namespace corvane::journal
