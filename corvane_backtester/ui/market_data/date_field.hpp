#pragma once

// Calendar dates in request bodies ("2024-01-10"), read like any other typed field: a text that
// is no real date is refused with 422 before the handler runs.

#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/data/dukascopy.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {
using data::CalendarDate;
}

namespace corvane::http {

template <>
struct FieldCodec<data::CalendarDate> {
    static bool read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink,
                     data::CalendarDate& out);
};

}  // namespace corvane::http
