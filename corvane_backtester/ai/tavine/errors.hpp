#pragma once

// The Tavine Lab's one error family. Messages are finished Spanish text; the lab's routes map
// each kind to its HTTP answer themselves, so the family stays apart from the generic categories.

#include <string>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::ai::tavine {

// The base; also raised for an invalid base strategy, a failed engine run and refused applies.
class TavineLabError : public common::CorvaneError {
public:
    explicit TavineLabError(const std::string& message) : common::CorvaneError(message) {}
};

// A stored file of the lab that cannot be read as it must be; the file is left as it is.
class TavineLabFileError : public TavineLabError {
public:
    explicit TavineLabFileError(const std::string& message) : TavineLabError(message) {}
};

// An unknown campaign or candidate, or an id that is not of its form.
class TavineLabNotFoundError : public TavineLabError {
public:
    explicit TavineLabNotFoundError(const std::string& message) : TavineLabError(message) {}
};

// An invalid proposal, mutation, slice, finalist list or a candidate of another campaign.
class TavineLabProposalError : public TavineLabError {
public:
    explicit TavineLabProposalError(const std::string& message) : TavineLabError(message) {}
};

// An operation that the campaign's state or budget does not allow.
class TavineLabStateError : public TavineLabError {
public:
    explicit TavineLabStateError(const std::string& message) : TavineLabError(message) {}
};

}  // namespace corvane::ai::tavine
