#pragma once

// The first-run wizard's API-key test: one minimal Messages call with the key the user typed,
// outside any token budget. The key is used for that call only: never stored, never logged.

#include <string>
#include <string_view>
#include <utility>

namespace corvane::ai {

inline constexpr std::string_view DEFAULT_CLAUDE_BASE_URL = "https://api.anthropic.com";
inline constexpr std::string_view CLAUDE_BASE_URL_ENV = "CORVANE_CLAUDE_BASE_URL";
inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
inline constexpr std::string_view KEY_TEST_MODEL = "claude-haiku-4-5";
inline constexpr int KEY_TEST_MAX_TOKENS = 8;
inline constexpr std::string_view KEY_TEST_PROMPT = "Responde solo con: ok";

inline constexpr std::string_view KEY_TEST_OK = "Conexión verificada correctamente.";
inline constexpr std::string_view KEY_TEST_INVALID = "La API key no es válida o fue revocada.";
inline constexpr std::string_view KEY_TEST_NO_CONNECTION =
    "No se pudo conectar con la API de Anthropic (¿hay conexión a internet?).";
inline constexpr std::string_view KEY_TEST_OTHER_PREFIX = "Error al probar la key: ";

// CORVANE_CLAUDE_BASE_URL when set and not empty (without a trailing '/'), else the public API.
std::string resolve_claude_base_url();

// (true, KEY_TEST_OK) for any answer of the API; (false, KEY_TEST_INVALID) when it refuses the
// key (401); (false, KEY_TEST_NO_CONNECTION) when no answer arrives (no connection, time-out);
// (false, KEY_TEST_OTHER_PREFIX + the error's text) for every other API error. Never throws for
// an outcome of the call.
std::pair<bool, std::string> test_claude_api_key(const std::string& api_key);

}  // namespace corvane::ai
