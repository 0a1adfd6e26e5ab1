/*
 * Compares the sign of the real trades' average result with the sign of the backtest's expectancy
 * and returns the verdict as a JSON object. evaluate_hypothesis checks its inputs in a fixed
 * order: journal trades, backtest size, then the two directions; the first check that fails ends
 * in "testing" with a null agreement. Only when both signs exist do they decide between
 * "validated" and "not_confirmed". The helpers turn missing or unusable figures into empty
 * optionals or zero counts, so the comparison itself handles no JSON types.
 */
#include "corvane_backtester/journal/hypotheses.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "corvane_backtester/journal/analytics.hpp"

namespace corvane::journal {

using common::ojson;

namespace {

// A number under `key`, or nothing when it is absent, null or not a number.
std::optional<double> evidence_number(const ojson& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    // The type test must come before the conversion: get<double> throws on text or null.
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// +1, -1, or none for zero and for no figure.
std::optional<int> direction_of(const std::optional<double>& value) {
    // NaN has to be caught here: NaN > 0.0 is false, so it would otherwise count as a negative
    // direction.
    if (!value || *value == 0.0 || std::isnan(*value)) return std::nullopt;
    return *value > 0.0 ? 1 : -1;
}

long long trade_count(const std::optional<double>& value) {
    // The cast drops a fraction, so 19.9 counts as 19 and stays below a minimum of 20.
    return value && std::isfinite(*value) ? static_cast<long long>(*value) : 0;
}

ojson hypothesis_verdict(const char* status, const ojson& agreement, std::string conclusion) {
    ojson out = ojson::object();
    out["suggested_status"] = status;
    out["agreement"] = agreement;
    out["conclusion"] = std::move(conclusion);
    return out;
}

}  // namespace

ojson describe_journal_evidence(std::span<const TradeRecord> trades) { return compute_trade_analytics(trades); }

ojson evaluate_hypothesis(const ojson& journal_evidence, const ojson& backtest_metrics, long long min_backtest_trades) {
    // The key's presence chooses the figure, not its value: closed_trades null beside total_trades
    // 30 counts as 0 trades, and the verdict stays "testing".
    const bool has_closed_key = journal_evidence.is_object() && journal_evidence.contains("closed_trades");
    const long long journal_trades =
        trade_count(evidence_number(journal_evidence, has_closed_key ? "closed_trades" : "total_trades"));
    if (journal_trades == 0) {
        return hypothesis_verdict(
            "testing", nullptr,
            "Todavía no hay operaciones reales del Journal para esta hipótesis, así que no se puede comparar.");
    }
    const long long backtest_trades = trade_count(evidence_number(backtest_metrics, "total_trades"));
    // The minimum itself is enough: with the default of 20, 20 trades pass and 19 do not.
    if (backtest_trades < min_backtest_trades) {
        return hypothesis_verdict("testing", nullptr,
                                  "El backtest solo acumula " + std::to_string(backtest_trades) +
                                      " operaciones (mínimo " + std::to_string(min_backtest_trades) +
                                      " para una comparación fiable). Amplía el rango de fechas del backtest.");
    }
    // A present avg_r decides alone, zero included; only its absence falls back to money.
    const auto avg_r = evidence_number(journal_evidence, "avg_r");
    const auto journal_direction =
        avg_r ? direction_of(avg_r) : direction_of(evidence_number(journal_evidence, "expectancy"));
    const auto backtest_direction = direction_of(evidence_number(backtest_metrics, "expectancy"));
    // An avg_r of 0 beside an expectancy of 12 ends here, since the zero R yields no sign and the
    // money figure is not consulted.
    if (!journal_direction || !backtest_direction) {
        return hypothesis_verdict(
            "testing", nullptr,
            "Los datos disponibles no alcanzan para determinar una dirección clara en uno de los dos lados todavía.");
    }
    const std::string counts = "(Journal: " + std::to_string(journal_trades) +
                               " operaciones, Backtest: " + std::to_string(backtest_trades) + " operaciones).";
    if (*journal_direction == *backtest_direction) {
        return hypothesis_verdict(
            "validated", true,
            "El patrón aparece tanto en las operaciones reales como en la prueba histórica " + counts);
    }
    return hypothesis_verdict("not_confirmed", false,
                              "El patrón que muestran tus operaciones reales no se replica en la prueba histórica "
                              "sobre un rango más amplio de datos " +
                                  counts);
}

}  // namespace corvane::journal
