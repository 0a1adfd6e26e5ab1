/*
 * Reads a calendar date from a JSON value in two steps, first its type and then its text, and adds
 * one problem for the step that fails.
 */
#include "corvane_backtester/ui/market_data/date_field.hpp"

namespace corvane::http {

bool FieldCodec<data::CalendarDate>::read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink,
                                          data::CalendarDate& out) {
    if (!v.is_string()) {
        detail::type_problem(v, loc, sink, "date_type", "Input should be a valid date");
        return false;
    }
    auto parsed = data::parse_date(v.get<std::string>());
    if (!parsed) {
        sink.push_back(ValidationProblem{loc, "Input should be a valid date in the format YYYY-MM-DD", "date_parsing",
                                         v, std::nullopt});
        return false;
    }
    // Written only on success, so after a failed read the caller's date keeps the value it had.
    out = *parsed;
    return true;
}

}  // namespace corvane::http
