// The Claude client and its token budget against a loopback stand-in of the Messages API:
// what each call sends, what each answer becomes, and what the budget is charged.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "corvane_backtester/ai/claude_client.hpp"
#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/ai/messages_wire.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/http/port.hpp"
#include "market_data_stand_ins.hpp"

namespace {

using corvane::ai::AIClient;
using corvane::ai::SessionBudget;
using corvane::common::ojson;
using corvane::testing::ClaudeStandIn;
using corvane::testing::ScopedEnv;

struct ClientFixture : ::testing::Test {
    ClaudeStandIn api;
    ScopedEnv env{"CORVANE_CLAUDE_BASE_URL", api.base_url()};
    std::optional<std::string> key = std::string("sk-ant-prueba");
    std::shared_ptr<SessionBudget> budget = std::make_shared<SessionBudget>(200000);
    AIClient client{budget, [this] { return key; }};
    const ojson messages = ojson::array({ojson{{"role", "user"}, {"content", "Hola"}}});

    ojson last_body() const { return ojson::parse(api.requests().back().body); }
};

// The message of the error a call raised, or "" when it answered.
template <class Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const corvane::ai::AIError& error) {
        return error.what();
    }
    return "";
}

TEST_F(ClientFixture, ATextCallSendsTheRequestAndAnswersTheFirstTextBlock) {
    api.answer_with(200, ClaudeStandIn::text_message("Respuesta ✓", 100, 20));
    const auto [text, usage] = client.complete_text("claude-opus-4-8", "Sistema", messages, 4000);
    EXPECT_EQ(text, "Respuesta ✓");
    EXPECT_EQ(usage.input_tokens, 100);
    EXPECT_EQ(usage.output_tokens, 20);

    const auto request = api.requests().back();
    EXPECT_EQ(request.api_key, "sk-ant-prueba");
    EXPECT_EQ(request.anthropic_version, "2023-06-01");
    EXPECT_EQ(request.content_type, "application/json");
    EXPECT_EQ(request.body, R"({"model":"claude-opus-4-8","max_tokens":4000,"system":"Sistema",)"
                            R"("messages":[{"role":"user","content":"Hola"}],"thinking":{"type":"adaptive"}})");
    const auto status = budget->status();
    EXPECT_EQ(status.used_tokens, 120);
    EXPECT_EQ(status.calls_made, 1);
}

TEST_F(ClientFixture, AStructuredCallForcesTheSchemaAndParsesTheAnswer) {
    const ojson schema = {{"type", "object"}};
    api.answer_with(200, ClaudeStandIn::text_message(R"({"summary": "bien"})"));
    const auto [value, usage] = client.complete_structured("claude-opus-4-8", "S", messages, schema);
    EXPECT_EQ(value, (ojson{{"summary", "bien"}}));
    EXPECT_EQ(last_body()["output_config"], (ojson{{"format", {{"type", "json_schema"}, {"schema", schema}}}}));
    EXPECT_EQ(last_body()["max_tokens"], 8000);

    // Cut off by max_tokens: not JSON, and charged all the same.
    api.answer_with(200, ClaudeStandIn::text_message(R"({"summary": "bi)", 50, 8000, "max_tokens"));
    EXPECT_EQ(error_of([&] { client.complete_structured("m", "S", messages, schema); }),
              "La respuesta de la API no fue JSON válido pese al esquema forzado.");
    EXPECT_EQ(budget->status().used_tokens, 120 + 8050);

    // An answer nested deeper than any real one is refused, never walked.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    api.answer_with(200, ClaudeStandIn::text_message(deep));
    EXPECT_EQ(error_of([&] { client.complete_structured("m", "S", messages, schema); }),
              "La respuesta de la API no fue JSON válido pese al esquema forzado.");
    api.answer_with(200, deep);
    EXPECT_EQ(error_of([&] { client.complete_text("m", "S", messages); }),
              "Error inesperado al llamar a la API de Anthropic: la respuesta de la API no es un mensaje JSON");
    api.answer_with(500, deep);
    EXPECT_TRUE(error_of([&] {
                    client.complete_text("m", "S", messages);
                }).starts_with("Error de la API de Anthropic: Error code: 500 - [[["));

    // No text block at all: an empty text, an empty object.
    api.answer_with(
        200,
        R"({"type":"message","content":[],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":0}})");
    EXPECT_EQ(client.complete_text("m", "S", messages).first, "");
    EXPECT_EQ(client.complete_structured("m", "S", messages, schema).first, ojson::object());
}

TEST_F(ClientFixture, EachFailedAnswerBecomesItsSpanishErrorAndCostsNothing) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {401, ClaudeStandIn::error_object("authentication_error", "invalid x-api-key"),
         "La API key configurada no es válida o fue revocada."},
        {429, ClaudeStandIn::error_object("rate_limit_error", "slow down"),
         "Se alcanzó el límite de peticiones de la API de Anthropic. Espera un momento y reintenta."},
        {400, ClaudeStandIn::error_object("invalid_request_error", "messages: roles must alternate"),
         "Error de la API de Anthropic: Error code: 400 - invalid_request_error: messages: roles must alternate"},
        {529, ClaudeStandIn::error_object("overloaded_error", "Overloaded"),
         "Error de la API de Anthropic: Error code: 529 - overloaded_error: Overloaded"},
        {200, "<html>proxy</html>",
         "Error inesperado al llamar a la API de Anthropic: la respuesta de la API no es un mensaje JSON"},
    };
    for (const Case& c : cases) {
        api.answer_with(c.status, c.body);
        EXPECT_EQ(error_of([&] { client.complete_text("claude-opus-4-8", "S", messages); }), c.message) << c.status;
    }
    // A 400 of another kind is never retried.
    EXPECT_EQ(api.requests().size(), std::size(cases));
    EXPECT_EQ(budget->status().used_tokens, 0);
    EXPECT_EQ(budget->status().calls_made, 0);
}

TEST_F(ClientFixture, NoConnectionAndAStalledAnswerAreConnectionErrors) {
    const unsigned short closed = corvane::http::find_free_port("127.0.0.1");
    {
        ScopedEnv nowhere("CORVANE_CLAUDE_BASE_URL", "http://127.0.0.1:" + std::to_string(closed));
        EXPECT_EQ(error_of([&] { client.complete_text("m", "S", messages); }),
                  "No se pudo conectar con la API de Anthropic (¿hay conexión a internet?).");
    }
    // An answer that never comes ends at the stall limit, not never.
    AIClient impatient(
        budget, [this] { return key; }, corvane::ai::TransportTimeouts{5, 1, 3});
    api.stall();
    EXPECT_EQ(error_of([&] { impatient.complete_text("m", "S", messages); }),
              "No se pudo conectar con la API de Anthropic (¿hay conexión a internet?).");
    api.release();
    EXPECT_EQ(budget->status().calls_made, 0);
}

TEST_F(ClientFixture, AModelWithoutAdaptiveThinkingIsRetriedOnceAndRememberedForTheProcess) {
    const std::string model = "claude-sin-thinking-" + std::to_string(::getpid());
    api.queue_answer(
        400, ClaudeStandIn::error_object("invalid_request_error", "adaptive thinking is not supported on this model"));
    api.answer_with(200, ClaudeStandIn::text_message("ok", 10, 5));
    EXPECT_EQ(client.complete_text(model, "S", messages).first, "ok");
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(ojson::parse(requests[0].body).contains("thinking"));
    EXPECT_FALSE(ojson::parse(requests[1].body).contains("thinking"));
    EXPECT_EQ(budget->status().used_tokens, 15);
    EXPECT_EQ(budget->status().calls_made, 1);

    // Another client of the process goes straight to the request without thinking.
    AIClient other(std::make_shared<SessionBudget>(1000), [this] { return key; });
    other.complete_text(model, "S", messages);
    requests = api.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(ojson::parse(requests[2].body).contains("thinking"));
    EXPECT_TRUE(corvane::ai::model_lacks_adaptive_thinking(model));
    EXPECT_FALSE(corvane::ai::model_lacks_adaptive_thinking("claude-opus-4-8"));
}

TEST_F(ClientFixture, ARefusalIsChargedThenRaised) {
    api.answer_with(200, ClaudeStandIn::text_message("", 40, 2, "refusal"));
    EXPECT_EQ(error_of([&] { client.complete_text("m", "S", messages); }),
              "Claude rechazó la solicitud por motivos de seguridad.");
    EXPECT_EQ(budget->status().used_tokens, 42);
    EXPECT_EQ(budget->status().calls_made, 1);
}

TEST_F(ClientFixture, TheBudgetIsTestedBeforeTheKeyAndOnlyBeforeACall) {
    budget->set_limit(500);
    budget->record(490, 0);
    api.answer_with(200, ClaudeStandIn::text_message("ok", 20, 10));
    client.complete_text("m", "S", messages);
    auto status = budget->status();
    EXPECT_EQ(status.used_tokens, 520);
    EXPECT_EQ(status.remaining_tokens(), 0);
    EXPECT_EQ(status.to_dict().dump(), R"({"limit_tokens":500,"used_tokens":520,"remaining_tokens":0,"calls_made":2})");

    const std::string exhausted =
        "Presupuesto de tokens de esta sesión agotado (520/500). Ajusta el límite en Ajustes o reinicia el "
        "presupuesto.";
    EXPECT_EQ(error_of([&] { client.complete_text("m", "S", messages); }), exhausted);
    key.reset();
    EXPECT_EQ(error_of([&] { client.complete_text("m", "S", messages); }), exhausted);

    // Exactly at the limit is refused; one token below is allowed.
    budget->reset();
    EXPECT_EQ(budget->status().limit_tokens, 500);
    budget->record(499, 0);
    EXPECT_EQ(error_of([&] { client.complete_text("m", "S", messages); }),
              "No hay API key de Anthropic configurada. Ve a Ajustes → IA para añadirla.");
    budget->record(1, 0);
    EXPECT_EQ(error_of([&] { client.complete_text("m", "S", messages); }),
              "Presupuesto de tokens de esta sesión agotado (500/500). Ajusta el límite en Ajustes o reinicia el "
              "presupuesto.");
    budget->set_limit(1000);
    EXPECT_EQ(budget->status().used_tokens, 500);
}

TEST_F(ClientFixture, AnEmptyKeyIsNoKeyAndAKeyThatCouldForgeHeadersIsNeverSent) {
    const std::size_t before = api.requests().size();
    key = "";
    EXPECT_EQ(error_of([&] { client.complete_text("m", "S", messages); }),
              "No hay API key de Anthropic configurada. Ve a Ajustes → IA para añadirla.");
    key = "sk-ant\r\nx-otra: 1";
    const std::string message = error_of([&] { client.complete_text("m", "S", messages); });
    EXPECT_EQ(message, "La API key configurada no es válida o fue revocada.");
    EXPECT_EQ(message.find("sk-ant"), std::string::npos);
    EXPECT_EQ(api.requests().size(), before);
}

}  // namespace

namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();

TEST_F(ClientFixture, UsageCountsFromTheServiceAreClampedAndAddedWithoutWrapping) {
    struct Case {
        std::string usage;
        std::int64_t used_after;
    };
    const Case cases[] = {
        {R"({"input_tokens":100,"output_tokens":20})", 120},
        {R"({"input_tokens":-999999999999999865,"output_tokens":0})", 0},
        {R"({"input_tokens":100,"output_tokens":-30})", 100},
        {R"({"input_tokens":-1e18,"output_tokens":5})", 5},
        {R"({"input_tokens":9223372036854775807,"output_tokens":9223372036854775807})", kMaxCount},
        {R"({"input_tokens":18446744073709551615,"output_tokens":1})", kMaxCount},
    };
    for (const Case& c : cases) {
        budget->reset();
        api.answer_with(200, R"({"type":"message","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",)"
                             R"("usage":)" +
                                 c.usage + "}");
        client.complete_text("claude-opus-4-8", "S", messages);
        EXPECT_EQ(budget->status().used_tokens, c.used_after) << c.usage;
        EXPECT_EQ(budget->status().calls_made, 1) << c.usage;
    }
    // Spent to the largest count, the budget refuses the next call instead of wrapping open.
    const std::size_t sent = api.requests().size();
    EXPECT_NE(error_of([&] { client.complete_text("claude-opus-4-8", "S", messages); }), "");
    EXPECT_EQ(api.requests().size(), sent);
}

TEST(SessionBudgetCounts, EachCountIsAtLeastZeroAndTheSumSaturates) {
    struct Case {
        std::int64_t used_before;
        std::int64_t input;
        std::int64_t output;
        std::int64_t used_after;
    };
    const Case cases[] = {
        {0, -5, -5, 0},
        {10, -100, 3, 13},
        {kMaxCount - 1, 1, 1, kMaxCount},
        {kMaxCount, kMaxCount, kMaxCount, kMaxCount},
        {5, std::numeric_limits<std::int64_t>::min(), 0, 5},
    };
    for (const Case& c : cases) {
        SessionBudget budget(1000);
        if (c.used_before > 0) budget.record(c.used_before, 0);
        budget.record(c.input, c.output);
        EXPECT_EQ(budget.status().used_tokens, c.used_after) << c.used_before << " " << c.input << " " << c.output;
        EXPECT_EQ(budget.status().remaining_tokens(), c.used_after >= 1000 ? 0 : 1000 - c.used_after);
    }
}

TEST(ServiceTexts, TheKeyAndEveryKeyShapedTokenAreMasked) {
    struct Case {
        std::string text;
        std::string key;
        std::string masked;
    };
    const Case cases[] = {
        {"bad key sk-ant-api03-AbC_d-9 here", "sk-ant-api03-AbC_d-9", "bad key [clave oculta] here"},
        {"sk-ant-other1234 and sk-live-9999", "sk-ant-mine", "[clave oculta] and [clave oculta]"},
        {"key=abcdefgh12345678;", "abcdefgh12345678", "key=[clave oculta];"},
        {"a risk-free task-list, sk-ab", "sk-ant-mine", "a risk-free task-list, sk-ab"},
        {"short keys stay: abc abc", "abc", "short keys stay: abc abc"},
        {"", "sk-ant-mine", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(corvane::ai::mask_api_keys(c.text, c.key), c.masked) << c.text;

    // A body quoted in part is masked before it is cut, so no piece of the key is left.
    const std::string key = "k3y-without-prefix-0123456789";
    const std::string body = std::string(290, '.') + key;
    const std::string text = corvane::ai::api_error_text(500, body, key);
    EXPECT_EQ(text.find("k3y-without"), std::string::npos) << text;
}

TEST_F(ClientFixture, AnErrorAnswerThatEchoesTheKeyIsRelayedMasked) {
    api.answer_with(400, ClaudeStandIn::error_object("invalid_request_error", "header x-api-key: sk-ant-prueba"));
    EXPECT_EQ(
        error_of([&] { client.complete_text("claude-opus-4-8", "S", messages); }),
        "Error de la API de Anthropic: Error code: 400 - invalid_request_error: header x-api-key: [clave oculta]");
    api.answer_with(500, "upstream saw sk-ant-prueba");
    EXPECT_EQ(error_of([&] { client.complete_text("claude-opus-4-8", "S", messages); }),
              "Error de la API de Anthropic: Error code: 500 - upstream saw [clave oculta]");
}

}  // namespace
