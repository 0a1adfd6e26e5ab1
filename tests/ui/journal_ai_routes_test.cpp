// The journal's AI routes served for real on loopback, over a journal database on disk, with the
// key in a real credential store and a loopback stand-in of the Messages API: the coach chat, the
// weekly review stored in the journal, the search translation checked against the trade list's
// filters, and a playbook sent to the code lab.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/ai/api_key_store.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/journal/records.hpp"
#include "corvane_backtester/journal/store.hpp"
#include "corvane_backtester/ui/ai/ai_manager.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "corvane_backtester/ui/journal_ai/journal_ai_manager.hpp"
#include "http_client.hpp"
#include "market_data_stand_ins.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::common::UtcMicros;
using corvane::testing::ClaudeStandIn;
using corvane::testing::detail_of;
using corvane::testing::HttpResult;

namespace {

UtcMicros at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return corvane::common::from_civil({y, mo, d, h, mi, s, us});
}

std::string search_answer(const ojson& filters) {
    return ClaudeStandIn::text_message(ojson{{"filters", filters}, {"explanation", "Filtros aplicados."}}.dump());
}

struct JournalAiRoutes : ::testing::Test {
    corvane::testing::TempDir dir;
    ClaudeStandIn api;
    corvane::testing::ScopedEnv env{"CORVANE_CLAUDE_BASE_URL", api.base_url()};
    corvane::testing::ServedApp served;

    void SetUp() override {
        corvane::ai::clear_api_key();
        served.start(corvane::testing::roots_under(dir.path()));
    }
    void TearDown() override {
        served.app().state().journal_ai_manager()->wait_idle();
        served.app().state().ai_manager()->wait_idle();
        served.stop();
        corvane::ai::clear_api_key();
    }

    corvane::journal::JournalStore& store() { return served.app().state().journal_manager()->store(); }

    void store_key() {
        const HttpResult r = served.post("/api/ai/settings/api-key", ojson{{"api_key", "sk-ant-buena"}});
        ASSERT_EQ(r.status, 200) << r.body;
    }

    // A trade of the account entered at `entry`; closed (with a result) when pnl is given.
    corvane::journal::TradeRecord add_trade(const std::string& account_id, UtcMicros entry, std::optional<double> pnl,
                                            std::optional<double> r = std::nullopt,
                                            std::optional<std::string> followed_plan = std::nullopt) {
        corvane::journal::TradeRecord t;
        t.id = corvane::journal::new_id();
        t.account_id = account_id;
        t.source = "manual";
        t.symbol = "EURUSD";
        t.direction = "long";
        t.entry_time = entry;
        t.entry_price = 1.1;
        t.volume = 1.0;
        t.created_at = t.updated_at = corvane::common::now_utc();
        if (pnl) {
            t.exit_time = entry + 20 * corvane::common::kMicrosPerMinute;
            t.exit_price = 1.101;
            t.pnl_account_currency = pnl;
        }
        t.r_multiple = r;
        t.followed_plan = std::move(followed_plan);
        return store().upsert_trade(t);
    }

    std::string add_playbook(const std::string& name, std::optional<std::string> market,
                             std::optional<std::string> timeframe = std::nullopt) {
        corvane::journal::Playbook p;
        p.id = corvane::journal::new_id();
        p.name = name;
        p.market = std::move(market);
        p.timeframe = std::move(timeframe);
        p.entry_rules = {"Entrada cuando el mercado parece fuerte"};
        return store().create_playbook(p).id;
    }

    ojson review(const ojson& body) {
        const HttpResult launched = served.post("/api/journal/weekly-review", body);
        EXPECT_EQ(launched.status, 200) << launched.body;
        const std::string id = ojson::parse(launched.body)["review_id"];
        EXPECT_TRUE(id.starts_with("wr-")) << id;
        served.app().state().journal_ai_manager()->wait_idle();
        const HttpResult status = served.get("/api/journal/weekly-review/" + id);
        EXPECT_EQ(status.status, 200) << status.body;
        return ojson::parse(status.body);
    }
};

TEST_F(JournalAiRoutes, TheCoachChatOpensWithABoundedContextOfTheAccountAndKeepsIt) {
    EXPECT_EQ(served.get("/api/journal/coach/chat").body, R"({"context_id":null,"messages":[]})");
    const HttpResult unknown = served.get("/api/journal/coach/chat?account_id=nadie");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail_of(unknown), "cuenta desconocida: nadie");
    EXPECT_EQ(served.post("/api/journal/coach/messages", ojson{{"text", "hola"}, {"account_id", "nadie"}}).status, 404);
    EXPECT_EQ(served.post("/api/journal/coach/messages", ojson{{"text", ""}}).status, 422);

    // Without a key: 502 with the AI error, and no chat is stored.
    const HttpResult no_key = served.post("/api/journal/coach/messages", ojson{{"text", "hola"}});
    EXPECT_EQ(no_key.status, 502);
    EXPECT_EQ(detail_of(no_key), "No hay API key de Anthropic configurada. Ve a Ajustes → IA para añadirla.");

    const std::string account = store().ensure_default_account().id;
    for (int i = 0; i < 25; ++i) add_trade(account, at(2025, 3, 3, 8) + i * corvane::common::kMicrosPerHour, i - 12.0);
    add_playbook("Ruptura", "EURUSD");
    store_key();
    api.answer_with(200, ClaudeStandIn::text_message("Pierdes sobre todo por la mañana."));
    HttpResult r = served.post("/api/journal/coach/messages", ojson{{"text", "¿por qué estoy perdiendo?"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson chat = ojson::parse(r.body);
    EXPECT_EQ(chat["context_id"], "journal:" + account);
    EXPECT_EQ(chat["context_label"], "Default");
    EXPECT_EQ(chat["messages"].size(), 2u);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "ai" / "chats" / ("journal_" + account + ".json")));

    // The system text is sent once per turn as the system prompt, with the context on one line.
    const std::string system = chat["system_context"];
    EXPECT_EQ(ojson::parse(api.requests().back().body)["system"], system);
    const auto fence = system.find("```json\n");
    ASSERT_NE(fence, std::string::npos);
    const ojson context = ojson::parse(system.substr(fence + 8, system.size() - fence - 8 - 4));
    EXPECT_EQ(context["account_name"], "Default");
    EXPECT_EQ(context["performance"]["total_trades"], 25);
    EXPECT_EQ(context["significant_trades"].size(), 10u);
    EXPECT_LE(context["insights"].size(), 10u);
    ASSERT_EQ(context["playbooks"].size(), 1u);
    EXPECT_EQ(context["playbooks"][0]["name"], "Ruptura");
    EXPECT_EQ(context["playbooks"][0]["trades"], 0);

    // Later trades do not change the chat's context; a second turn sends the whole history.
    add_trade(account, at(2025, 3, 10, 9), 500.0);
    r = served.post("/api/journal/coach/messages", ojson{{"text", "¿y ahora?"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ojson::parse(r.body)["system_context"], system);
    EXPECT_EQ(ojson::parse(api.requests().back().body)["messages"].size(), 3u);
    EXPECT_EQ(ojson::parse(served.get("/api/journal/coach/chat?account_id=" + account).body)["messages"].size(), 4u);

    // A failed turn leaves the stored chat as it was.
    api.answer_with(529, ClaudeStandIn::error_object("overloaded_error", "ocupado"));
    EXPECT_EQ(served.post("/api/journal/coach/messages", ojson{{"text", "¿sigues?"}}).status, 502);
    EXPECT_EQ(ojson::parse(served.get("/api/journal/coach/chat").body)["messages"].size(), 4u);

    // Deleting it and writing again starts a chat with a fresh context.
    EXPECT_EQ(served.del("/api/journal/coach/chat").body, R"({"deleted":true})");
    EXPECT_EQ(served.get("/api/journal/coach/chat").body, R"({"context_id":null,"messages":[]})");
    api.answer_with(200, ClaudeStandIn::text_message("De nuevo."));
    r = served.post("/api/journal/coach/messages", ojson{{"text", "empecemos"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(ojson::parse(r.body)["system_context"].get<std::string>().find("\"total_trades\": 26"),
              std::string::npos);
}

TEST_F(JournalAiRoutes, ACoachTurnThatWaitsForItsAnswerMakesTheNextOneAndTheDeleteBusy) {
    store_key();
    api.answer_with(200, ClaudeStandIn::text_message("Respuesta"));
    api.stall();
    HttpResult first;
    std::thread client([&] {
        try {
            first =
                corvane::testing::http_request("POST", served.base() + "/api/journal/coach/messages",
                                               ojson{{"text", "hola"}}.dump(), {"Content-Type: application/json"}, 600);
        } catch (const std::exception& e) {
            first.status = -1;
            first.body = e.what();
        }
    });
    // The key test made one request; the turn is the second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (api.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(api.requests().size(), 2u);
    const std::string busy =
        "Esta conversación todavía espera la respuesta anterior de la IA. Espera a que llegue e inténtalo de nuevo.";
    const HttpResult second = served.post("/api/journal/coach/messages", ojson{{"text", "¿y?"}});
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(detail_of(second), busy);
    const HttpResult deleted = served.del("/api/journal/coach/chat");
    EXPECT_EQ(deleted.status, 409);
    EXPECT_EQ(detail_of(deleted), busy);
    // Other journal routes answer meanwhile.
    EXPECT_EQ(served.get("/api/journal/accounts").status, 200);
    api.release();
    client.join();
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(ojson::parse(first.body)["messages"].back()["content"], "Respuesta");
}

TEST_F(JournalAiRoutes, AWeeklyReviewReadsMondayToNextMondayAndIsStoredWithOrWithoutItsNarrative) {
    const std::string account = store().ensure_default_account().id;
    // The week of 2025-03-03: the last second of its Sunday and the half second after it.
    add_trade(account, at(2025, 3, 9, 23, 59, 59), 10.0, 1.0, "yes");
    add_trade(account, at(2025, 3, 9, 23, 59, 59, 500000), -5.0, -0.5, "no");
    // The week of 2025-03-10, from its Monday's first instant.
    add_trade(account, at(2025, 3, 10), 20.0, 2.0, "yes");
    add_trade(account, at(2025, 3, 12, 10), 4.0, 0.25, "yes");
    add_trade(account, at(2025, 3, 13, 10), -3.0, 1.5, "partial");
    add_trade(account, at(2025, 3, 14, 10), 1.0);
    add_trade(account, at(2025, 3, 15, 10), std::nullopt);  // open: counted as a trade, not as closed
    // The next week begins here.
    add_trade(account, at(2025, 3, 17), 99.0, 9.0, "no");

    // Without a key the review is stored all the same, without its AI texts. The date written
    // picks the week, whatever its offset makes of it in UTC (here the next Monday).
    ojson job = review(ojson{{"week_start", "2025-03-16T22:00:00-05:00"}});
    ASSERT_EQ(job["status"], "done") << job.dump();
    ojson result = job["result"];
    EXPECT_EQ(result["account_id"], account);
    EXPECT_EQ(result["week_start"], "2025-03-10T00:00:00+00:00");
    EXPECT_EQ(result["week_end"], "2025-03-16T23:59:59+00:00");
    EXPECT_EQ(result["trades_count"], 4);
    EXPECT_EQ(result["result_r"], 3.75);
    EXPECT_EQ(result["compliance_pct"], 66.7);
    EXPECT_TRUE(result["execution_score"].is_null());
    for (const char* key : {"strength", "weakness", "objective", "ai_narrative"}) EXPECT_TRUE(result[key].is_null());
    EXPECT_EQ(result["ai_available"], false);
    EXPECT_EQ(result["deltas"].dump(),
              R"({"trades_count":2,"result_r":3.25,"execution_score":null,"compliance_pct":16.7,)"
              R"("execution_score_breakdown":null})");

    // With a key: the narrative's texts; the previous week has no trade, so no deltas.
    store_key();
    api.answer_with(200, ClaudeStandIn::text_message(
                             R"({"strength_title":"Disciplina","strength_detail":"Seguiste el plan.",)"
                             R"("weakness_title":"Muestra","weakness_detail":"Solo 2 operaciones.",)"
                             R"("objective":"Registrar el plan antes de cada entrada.","narrative":"Semana corta."})"));
    job = review(ojson{{"week_start", "2025-03-05"}, {"account_id", account}});
    ASSERT_EQ(job["status"], "done") << job.dump();
    result = job["result"];
    EXPECT_EQ(result["trades_count"], 2);
    EXPECT_EQ(result["result_r"], 0.5);
    EXPECT_EQ(result["compliance_pct"], 50.0);
    EXPECT_EQ(result["strength"], "Disciplina. Seguiste el plan.");
    EXPECT_EQ(result["weakness"], "Muestra. Solo 2 operaciones.");
    EXPECT_EQ(result["objective"], "Registrar el plan antes de cada entrada.");
    EXPECT_EQ(result["ai_narrative"], "Semana corta.");
    EXPECT_EQ(result["ai_available"], true);
    EXPECT_TRUE(result["deltas"].is_null());
    const ojson sent = ojson::parse(api.requests().back().body);
    const std::string user = sent["messages"][0]["content"];
    EXPECT_NE(user.find(R"("week_start": "2025-03-03", "week_end": "2025-03-09")"), std::string::npos) << user;
    EXPECT_NE(user.find(R"("previous": null, "deltas": null)"), std::string::npos) << user;

    // Both are listed, newest week first.
    const ojson listed = ojson::parse(served.get("/api/journal/weekly-reviews").body);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["week_start"], "2025-03-10T00:00:00+00:00");
    EXPECT_EQ(listed[1]["week_start"], "2025-03-03T00:00:00+00:00");
    EXPECT_FALSE(listed[0].contains("deltas"));
    EXPECT_EQ(served.get("/api/journal/weekly-reviews?account_id=nadie").status, 404);
}

TEST_F(JournalAiRoutes, AWeeklyReviewThatCannotRunEndsInErrorAndUnknownJobsAreNotFound) {
    struct Case {
        ojson body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {ojson{{"week_start", "not-a-date"}},
         "week_start debe ser una fecha o una fecha y hora ISO 8601 (por ejemplo 2025-03-12), no 'not-a-date'"},
        {ojson{{"week_start", "2025-02-30"}},
         "week_start debe ser una fecha o una fecha y hora ISO 8601 (por ejemplo 2025-03-12), no '2025-02-30'"},
        {ojson{{"account_id", "nadie"}}, "cuenta desconocida: nadie"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const ojson job = review(c.body);
        EXPECT_EQ(job["status"], "error");
        EXPECT_EQ(job["error"], c.error);
        EXPECT_TRUE(job["result"].is_null());
    }
    EXPECT_TRUE(ojson::parse(served.get("/api/journal/weekly-reviews").body).empty());
    const HttpResult unknown = served.get("/api/journal/weekly-review/wr-000000000000");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail_of(unknown), "revisión semanal desconocida: wr-000000000000");
}

TEST_F(JournalAiRoutes, ATranslatedSearchIsAnsweredOnlyWithFiltersTheTradeListAccepts) {
    store_key();
    struct Case {
        const char* name;
        ojson filters;
        int status;
        std::string answer;  // the filters answered, or the refused filter's location and message
    };
    const std::vector<Case> cases = {
        {"only a symbol", ojson{{"symbol", "XAUUSD"}}, 200, R"({"symbol":"XAUUSD"})"},
        {"a date range and a result",
         ojson{{"date_from", "2025-03-01"}, {"date_to", "2025-03-31"}, {"result", "loss"}, {"tag", ""}}, 200,
         R"({"result":"loss","date_from":"2025-03-01","date_to":"2025-03-31"})"},
        {"an impossible date", ojson{{"date_from", "2025-02-30"}}, 422,
         R"(["filters","date_from"] La búsqueda traducida no se aplicó: el filtro date_from tiene '2025-02-30', )"
         "que no es una fecha válida (AAAA-MM-DD). Reformula la consulta con fechas concretas."},
        {"a relative date", ojson{{"date_to", "el viernes pasado"}}, 422,
         R"(["filters","date_to"] La búsqueda traducida no se aplicó: el filtro date_to tiene 'el viernes pasado', )"
         "que no es una fecha válida (AAAA-MM-DD). Reformula la consulta con fechas concretas."},
        {"a result the list does not know", ojson{{"result", "ganada"}}, 422,
         R"(["filters","result"] La búsqueda traducida no se aplicó: el filtro result tiene 'ganada', y solo admite )"
         "win, loss o breakeven. Reformula la consulta."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api.answer_with(200, search_answer(c.filters));
        const HttpResult r = served.post("/api/journal/search/translate", ojson{{"query", "pérdidas en oro"}});
        ASSERT_EQ(r.status, c.status) << r.body;
        const ojson body = ojson::parse(r.body);
        if (c.status == 200) {
            EXPECT_EQ(body["filters"].dump(), c.answer);
            EXPECT_EQ(body["raw_filters"].size(), 9u);
            EXPECT_EQ(body["explanation"], "Filtros aplicados.");
            // What is answered is what the trade list takes.
            std::string query;
            for (const auto& [key, value] : body["filters"].items()) {
                query += (query.empty() ? "?" : "&") + key + "=" + value.get<std::string>();
            }
            EXPECT_EQ(served.get("/api/journal/trades" + query).status, 200);
        } else {
            ASSERT_EQ(body["detail"].size(), 1u);
            EXPECT_EQ(body["detail"][0]["loc"].dump() + " " + body["detail"][0]["msg"].get<std::string>(), c.answer);
        }
    }
    // The cheap model, with every catalogue symbol in ascending order.
    const ojson sent = ojson::parse(api.requests().back().body);
    EXPECT_EQ(sent["model"], "claude-haiku-4-5");
    const std::string user = sent["messages"][0]["content"];
    EXPECT_TRUE(user.starts_with("Símbolos disponibles: ")) << user;
    EXPECT_TRUE(user.ends_with("\n\nConsulta del usuario:\npérdidas en oro")) << user;
    EXPECT_NE(user.find("EURUSD, "), std::string::npos) << user;

    EXPECT_EQ(served.post("/api/journal/search/translate", ojson{{"query", ""}}).status, 422);
    api.answer_with(401, ClaudeStandIn::error_object("authentication_error", "invalid x-api-key"));
    const HttpResult refused = served.post("/api/journal/search/translate", ojson{{"query", "oro"}});
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(detail_of(refused), "La API key configurada no es válida o fue revocada.");
}

TEST_F(JournalAiRoutes, APlaybooksRulesAreClarifiedByTheDeepModel) {
    const std::string playbook = add_playbook("Ruptura", "EURUSD");
    const HttpResult unknown = served.post("/api/journal/playbooks/nada/lab/clarify", ojson::object());
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail_of(unknown), "nada");
    store_key();
    api.answer_with(200, ClaudeStandIn::text_message(
                             R"({"has_ambiguous_rules":true,"questions":[{"rule_text":"Entrada cuando el mercado )"
                             R"(parece fuerte","question":"¿Cómo defines 'mercado fuerte'?","suggested_options":)"
                             R"(["ADX(14) > 25","3 máximos crecientes consecutivos en H1"]}],"summary":"Una regla )"
                             R"(necesita aclaración."})"));
    const HttpResult r = served.post("/api/journal/playbooks/" + playbook + "/lab/clarify", ojson::object());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ojson::parse(r.body)["questions"][0]["suggested_options"].size(), 2u);
    const ojson sent = ojson::parse(api.requests().back().body);
    EXPECT_EQ(sent["model"], "claude-opus-4-8");
    EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with("Playbook a revisar:\n\n```json\n{"));
    EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("Entrada cuando el mercado parece fuerte"),
              std::string::npos);
}

TEST_F(JournalAiRoutes, APlaybookSentToTheLabIsRefusedAsTheLabsOwnLaunchWouldBe) {
    const std::string with_market = add_playbook("Ruptura", "EURUSD", "H1");
    const std::string without_market = add_playbook("Sin mercado", std::nullopt);
    const auto body = [](const std::string& is_start, const std::string& is_end, const std::string& oos_start,
                         const std::string& oos_end) {
        return ojson{{"is_start", is_start}, {"is_end", is_end}, {"oos_start", oos_start}, {"oos_end", oos_end}};
    };
    struct Case {
        const char* name;
        ojson body;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"an in-sample range that ends where it starts",
         body("2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00", "2024-02-01T00:00:00+00:00",
              "2024-03-01T00:00:00+00:00"),
         {"Value error, is_end debe ser posterior a is_start"}},
        {"an out-of-sample range that starts a second before the in-sample one ends",
         body("2024-01-01T00:00:00+00:00", "2024-02-01T00:00:00+00:00", "2024-01-31T23:59:59+00:00",
              "2024-03-01T00:00:00+00:00"),
         {"Value error, oos_start no puede ser anterior a is_end (el OOS debe quedar reservado, nunca visto durante "
          "la iteración)"}},
        {"an out-of-sample range that ends where it starts",
         body("2024-01-01T00:00:00+00:00", "2024-02-01T00:00:00+00:00", "2024-02-01T00:00:00+00:00",
              "2024-02-01T00:00:00+00:00"),
         {"Value error, oos_end debe ser posterior a oos_start"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult r = served.post("/api/journal/playbooks/" + with_market + "/lab/send", c.body);
        ASSERT_EQ(r.status, 422) << r.body;
        std::vector<std::string> messages;
        const ojson refused = ojson::parse(r.body);
        for (const ojson& problem : refused["detail"]) messages.push_back(problem["msg"]);
        EXPECT_EQ(messages, c.messages);
    }

    const ojson valid = body("2024-01-01T00:00:00+00:00", "2024-02-01T00:00:00+00:00", "2024-02-01T00:00:00+00:00",
                             "2024-03-01T00:00:00+00:00");
    HttpResult r = served.post("/api/journal/playbooks/" + without_market + "/lab/send", valid);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "el Playbook " + without_market +
                                " no declara un mercado y no se indicó un símbolo explícito -- indícalo para poder "
                                "correr el Laboratorio IA");
    r = served.post("/api/journal/playbooks/nada/lab/send", valid);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "nada");
    ojson too_many = valid;
    too_many["max_iterations"] = 31;
    EXPECT_EQ(served.post("/api/journal/playbooks/" + with_market + "/lab/send", too_many).status, 422);
    ojson bad_answers = valid;
    bad_answers["clarification_answers"] = ojson{{"¿Cómo defines 'mercado fuerte'?", 25}};
    EXPECT_EQ(served.post("/api/journal/playbooks/" + with_market + "/lab/send", bad_answers).status, 422);

    // A valid send launches the experiment at once; it runs and is listed like any other, with the
    // playbook it came from. The model gives up on its first turn (code the lab's check refuses).
    store_key();
    api.answer_with(200, ClaudeStandIn::text_message(
                             R"({"reasoning":"No veo una ventaja medible.","code":"import os","action":"give_up"})"));
    ojson answered = valid;
    answered["clarification_answers"] = ojson{{"¿Cómo defines 'mercado fuerte'?", "ADX(14) > 25"}};
    r = served.post("/api/journal/playbooks/" + with_market + "/lab/send", answered);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string lab_id = ojson::parse(r.body)["lab_id"];
    served.app().state().ai_manager()->wait_idle();
    const ojson status = ojson::parse(served.get("/api/ai/lab/experiments/" + lab_id).body);
    EXPECT_EQ(status["status"], "done") << status.dump();
    const ojson listed = ojson::parse(served.get("/api/ai/lab/experiments").body);
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["lab_id"], lab_id);
    EXPECT_EQ(listed[0]["origin_playbook_id"], with_market);
    EXPECT_EQ(listed[0]["symbol"], "EURUSD");
    EXPECT_EQ(listed[0]["timeframe"], "H1");
    EXPECT_NE(listed[0]["thesis"].get<std::string>().find("ADX(14) > 25"), std::string::npos) << listed.dump();
    EXPECT_EQ(listed[0]["certified"], false);

    // The settings built: the playbook's market and timeframe unless the body names others, the
    // thesis from its rules and the answers in the order sent.
    corvane::ui::PlaybookLabSettings settings;
    settings.is_start = at(2024, 1, 1);
    settings.is_end = at(2024, 2, 1);
    settings.oos_start = at(2024, 2, 1);
    settings.oos_end = at(2024, 3, 1);
    settings.clarification_answers = {{"¿Cómo defines 'mercado fuerte'?", "ADX(14) > 25"}};
    const auto manager = served.app().state().journal_ai_manager();
    auto config = manager->build_playbook_lab_config(with_market, settings);
    EXPECT_EQ(config.symbol, "EURUSD");
    EXPECT_EQ(config.timeframe, "H1");
    EXPECT_EQ(config.origin_playbook_id, with_market);
    EXPECT_EQ(config.max_iterations, 8);
    ASSERT_TRUE(config.thesis.has_value());
    EXPECT_NE(config.thesis->find("ADX(14) > 25"), std::string::npos) << *config.thesis;
    settings.symbol = "XAUUSD";
    settings.max_iterations = 3;
    config = manager->build_playbook_lab_config(without_market, settings);
    EXPECT_EQ(config.symbol, "XAUUSD");
    EXPECT_EQ(config.timeframe, "M15");
    EXPECT_EQ(config.max_iterations, 3);
}

}  // namespace
