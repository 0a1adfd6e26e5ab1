/*
 * Reads the JSON bodies of the crash-report routes into structs, with each from_body naming its
 * fields and limits to a FieldReader that does the checking.
 */
#pragma once

// Request bodies of the crash-report routes.

#include <string>

#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

struct CrashReportingSettingsRequest {
    bool enabled = false;
    static CrashReportingSettingsRequest from_body(http::FieldReader& r) {
        CrashReportingSettingsRequest m;
        r.required("enabled", m.enabled);
        return m;
    }
};

// A script error forwarded by the front end.
struct ClientCrashReportRequest {
    std::string name = "Error";
    std::string message;
    std::string stack;
    static ClientCrashReportRequest from_body(http::FieldReader& r) {
        ClientCrashReportRequest m;
        // A limit is applied only when optional_default answers true for that field; the name
        // starts out as "Error".
        if (r.optional_default("name", m.name)) r.max_length("name", m.name, 100);
        if (r.optional_default("message", m.message)) r.max_length("message", m.message, 2000);
        if (r.optional_default("stack", m.stack)) r.max_length("stack", m.stack, 8000);
        return m;
    }
};

}  // namespace corvane::ui::schemas
