#pragma once

// The engine's error family. Messages are finished Spanish text shown to the trader as they are.

#include <string>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::engine {

// An argument that can never be valid (a record or a setting built wrongly).
class InvalidArgumentError : public common::BadInputError {
public:
    explicit InvalidArgumentError(const std::string& message) : common::BadInputError(message) {}
};

// A symbol that neither the given specs nor the catalogue know.
class SymbolNotFoundError : public common::NotFoundError {
public:
    explicit SymbolNotFoundError(const std::string& message) : common::NotFoundError(message) {}
};

// A currency conversion for which the simulation knows no price yet. Not a broker refusal.
class ConversionError : public common::ConflictError {
public:
    explicit ConversionError(const std::string& message) : common::ConflictError(message) {}
};

// A refusal of the simulated broker: refused order, unknown id, invalid level or volume,
// no price yet.
class BrokerError : public common::ConflictError {
public:
    explicit BrokerError(const std::string& message) : common::ConflictError(message) {}
};

class InsufficientMarginError : public BrokerError {
public:
    explicit InsufficientMarginError(const std::string& message) : BrokerError(message) {}
};

class MarginCallActiveError : public BrokerError {
public:
    explicit MarginCallActiveError(const std::string& message) : BrokerError(message) {}
};

// A run whose period holds no stored data of its symbol, refused before it starts.
class NoStoredDataError : public common::UnprocessableError {
public:
    explicit NoStoredDataError(const std::string& message) : common::UnprocessableError(message) {}
};

// A run whose prices cannot be turned into its account currency, refused before it starts.
class AccountCurrencyError : public common::UnprocessableError {
public:
    explicit AccountCurrencyError(const std::string& message) : common::UnprocessableError(message) {}
};

// A setting of a run, or a parameter of its strategy, that the run would refuse once started (an
// invalid timeframe, lot limits, a parameter the strategy does not declare), refused before it
// starts with the run's own words.
class RunSettingsError : public common::UnprocessableError {
public:
    explicit RunSettingsError(const std::string& message) : common::UnprocessableError(message) {}
};

// A read of history that is not available yet at the simulated instant: a bar that has not
// closed, or a time after now. Kept apart from every other error so that a caller can tell an
// attempt to look ahead from a fault of the reading code.
class LookaheadError : public common::CorvaneError {
public:
    explicit LookaheadError(const std::string& message) : common::CorvaneError(message) {}
};

// A read of history that legitimately does not exist (before the first bar, an empty view).
class OutOfRangeError : public common::CorvaneError {
public:
    explicit OutOfRangeError(const std::string& message) : common::CorvaneError(message) {}
};

}  // namespace corvane::engine
