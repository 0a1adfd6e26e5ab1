/*
 * Checks what the wizard's routes receive before their handlers act on it. Each from_body reports
 * problems to the FieldReader and returns its struct even then, so the values may be used only
 * once the reader is known to hold no problem.
 */
#pragma once

// Request bodies of the first-run wizard's routes.

#include <filesystem>
#include <string>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/ui/http/validation.hpp"
#include "corvane_backtester/ui/market_data/data_schemas.hpp"
#include "corvane_backtester/ui/market_data/date_field.hpp"

namespace corvane::ui::schemas {

inline constexpr const char* kDataRootNulMessage = "Value error, la ruta no puede contener el carácter NUL";
inline constexpr const char* kDataRootBlankMessage = "Value error, la ruta no puede estar en blanco";
inline constexpr const char* kDataRootRelativeMessage =
    "Value error, la ruta debe ser absoluta (por ejemplo /home/usuario/datos)";

// Refused here, before anything touches the disk: the system would cut a path at a NUL, and a
// relative one would land wherever the program happens to run.
struct OnboardingDataRootRequest {
    std::string path;
    static OnboardingDataRootRequest from_body(http::FieldReader& r) {
        OnboardingDataRootRequest m;
        // Each check runs only if the one before passed, so a path gets a single message: three
        // spaces satisfy the minimum length but stop at the blank check, and "datos" goes on to be
        // refused as relative.
        if (!r.required("path", m.path) || !r.min_length("path", m.path, 1)) return m;
        const http::Loc loc{std::string("path")};
        if (!r.check(m.path.find('\0') == std::string::npos, loc, kDataRootNulMessage)) return m;
        if (!r.check(!common::strip(m.path).empty(), loc, kDataRootBlankMessage)) return m;
        r.check(std::filesystem::path(m.path).is_absolute(), loc, kDataRootRelativeMessage);
        return m;
    }
};

struct OnboardingApiKeyTestRequest {
    std::string api_key;
    static OnboardingApiKeyTestRequest from_body(http::FieldReader& r) {
        OnboardingApiKeyTestRequest m;
        // Only emptiness is refused here; whether the key works is for the test itself to find
        // out.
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
        // Compared only when both dates were read and nothing else is wrong. Equal dates pass as a
        // one-day range; an end one day before the start is refused, with an empty location
        // because no single field is at fault.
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
