#pragma once

// A request-body field holding an ISO 8601 instant that carries its UTC offset; text without one
// is refused, since reading it in some zone would be a guess.

#include <string>
#include <vector>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::http {

struct AwareInstant {
    common::UtcMicros value = 0;
};

template <>
struct FieldCodec<AwareInstant> {
    static bool read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink, AwareInstant& out) {
        if (!v.is_string()) {
            detail::type_problem(v, loc, sink, "datetime_type", "Input should be a valid datetime");
            return false;
        }
        const std::string text = v.get<std::string>();
        if (auto aware = common::parse_iso_instant(text, common::OffsetRule::require)) {
            out.value = *aware;
            return true;
        }
        if (common::parse_iso_instant(text, common::OffsetRule::assume_utc)) {
            detail::type_problem(v, loc, sink, "timezone_aware", "Input should have timezone info");
            return false;
        }
        detail::type_problem(v, loc, sink, "datetime_from_date_parsing",
                             "Input should be a valid datetime, invalid datetime format");
        return false;
    }
};

// The refusal of a range whose end is not after its start.
inline constexpr const char* kEndAfterStartMessage = "Value error, end debe ser posterior a start";

}  // namespace corvane::http
