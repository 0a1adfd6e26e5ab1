#pragma once

// The academy's errors. Messages are finished Spanish text shown as they are. Each derives from
// the common category that gives its HTTP status, so the routes need no mapping of their own.

#include <string>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::learning {

// A fault of a shipped content file (catalogue or field guide): it stops start-up.
class LearningCatalogError : public common::CorvaneError {
public:
    using CorvaneError::CorvaneError;
};

// An id that the content does not hold (404). A lookup failure rather than a content fault, so
// it is a not-found error and not a LearningCatalogError.
class LearningContentNotFoundError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

// A lesson or field mission used before its prerequisite lessons are mastered (409).
class LearningPrerequisiteError : public common::ConflictError {
public:
    using ConflictError::ConflictError;
};

// An answer whose shape does not fit its activity, or a diagnostic answer map that does not
// name exactly the questions (422). Nothing is recorded.
class LearningAnswerError : public common::UnprocessableError {
public:
    using UnprocessableError::UnprocessableError;
};

}  // namespace corvane::learning
