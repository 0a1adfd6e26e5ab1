#pragma once

// Errors of the visual strategy model. Every one is a refusal of the input, answered 422.

#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/strategies/visual/issues.hpp"

namespace corvane::visual {

// A payload that cannot be migrated deterministically to the current schema version.
class StrategyMigrationError : public common::UnprocessableError {
public:
    explicit StrategyMigrationError(const std::string& message) : common::UnprocessableError(message) {}
};

// A payload written by a newer version of the program.
class FutureSchemaVersionError : public StrategyMigrationError {
public:
    explicit FutureSchemaVersionError(const std::string& message) : StrategyMigrationError(message) {}
};

// The issues that refused a spec; the message joins them as "{code} en {path}: {message}".
class StrategySpecValidationError : public common::UnprocessableError {
public:
    explicit StrategySpecValidationError(std::vector<ValidationIssue> issues)
        : common::UnprocessableError(join_issues(issues)), issues_(std::move(issues)) {}
    const std::vector<ValidationIssue>& issues() const { return issues_; }

private:
    std::vector<ValidationIssue> issues_;
};

// A workspace above MAX_WORKSPACE_BYTES.
class VisualStrategyWorkspaceTooLargeError : public common::UnprocessableError {
public:
    VisualStrategyWorkspaceTooLargeError();
};

}  // namespace corvane::visual
