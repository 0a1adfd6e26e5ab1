#pragma once

// The AI layer's errors. Every model failure is an AIError whose message is finished Spanish
// text shown as it is; the web layer answers them 502. Never does a message carry the API key.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::ai {

inline constexpr std::string_view NO_API_KEY_MESSAGE =
    "No hay API key de Anthropic configurada. Ve a Ajustes → IA para añadirla.";
inline constexpr std::string_view AUTHENTICATION_MESSAGE = "La API key configurada no es válida o fue revocada.";
inline constexpr std::string_view CONNECTION_MESSAGE =
    "No se pudo conectar con la API de Anthropic (¿hay conexión a internet?).";
inline constexpr std::string_view RATE_LIMIT_MESSAGE =
    "Se alcanzó el límite de peticiones de la API de Anthropic. Espera un momento y reintenta.";
inline constexpr std::string_view REFUSAL_MESSAGE = "Claude rechazó la solicitud por motivos de seguridad.";
inline constexpr std::string_view API_ERROR_PREFIX = "Error de la API de Anthropic: ";
inline constexpr std::string_view UNEXPECTED_ERROR_PREFIX = "Error inesperado al llamar a la API de Anthropic: ";
inline constexpr std::string_view STRUCTURED_NOT_JSON_MESSAGE =
    "La respuesta de la API no fue JSON válido pese al esquema forzado.";

class AIError : public common::UpstreamError {
public:
    explicit AIError(const std::string& message) : common::UpstreamError(message) {}
};

class NoApiKeyError : public AIError {
public:
    NoApiKeyError() : AIError(std::string(NO_API_KEY_MESSAGE)) {}
};

class AIAuthenticationError : public AIError {
public:
    AIAuthenticationError() : AIError(std::string(AUTHENTICATION_MESSAGE)) {}
};

class AIConnectionError : public AIError {
public:
    AIConnectionError() : AIError(std::string(CONNECTION_MESSAGE)) {}
};

class AIRateLimitError : public AIError {
public:
    AIRateLimitError() : AIError(std::string(RATE_LIMIT_MESSAGE)) {}
};

class AIRefusalError : public AIError {
public:
    AIRefusalError() : AIError(std::string(REFUSAL_MESSAGE)) {}
};

class BudgetExceededError : public AIError {
public:
    BudgetExceededError(std::int64_t used, std::int64_t limit)
        : AIError("Presupuesto de tokens de esta sesión agotado (" + std::to_string(used) + "/" +
                  std::to_string(limit) + "). Ajusta el límite en Ajustes o reinicia el presupuesto.") {}
};

// A structured answer that is not of its schema's shape: it is read no further and nothing of it
// is stored.
class StructuredOutputError : public AIError {
public:
    explicit StructuredOutputError(const std::string& message) : AIError(message) {}
};

}  // namespace corvane::ai
