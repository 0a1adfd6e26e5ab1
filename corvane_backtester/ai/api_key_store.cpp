#include "corvane_backtester/ai/api_key_store.hpp"

#include <libsecret/secret.h>

#include <string>

#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::ai {

namespace {

// The generic schema with "service" and "username" attributes; the name is not matched, so an
// entry written by any tool under the same attributes is found.
const SecretSchema* key_schema() {
    static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

std::optional<std::string> lookup(std::string_view service) {
    const std::string service_text(service);
    const std::string user_text(KEYRING_USERNAME);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "service", service_text.c_str(),
                                                "username", user_text.c_str(), nullptr);
    if (error != nullptr) {
        logging::get_logger("corvane_backtester.ai.settings")
            ->debug("almacén de credenciales no disponible: {}", error->message);
        g_error_free(error);
        if (secret != nullptr) secret_password_free(secret);
        return std::nullopt;
    }
    if (secret == nullptr) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> get_api_key() {
    if (auto key = lookup(KEYRING_SERVICE)) return key;
    return lookup(LEGACY_KEYRING_SERVICE);
}

bool has_api_key() { return get_api_key().has_value(); }

}  // namespace corvane::ai
