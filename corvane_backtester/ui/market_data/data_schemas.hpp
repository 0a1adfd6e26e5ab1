/*
 * Typed bodies for the posts that start a download, an update or a bundle download, each filled by
 * its from_body through a FieldReader. The date fields are read by the codec declared in
 * date_field.hpp.
 */
#pragma once

// Request bodies of the market-data routes.

#include <string>

#include "corvane_backtester/ui/http/validation.hpp"
#include "corvane_backtester/ui/market_data/date_field.hpp"

namespace corvane::ui::schemas {

inline constexpr const char* kEndBeforeStartMessage = "Value error, end debe ser posterior o igual a start";

struct DataDownloadRequest {
    std::string symbol;
    CalendarDate start;
    CalendarDate end;
    std::string granularity = "m1";  // "tick", "m1" or "both"

    static DataDownloadRequest from_body(http::FieldReader& r) {
        DataDownloadRequest m;
        r.required("symbol", m.symbol);
        const bool has_start = r.required("start", m.start);
        const bool has_end = r.required("end", m.end);
        // The default "m1" needs no check, so the literal test runs only when the client sent the
        // key.
        if (r.optional_default("granularity", m.granularity) && r.has("granularity")) {
            r.literal("granularity", m.granularity, {"tick", "m1", "both"});
        }
        // The dates are compared only when both were read and no problem was found, because a date
        // that failed still holds its initial value. Equal dates pass, so a one-day range is
        // valid.
        if (has_start && has_end && r.ok()) r.check(!(m.end < m.start), {}, kEndBeforeStartMessage);
        return m;
    }
};

struct DataUpdateRequest {
    std::string symbol;
    static DataUpdateRequest from_body(http::FieldReader& r) {
        DataUpdateRequest m;
        r.required("symbol", m.symbol);
        return m;
    }
};

struct DataBundleDownloadRequest {
    std::string symbol;
    static DataBundleDownloadRequest from_body(http::FieldReader& r) {
        DataBundleDownloadRequest m;
        r.required("symbol", m.symbol);
        return m;
    }
};

}  // namespace corvane::ui::schemas
