#pragma once

// Request bodies of the academy's routes. Lengths count code points of the text as sent; the
// evidence manager trims the reflection and checks it again.

#include <string>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

// An answer of any JSON shape: the activity's type checks it when it is graded. No field can
// declare an answer correct.
struct LearningAttemptRequest {
    common::ojson answer;

    static LearningAttemptRequest from_body(http::FieldReader& r) {
        LearningAttemptRequest m;
        r.required("answer", m.answer, http::kFreeTextList);
        return m;
    }
};

// Question id -> answer, in the order sent (also the body of a rank-test submission).
struct LearningDiagnosticRequest {
    common::ojson answers = common::ojson::object();

    static LearningDiagnosticRequest from_body(http::FieldReader& r) {
        LearningDiagnosticRequest m;
        if (r.required("answers", m.answers, http::kFreeTextList) && !m.answers.is_object()) {
            r.add_problem(r.child_loc("answers"), "Input should be a valid dictionary", "dict_type", m.answers);
        }
        return m;
    }
};

inline constexpr std::size_t kArtifactIdMaxChars = 200;
inline constexpr std::size_t kReflectionBodyMinChars = 20;
inline constexpr std::size_t kReflectionBodyMaxChars = 1200;

struct LearningPracticalSubmissionRequest {
    std::string artifact_id;
    std::string decision_review;
    std::string evidence_review;
    std::string next_step;

    static LearningPracticalSubmissionRequest from_body(http::FieldReader& r) {
        LearningPracticalSubmissionRequest m;
        if (r.required("artifact_id", m.artifact_id) && r.min_length("artifact_id", m.artifact_id, 1)) {
            r.max_length("artifact_id", m.artifact_id, kArtifactIdMaxChars);
        }
        for (auto [name, field] :
             {std::pair{"decision_review", &m.decision_review}, std::pair{"evidence_review", &m.evidence_review},
              std::pair{"next_step", &m.next_step}}) {
            if (r.required(name, *field) && r.min_length(name, *field, kReflectionBodyMinChars)) {
                r.max_length(name, *field, kReflectionBodyMaxChars);
            }
        }
        return m;
    }
};

}  // namespace corvane::ui::schemas
