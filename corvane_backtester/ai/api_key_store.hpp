#pragma once

// The Claude API key lives only in the operating system's credential store (the Secret Service
// here), never in a file and never kept in memory between calls.

#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::ai {

inline constexpr std::string_view KEYRING_SERVICE = "corvane_backtester";
// Where the product stored the key under its former name; still read, never written.
inline constexpr std::string_view LEGACY_KEYRING_SERVICE = "pellam_backtester";
inline constexpr std::string_view KEYRING_USERNAME = "anthropic_api_key";

// The stored key: the entry of KEYRING_SERVICE, else that of LEGACY_KEYRING_SERVICE. Any failure
// of the credential store (none running, locked, refused) reads as no key; an empty secret too.
std::optional<std::string> get_api_key();

// Whether get_api_key gives a key.
bool has_api_key();

inline constexpr std::string_view EMPTY_API_KEY_MESSAGE = "la API key no puede estar vacía";

// A key that is empty or only blanks (400).
class ApiKeyValidationError : public common::BadInputError {
public:
    ApiKeyValidationError() : common::BadInputError(std::string(EMPTY_API_KEY_MESSAGE)) {}
};

// Stores the key without its surrounding blanks under KEYRING_SERVICE. ApiKeyValidationError for
// a blank key (nothing stored); common::IoError when the credential store refuses it (its text
// never carries the key).
void set_api_key(const std::string& api_key);

// Removes both entries; a missing entry or an unreachable store is ignored.
void clear_api_key();

}  // namespace corvane::ai
