/*
 * Turns named filter texts into a typed TradeFilters, pulling them through the caller's lookup so
 * the origin of the texts does not matter. Free-text filters are copied as given, while the
 * result, scores, dates and paging numbers are parsed by small lambdas. These append to one shared
 * problem list instead of stopping, and the list is raised once just before the return.
 */
#include "corvane_backtester/ui/journal/trade_filter_query.hpp"

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/journal/records.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui {

using http::ValidationProblem;

journal::TradeFilters parse_trade_filters(const FilterTextLookup& text_of) {
    std::vector<ValidationProblem> problems;
    journal::TradeFilters f;
    auto text = [&](const char* name, std::optional<std::string>& out) { out = text_of(name); };
    text("account_id", f.account_id);
    text("symbol", f.symbol);
    text("playbook_id", f.playbook_id);
    text("setup", f.setup);
    text("session_label", f.session_label);
    text("direction", f.direction);
    text("source", f.source);
    text("search", f.search);
    text("tag", f.tag);
    if (auto result = text_of("result")) {
        if (journal::is_one_of(*result, journal::TRADE_RESULTS)) {
            f.result = *result;
        } else {
            http::query_problem(problems, "result", "Input should be 'win', 'loss' or 'breakeven'", "literal_error",
                                *result);
        }
    }
    // An absent text leaves the field unset and is no problem; a text that is present but does not
    // parse adds one and also leaves the field unset.
    auto number = [&](const char* name, std::optional<double>& out) {
        const auto value = text_of(name);
        if (!value) return;
        if (auto parsed = common::parse_py_float(*value)) {
            out = *parsed;
        } else {
            http::query_problem(problems, name, "Input should be a valid number, unable to parse string as a number",
                                "float_parsing", *value);
        }
    };
    number("execution_score_min", f.execution_score_min);
    number("execution_score_max", f.execution_score_max);
    auto instant = [&](const char* name, std::optional<common::UtcMicros>& out) {
        const auto value = text_of(name);
        if (!value) return;
        if (auto parsed = common::parse_iso_instant(*value, common::OffsetRule::assume_utc)) {
            out = *parsed;
        } else {
            http::query_problem(problems, name, "Input should be a valid datetime, invalid datetime format",
                                "datetime_from_date_parsing", *value);
        }
    };
    instant("date_from", f.date_from);
    instant("date_to", f.date_to);
    // "25" gives 25, "-1" is a greater_than_equal problem and "abc" an int_parsing one. Both
    // failures return nullopt, the same as an absent text, so the two cases differ only through
    // the problem list.
    auto whole = [&](const char* name) -> std::optional<long long> {
        const auto value = text_of(name);
        if (!value) return std::nullopt;
        const auto parsed = common::parse_py_int(*value);
        if (!parsed) {
            http::query_problem(problems, name, "Input should be a valid integer, unable to parse string as an integer",
                                "int_parsing", *value);
        } else if (*parsed < 0) {
            http::query_problem(problems, name, "Input should be greater than or equal to 0", "greater_than_equal",
                                *value);
        } else {
            return parsed;
        }
        return std::nullopt;
    };
    f.limit = whole("limit");
    // A missing limit stays nullopt, while a missing offset becomes 0. A refused offset also
    // becomes 0 here, but the raise below keeps it from being returned.
    f.offset = whole("offset").value_or(0);
    http::raise_if_any(problems);
    return f;
}

}  // namespace corvane::ui
