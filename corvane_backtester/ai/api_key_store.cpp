/*
 * Reads, stores and removes one secret through libsecret's blocking calls, identified by a service
 * and a user name. Reading tries the current service name and then the former one, writing uses
 * only the current one, and removal covers both. Failures are treated by operation: reading
 * reports no key, storing throws, removal carries on.
 */
#include "corvane_backtester/ai/api_key_store.hpp"

#include <libsecret/secret.h>

#include <string>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::ai {

namespace {

// The generic schema with "service" and "username" attributes; the name is not matched, so an
// entry written by any tool under the same attributes is found.
const SecretSchema* key_schema() {
    // Static because callers receive its address. The entry with a null name ends the attribute
    // list.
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
    // The attributes are a variadic list of names and values that stops at the final nullptr. C
    // strings are needed here, hence the std::string copies of the string_views above.
    gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "service", service_text.c_str(),
                                                "username", user_text.c_str(), nullptr);
    if (error != nullptr) {
        logging::get_logger("corvane_backtester.ai.settings")
            ->debug("almacén de credenciales no disponible: {}", error->message);
        g_error_free(error);
        if (secret != nullptr) secret_password_free(secret);
        return std::nullopt;
    }
    // No secret and no error means that no entry matched.
    if (secret == nullptr) return std::nullopt;
    // Copied first, because secret_password_free wipes the buffer before releasing it.
    std::string value(secret);
    secret_password_free(secret);
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> get_api_key() {
    // A failed lookup looks the same as a missing entry, so the former name is tried in both
    // cases.
    if (auto key = lookup(KEYRING_SERVICE)) return key;
    return lookup(LEGACY_KEYRING_SERVICE);
}

// Costs a full read of the store, since the key is fetched and then dropped.
bool has_api_key() { return get_api_key().has_value(); }

void set_api_key(const std::string& api_key) {
    // Stripping comes before the test, so a key of three spaces is refused like an empty one.
    const std::string key = common::strip(api_key);
    if (key.empty()) throw ApiKeyValidationError();
    const std::string service(KEYRING_SERVICE);
    const std::string user(KEYRING_USERNAME);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        key_schema(), SECRET_COLLECTION_DEFAULT, "Corvane Backtester: API key de Anthropic", key.c_str(), nullptr,
        &error, "service", service.c_str(), "username", user.c_str(), nullptr);
    if (error != nullptr || !stored) {
        // The message belongs to the GError, so it is copied before the error is freed.
        const std::string reason = error != nullptr ? error->message : "sin detalle";
        if (error != nullptr) g_error_free(error);
        throw common::IoError("no se pudo guardar la API key en el almacén de credenciales: " + reason);
    }
}

void clear_api_key() {
    const std::string user(KEYRING_USERNAME);
    // Both names have to go: with only the current one cleared, get_api_key would fall back to the
    // former entry and still return a key.
    for (std::string_view service : {KEYRING_SERVICE, LEGACY_KEYRING_SERVICE}) {
        const std::string name(service);
        // Declared inside the loop because GLib expects a null error pointer at the start of each
        // call.
        GError* error = nullptr;
        secret_password_clear_sync(key_schema(), nullptr, &error, "service", name.c_str(), "username", user.c_str(),
                                   nullptr);
        if (error != nullptr) g_error_free(error);
    }
}

}  // namespace corvane::ai
