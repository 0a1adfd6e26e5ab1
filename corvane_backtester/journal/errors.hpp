#pragma once

// The journal's errors. A JournalError is a lookup failure whose message is finished text (404);
// the not-found errors carry the bare id as their whole message. Bad values in well-formed input
// are JournalValueError (400).

#include <stdexcept>
#include <string>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/sqlite.hpp"

namespace corvane::journal {

class JournalError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

#define CORVANE_JOURNAL_NOT_FOUND(Name)   \
    class Name : public JournalError {    \
    public:                               \
        using JournalError::JournalError; \
    }

CORVANE_JOURNAL_NOT_FOUND(TradeNotFoundError);
CORVANE_JOURNAL_NOT_FOUND(PlaybookNotFoundError);
CORVANE_JOURNAL_NOT_FOUND(ScreenshotNotFoundError);
CORVANE_JOURNAL_NOT_FOUND(MissedTradeNotFoundError);
CORVANE_JOURNAL_NOT_FOUND(GoalNotFoundError);
CORVANE_JOURNAL_NOT_FOUND(HypothesisNotFoundError);
CORVANE_JOURNAL_NOT_FOUND(HabitRuleNotFoundError);
CORVANE_JOURNAL_NOT_FOUND(PracticeSessionNotFoundError);

#undef CORVANE_JOURNAL_NOT_FOUND

class JournalValueError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

// The database refused an operation or could not be opened; never shown as user text.
using JournalDatabaseError = common::SqliteError;

inline constexpr const char* kUnknownAccountPrefix = "cuenta desconocida: ";
inline constexpr const char* kUnknownAccountKindPrefix = "tipo de cuenta desconocido: ";
inline constexpr const char* kNotEditableFromPatchPrefix = "campos no editables desde PATCH: ";
inline constexpr const char* kNotEditablePrefix = "campos no editables: ";
inline constexpr const char* kNotEditableFromApiPrefix = "campos no editables desde la API: ";

}  // namespace corvane::journal
