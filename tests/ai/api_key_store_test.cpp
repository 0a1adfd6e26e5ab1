// The API key read from a real Secret Service (a private gnome-keyring on a private session bus,
// started by the test's wrapper). Without a reachable store the key reads as absent.
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include "corvane_backtester/ai/api_key_store.hpp"

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Stores through libsecret directly, the way another tool of the same desktop would.
bool store(std::string_view service, const std::string& secret) {
    GError* error = nullptr;
    const std::string svc(service);
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "test key", secret.c_str(),
                                                   nullptr, &error, "service", svc.c_str(), "username",
                                                   std::string(corvane::ai::KEYRING_USERNAME).c_str(), nullptr);
    if (error != nullptr) g_error_free(error);
    return ok;
}

void clear(std::string_view service) {
    const std::string svc(service);
    secret_password_clear_sync(schema(), nullptr, nullptr, "service", svc.c_str(), "username",
                               std::string(corvane::ai::KEYRING_USERNAME).c_str(), nullptr);
}

bool store_answers() {
    if (!store("corvane_backtester_probe", "x")) return false;
    clear("corvane_backtester_probe");
    return true;
}

TEST(ApiKeyStore, TheCurrentEntryWinsTheFormerOneIsStillReadAndNoStoreReadsAsNoKey) {
    if (std::getenv("CORVANE_TEST_NO_SECRET_SERVICE") != nullptr || !store_answers()) {
        // No credential store answers: never an error, just no key.
        RecordProperty("secret_service", "unreachable");
        EXPECT_FALSE(corvane::ai::has_api_key());
        EXPECT_FALSE(corvane::ai::get_api_key().has_value());
        return;
    }
    RecordProperty("secret_service", "reachable");
    clear(corvane::ai::KEYRING_SERVICE);
    clear(corvane::ai::LEGACY_KEYRING_SERVICE);
    EXPECT_FALSE(corvane::ai::has_api_key());

    ASSERT_TRUE(store(corvane::ai::LEGACY_KEYRING_SERVICE, "sk-ant-antigua"));
    EXPECT_TRUE(corvane::ai::has_api_key());
    EXPECT_EQ(corvane::ai::get_api_key(), "sk-ant-antigua");

    ASSERT_TRUE(store(corvane::ai::KEYRING_SERVICE, "sk-ant-actual"));
    EXPECT_EQ(corvane::ai::get_api_key(), "sk-ant-actual");

    // An empty secret is no key; the former entry then answers.
    ASSERT_TRUE(store(corvane::ai::KEYRING_SERVICE, ""));
    EXPECT_EQ(corvane::ai::get_api_key(), "sk-ant-antigua");

    clear(corvane::ai::KEYRING_SERVICE);
    clear(corvane::ai::LEGACY_KEYRING_SERVICE);
    EXPECT_FALSE(corvane::ai::has_api_key());
}

TEST(ApiKeyStore, StoringTrimsRefusesBlanksAndClearingRemovesBothEntries) {
    if (std::getenv("CORVANE_TEST_NO_SECRET_SERVICE") != nullptr || !store_answers()) {
        // Clearing never fails, whatever the store; storing a blank key is refused before it.
        corvane::ai::clear_api_key();
        EXPECT_THROW(corvane::ai::set_api_key("  "), corvane::ai::ApiKeyValidationError);
        return;
    }
    corvane::ai::set_api_key("  sk-ant-nueva \t");
    EXPECT_EQ(corvane::ai::get_api_key(), "sk-ant-nueva");
    try {
        corvane::ai::set_api_key(" \t ");
        FAIL();
    } catch (const corvane::ai::ApiKeyValidationError& error) {
        EXPECT_STREQ(error.what(), "la API key no puede estar vacía");
    }
    EXPECT_EQ(corvane::ai::get_api_key(), "sk-ant-nueva");

    ASSERT_TRUE(store(corvane::ai::LEGACY_KEYRING_SERVICE, "sk-ant-antigua"));
    corvane::ai::clear_api_key();
    EXPECT_FALSE(corvane::ai::has_api_key());
    corvane::ai::clear_api_key();
}

}  // namespace
