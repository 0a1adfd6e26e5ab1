// The API-key test against a loopback stand-in of the Messages API: every outcome is a flag and
// a Spanish message, never an exception.
#include <gtest/gtest.h>

#include <string>

#include "corvane_backtester/ai/claude_key_test.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/http/port.hpp"
#include "market_data_stand_ins.hpp"

namespace {

using corvane::testing::ClaudeStandIn;
using corvane::testing::ScopedEnv;

TEST(ClaudeKeyTest, EachAnswerOfTheApiBecomesItsFlagAndMessage) {
    ClaudeStandIn api;
    ScopedEnv env("CORVANE_CLAUDE_BASE_URL", api.base_url() + "/");
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string message;
    };
    const Case cases[] = {
        {200, ClaudeStandIn::message_object(), true, "Conexión verificada correctamente."},
        {401, ClaudeStandIn::error_object("authentication_error", "invalid x-api-key"), false,
         "La API key no es válida o fue revocada."},
        {429, ClaudeStandIn::error_object("rate_limit_error", "Number of requests has exceeded your rate limit"), false,
         "Error al probar la key: Error code: 429 - rate_limit_error: Number of requests has exceeded your rate limit"},
        {529, ClaudeStandIn::error_object("overloaded_error", "Overloaded"), false,
         "Error al probar la key: Error code: 529 - overloaded_error: Overloaded"},
        {500, "<html>upstream</html>", false, "Error al probar la key: Error code: 500 - <html>upstream</html>"},
        // A service that echoes what it was sent never gets the key relayed.
        {400, ClaudeStandIn::error_object("invalid_request_error", "x-api-key sk-ant-prueba is not allowed here"),
         false,
         "Error al probar la key: Error code: 400 - invalid_request_error: x-api-key [clave oculta] is not allowed "
         "here"},
        {502, "<p>key=sk-ant-prueba; other=sk-ant-api03-ZZZZ</p>", false,
         "Error al probar la key: Error code: 502 - <p>key=[clave oculta]; other=[clave oculta]</p>"},
    };
    for (const auto& c : cases) {
        api.answer_with(c.status, c.body);
        const auto [ok, message] = corvane::ai::test_claude_api_key("sk-ant-prueba");
        EXPECT_EQ(ok, c.ok) << c.status;
        EXPECT_EQ(message, c.message) << c.status;
    }
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].api_key, "sk-ant-prueba");
    EXPECT_EQ(requests[0].anthropic_version, "2023-06-01");
    const auto body = corvane::common::ojson::parse(requests[0].body);
    EXPECT_EQ(body["model"], "claude-haiku-4-5");
    EXPECT_EQ(body["max_tokens"], 8);
    EXPECT_EQ(body["messages"][0]["content"], "Responde solo con: ok");
}

TEST(ClaudeKeyTest, NoAnswerMeansNoConnection) {
    const unsigned short closed = corvane::http::find_free_port("127.0.0.1");
    ScopedEnv env("CORVANE_CLAUDE_BASE_URL", "http://127.0.0.1:" + std::to_string(closed));
    const auto [ok, message] = corvane::ai::test_claude_api_key("sk-ant-prueba");
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "No se pudo conectar con la API de Anthropic (¿hay conexión a internet?).");

    ScopedEnv other("CORVANE_CLAUDE_BASE_URL", "file:///etc/passwd");
    EXPECT_EQ(corvane::ai::test_claude_api_key("sk-ant-prueba").second,
              "No se pudo conectar con la API de Anthropic (¿hay conexión a internet?).");
}

TEST(ClaudeKeyTest, AKeyThatCouldForgeHeadersIsNeverSent) {
    ClaudeStandIn api;
    ScopedEnv env("CORVANE_CLAUDE_BASE_URL", api.base_url());
    const auto [ok, message] = corvane::ai::test_claude_api_key("sk-ant\r\nx-otra: 1");
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "La API key no es válida o fue revocada.");
    EXPECT_TRUE(api.requests().empty());
}

TEST(ClaudeKeyTest, TheBaseUrlFallsBackToThePublicApi) {
    ScopedEnv env("CORVANE_CLAUDE_BASE_URL", "");
    EXPECT_EQ(corvane::ai::resolve_claude_base_url(), "https://api.anthropic.com");
}

}  // namespace
