/*
 * Reads the body of a bug report field by field and hands it on as the component's own report
 * type. from_body returns the model even when a check fails and throws nothing itself, so refusals
 * travel through the FieldReader. to_report then moves the accepted values out. The limits and
 * vocabularies come from bug_reports, so both sides share one set.
 */
#pragma once

// Request body of the bug-report route. The model refuses over-long texts and values outside
// the vocabularies (422); a blank title and the screenshot checks are the component's (400).

#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/desktop/bug_reports.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

struct BugReportRequest {
    std::string title;
    std::string what_happened;
    std::optional<std::string> expected;
    std::string frequency = "sometimes";
    std::string severity = "annoying";
    std::optional<std::string> email;
    bool include_diagnostics = true;
    std::optional<std::string> screen;
    std::optional<std::string> screenshot_base64;
    std::optional<std::string> screenshot_type;

    static BugReportRequest from_body(http::FieldReader& r) {
        namespace br = bug_reports;
        BugReportRequest m;
        // Each check runs only if the one before it held. A title of a single space has length 1,
        // passes here and is left to the component.
        if (r.required("title", m.title) && r.min_length("title", m.title, 1)) {
            r.max_length("title", m.title, br::MAX_TITLE_CHARS);
        }
        if (r.optional_default("what_happened", m.what_happened)) {
            r.max_length("what_happened", m.what_happened, br::MAX_WHAT_HAPPENED_CHARS);
        }
        // A successful read can still leave the optional empty, so it is tested before being
        // dereferenced.
        if (r.optional("expected", m.expected) && m.expected) {
            r.max_length("expected", *m.expected, br::MAX_EXPECTED_CHARS);
        }
        // Only a value the client sent is compared with the vocabulary. The member's default is
        // not, so a new default must be kept within br::FREQUENCIES by hand; severity works the
        // same way.
        if (r.optional_default("frequency", m.frequency) && r.has("frequency")) {
            r.literal("frequency", m.frequency,
                      std::vector<std::string>(br::FREQUENCIES.begin(), br::FREQUENCIES.end()));
        }
        if (r.optional_default("severity", m.severity) && r.has("severity")) {
            r.literal("severity", m.severity, std::vector<std::string>(br::SEVERITIES.begin(), br::SEVERITIES.end()));
        }
        if (r.optional("email", m.email) && m.email) r.max_length("email", *m.email, br::MAX_EMAIL_CHARS);
        r.optional_default("include_diagnostics", m.include_diagnostics);
        if (r.optional("screen", m.screen) && m.screen) r.max_length("screen", *m.screen, br::MAX_SCREEN_CHARS);
        r.optional("screenshot_base64", m.screenshot_base64);
        if (r.optional("screenshot_type", m.screenshot_type) && m.screenshot_type) {
            r.max_length("screenshot_type", *m.screenshot_type, br::MAX_SCREENSHOT_TYPE_CHARS);
        }
        return m;
    }

    // Callable only on an rvalue, because it empties the model. The initialiser is positional and
    // many members share a type, so its order must follow BugReport's fields: two swapped strings
    // would still compile.
    bug_reports::BugReport to_report() && {
        return bug_reports::BugReport{std::move(title),          std::move(what_happened), std::move(expected),
                                      std::move(frequency),      std::move(severity),      std::move(email),
                                      include_diagnostics,       std::move(screen),        std::move(screenshot_base64),
                                      std::move(screenshot_type)};
    }
};

}  // namespace corvane::ui::schemas
