#pragma once

// Request bodies of the first-run wizard's routes.

#include <string>

#include "corvane_backtester/ui/http/validation.hpp"
#include "corvane_backtester/ui/market_data/data_schemas.hpp"
#include "corvane_backtester/ui/market_data/date_field.hpp"

namespace corvane::ui::schemas {

struct OnboardingDataRootRequest {
    std::string path;
    static OnboardingDataRootRequest from_body(http::FieldReader& r) {
        OnboardingDataRootRequest m;
        if (r.required("path", m.path)) r.min_length("path", m.path, 1);
        return m;
    }
};

struct OnboardingApiKeyTestRequest {
    std::string api_key;
    static OnboardingApiKeyTestRequest from_body(http::FieldReader& r) {
        OnboardingApiKeyTestRequest m;
        if (r.required("api_key", m.api_key)) r.min_length("api_key", m.api_key, 1);
        return m;
    }
};

struct OnboardingDownloadDukascopyRequest {
    std::string symbol;
    CalendarDate start;
    CalendarDate end;
    static OnboardingDownloadDukascopyRequest from_body(http::FieldReader& r) {
        OnboardingDownloadDukascopyRequest m;
        r.required("symbol", m.symbol);
        const bool has_start = r.required("start", m.start);
        const bool has_end = r.required("end", m.end);
        if (has_start && has_end && r.ok()) r.check(!(m.end < m.start), {}, kEndBeforeStartMessage);
        return m;
    }
};

struct OnboardingCompleteRequest {
    bool skipped = false;
    static OnboardingCompleteRequest from_body(http::FieldReader& r) {
        OnboardingCompleteRequest m;
        r.optional_default("skipped", m.skipped);
        return m;
    }
};

}  // namespace corvane::ui::schemas
