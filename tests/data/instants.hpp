#pragma once
// Data tests: an instant written in ISO form, UTC when it carries no offset.
#include <string>

#include "corvane_backtester/common/time.hpp"

namespace corvane::testing {

inline common::UtcMicros at(const std::string& text) {
    return common::parse_iso_instant(text, common::OffsetRule::assume_utc).value();
}

}  // namespace corvane::testing
