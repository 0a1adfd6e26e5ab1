/*
 * Turns JSON request bodies into typed values while collecting problems per field. Each from_body
 * fills a fresh struct through the FieldReader and returns it even when a check failed: the
 * problems stay in the reader, so a returned struct alone does not show that the body was valid.
 * Checks that depend on an earlier one run only after it passed, which keeps one bad field from
 * being reported twice.
 */
#pragma once

// Request bodies of the journal's coach, weekly-review, search-translation and playbook-to-lab
// routes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/ai/chats.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/ai/ai_schemas.hpp"
#include "corvane_backtester/ui/http/aware_instant.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

// POST /api/journal/coach/messages.
struct CoachChatMessageRequest {
    std::string text;
    std::optional<std::string> account_id;

    static CoachChatMessageRequest from_body(http::FieldReader& r) {
        CoachChatMessageRequest m;
        // The upper limit is checked only for a text that is present and not empty, so each bad
        // text yields one problem at most from these three checks.
        if (r.required("text", m.text) && r.min_length("text", m.text, 1)) {
            r.max_length("text", m.text, ai::MAX_CHAT_MESSAGE_CHARS);
        }
        r.optional("account_id", m.account_id, http::kNameText);
        return m;
    }
};

// POST /api/journal/weekly-review: the job reads week_start itself, so a bad one ends the job.
struct LaunchWeeklyReviewRequest {
    std::optional<std::string> account_id;
    std::optional<std::string> week_start;

    static LaunchWeeklyReviewRequest from_body(http::FieldReader& r) {
        LaunchWeeklyReviewRequest m;
        r.optional("account_id", m.account_id, http::kNameText);
        // Read as plain text, with no date check at this point: a text such as "next week" is
        // still a valid body, and the launch still answers an id.
        r.optional("week_start", m.week_start, http::kNameText);
        return m;
    }
};

// POST /api/journal/search/translate.
struct NaturalLanguageSearchRequest {
    std::string query;

    static NaturalLanguageSearchRequest from_body(http::FieldReader& r) {
        NaturalLanguageSearchRequest m;
        if (r.required("query", m.query, http::kFreeText)) r.min_length("query", m.query, 1);
        return m;
    }
};

// POST /api/journal/playbooks/{playbook_id}/lab/send.
struct PlaybookLabSendRequest {
    http::AwareInstant is_start;
    http::AwareInstant is_end;
    http::AwareInstant oos_start;
    http::AwareInstant oos_end;
    std::optional<std::string> symbol;
    std::optional<std::string> timeframe;
    // Question to answer, in the order sent.
    std::vector<std::pair<std::string, std::string>> clarification_answers;
    std::optional<std::int64_t> max_iterations;

    static PlaybookLabSendRequest from_body(http::FieldReader& r) {
        PlaybookLabSendRequest m;
        // A date that is missing or unreadable stays empty here, so the range checks below can
        // tell it from a real instant; the zero inside an AwareInstant could not show that.
        std::optional<common::UtcMicros> dates[4];
        // The pointers lead into m, so the loop fills the struct's own fields; names must keep the
        // same order as fields.
        http::AwareInstant* fields[4] = {&m.is_start, &m.is_end, &m.oos_start, &m.oos_end};
        const char* names[4] = {"is_start", "is_end", "oos_start", "oos_end"};
        for (int i = 0; i < 4; ++i) {
            if (r.required(names[i], *fields[i])) dates[i] = fields[i]->value;
        }
        // The code lab's own launch checks: the out-of-sample range stays unseen while the model
        // iterates, whichever way the experiment is launched.
        detail::lab_date_checks(r, dates[0], dates[1], dates[2], dates[3]);
        r.optional("symbol", m.symbol, http::kNameText);
        r.optional("timeframe", m.timeframe, http::kNameText);
        common::ojson answers = common::ojson::object();
        // Taken as raw JSON so that each wrong entry can be reported by itself. An absent field
        // leaves the empty object, which gives no answers and no problem.
        if (r.optional_default("clarification_answers", answers, http::kFreeTextList)) {
            const http::Loc loc = r.child_loc("clarification_answers");
            if (!answers.is_object()) {
                r.add_problem(loc, "Input should be a valid dictionary", "dict_type", answers);
            } else {
                for (const auto& [question, answer] : answers.items()) {
                    if (answer.is_string()) {
                        m.clarification_answers.emplace_back(question, answer.get<std::string>());
                    } else {
                        // The question is added to the location, so the problem points at the
                        // entry. For {"a": "yes", "b": 5}, "a" is kept as a pair and "b" is
                        // reported under clarification_answers.
                        http::Loc item = loc;
                        item.emplace_back(question);
                        r.add_problem(std::move(item), "Input should be a valid string", "string_type", answer);
                    }
                }
            }
        }
        // The second test guards the dereference, as the optional may still be empty after a
        // successful read. Values from 1 to 30 pass; 0 fails the lower bound and 31 the upper one.
        if (r.optional("max_iterations", m.max_iterations) && m.max_iterations) {
            if (r.ge("max_iterations", *m.max_iterations, std::int64_t{1})) {
                r.le("max_iterations", *m.max_iterations, std::int64_t{30});
            }
        }
        return m;
    }
};

}  // namespace corvane::ui::schemas
