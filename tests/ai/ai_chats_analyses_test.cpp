// Analyses and chats through the client against the loopback stand-in: what is sent (context,
// snapshots as images, the history of a chat) and what is kept when a call fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "ai_trades.hpp"
#include "corvane_backtester/ai/analyses.hpp"
#include "corvane_backtester/ai/chats.hpp"
#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/common/base64.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "market_data_stand_ins.hpp"
#include "process.hpp"

namespace {

using namespace corvane::ai;
using corvane::common::ojson;
using corvane::testing::ai_trade;
using corvane::testing::ClaudeStandIn;
using corvane::testing::ScopedEnv;

const char* kJournalAnswer = R"({"summary":"Resumen","recurring_errors":[],"risk_inconsistency":[],)"
                             R"("biases":[{"title":"Revancha","evidence":"#2","detail":"d"}],"recommendations":[]})";

struct Fixture : ::testing::Test {
    ClaudeStandIn api;
    ScopedEnv env{"CORVANE_CLAUDE_BASE_URL", api.base_url()};
    corvane::testing::TempDir dir;
    AIClient client{std::make_shared<SessionBudget>(1000000), [] { return std::optional<std::string>("sk-ant-x"); }};
    AIConfig config;

    // Eight trades, each with an entry and an exit snapshot on disk.
    ManualJournalContext eight_trades_with_snapshots(std::map<std::string, SnapshotPaths>& paths) {
        ManualJournalInput input;
        input.session_id = "0123456789ab";
        input.symbol = "EURUSD";
        input.account_currency = "USD";
        input.initial_balance = 10000;
        input.pip_size = 0.0001;
        for (int i = 0; i < 8; ++i) {
            const std::string id = "P" + std::to_string(i);
            input.trades.push_back(ai_trade(id, i * 60, 30, (i % 2 ? -1.0 : 1.0) * (i + 1)));
            input.snapshot_position_ids.insert(id);
            SnapshotPaths shot{dir.path() / (id + "_entry.png"), dir.path() / (id + "_exit.png")};
            corvane::common::write_file_atomic(*shot.entry, "png-entry-" + id);
            corvane::common::write_file_atomic(*shot.exit, "png-exit-" + id);
            paths[id] = shot;
        }
        return build_manual_journal_context(input);
    }
};

TEST_F(Fixture, TheStrategyAnalysisSendsTheContextOnOneLineWithTheDeepModel) {
    api.answer_with(
        200, ClaudeStandIn::text_message(R"({"summary":"s","strengths":[],"weaknesses":[],"overfitting_signals":[],)"
                                         R"("structural_risks":[],"robustness_suggestions":[]})"));
    config.deep_model = "modelo-profundo";
    const ojson context = {{"runs", ojson::array()}, {"in_sample_vs_out_of_sample", nullptr}};
    EXPECT_EQ(analyze_strategy_runs(context, client, config).summary, "s");
    const ojson body = ojson::parse(api.requests().back().body);
    EXPECT_EQ(body["model"], "modelo-profundo");
    EXPECT_EQ(body["max_tokens"], 8000);
    EXPECT_EQ(body["output_config"]["format"]["schema"], strategy_analysis_schema());
    EXPECT_EQ(body["messages"][0]["content"],
              "Analiza este backtest (o barrido de backtests) y devuelve tu diagnóstico estructurado.\n\n```json\n"
              "{\"runs\": [], \"in_sample_vs_out_of_sample\": null}\n```");
    const std::string system = body["system"];
    EXPECT_TRUE(system.starts_with("Eres un analista cuantitativo experto revisando el backtest"));
    EXPECT_TRUE(system.ends_with(std::string("\n\n") + std::string(PLAIN_LANGUAGE_RULE)));

    // A well-formed answer missing its summary fails the analysis.
    api.answer_with(200, ClaudeStandIn::text_message("{}"));
    EXPECT_THROW(analyze_strategy_runs(context, client, config), StructuredOutputError);
}

TEST_F(Fixture, SnapshotsGoAsImagesForAtMostSixTradesAndADeletedOneIsSkipped) {
    std::map<std::string, SnapshotPaths> paths;
    const ManualJournalContext context = eight_trades_with_snapshots(paths);
    // The first trade lost its entry snapshot, the second both: the seventh takes their place.
    std::filesystem::remove(*paths["P0"].entry);
    std::filesystem::remove(*paths["P1"].entry);
    std::filesystem::remove(*paths["P1"].exit);
    const ojson blocks = journal_content_blocks(context, paths, 6);
    std::vector<std::string> captions;
    for (const ojson& block : blocks) {
        if (block["type"] == "text" && block["text"].get<std::string>().starts_with("Trade ")) {
            captions.push_back(block["text"]);
        }
    }
    ASSERT_EQ(captions.size(), 11u);  // one for P0, two each for P2 to P6
    EXPECT_EQ(captions[0], "Trade #1 EURUSD BUY 15/03 10:00 (best) — captura de salida:");
    EXPECT_EQ(captions[1], "Trade #3 EURUSD BUY 15/03 12:00 (best) — captura de entrada:");
    EXPECT_EQ(captions[10], "Trade #7 EURUSD BUY 15/03 16:00 (best) — captura de salida:");
    EXPECT_EQ(blocks[2]["source"].dump(), R"({"type":"base64","media_type":"image/png","data":")" +
                                              corvane::common::encode_base64("png-exit-P0") + "\"}");
    EXPECT_EQ(journal_content_blocks(context, paths, 0).size(), 1u);
    EXPECT_EQ(journal_content_blocks(context, {}, 6).size(), 1u);

    api.answer_with(200, ClaudeStandIn::text_message(kJournalAnswer));
    const JournalAnalysis analysis = analyze_manual_journal(context, client, config, paths, 6);
    EXPECT_EQ(analysis.biases[0].evidence, "#2");
    const ojson body = ojson::parse(api.requests().back().body);
    EXPECT_EQ(body["messages"][0]["content"].size(), 1u + 22u);
    EXPECT_TRUE(body["system"].get<std::string>().starts_with("Eres un coach de trading revisando el journal"));
}

TEST_F(Fixture, ChatTurnsSendTheWholeHistoryAndStoreUserAssistantPairs) {
    ChatStore store(dir.path());
    const ChatSession fresh = store.create_chat("backtest:0123456789ab", "EmaCross", "Sistema fijo");
    api.queue_answer(200, ClaudeStandIn::text_message("Primera respuesta"));
    api.queue_answer(200, ClaudeStandIn::text_message("Segunda respuesta"));
    const ChatSession one = store.send_message(fresh, "¿Qué tal?", client, config);
    const ChatSession two = store.send_message(one, "¿Y el drawdown?", client, config);

    // The second turn sends three messages and stores four.
    const auto requests = api.requests();
    const ojson second = ojson::parse(requests[1].body);
    EXPECT_EQ(second["system"], "Sistema fijo");
    EXPECT_EQ(second["max_tokens"], 4000);
    EXPECT_EQ(second["messages"].dump(),
              R"([{"role":"user","content":"¿Qué tal?"},{"role":"assistant","content":"Primera respuesta"},)"
              R"({"role":"user","content":"¿Y el drawdown?"}])");
    ASSERT_EQ(two.messages.size(), 4u);
    const auto stored = store.load_chat("backtest:0123456789ab");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->to_dict(), two.to_dict());
    const std::string file = corvane::common::read_file(dir.path() / "chats" / "backtest_0123456789ab.json");
    EXPECT_TRUE(
        file.starts_with("{\n  \"context_id\": \"backtest:0123456789ab\",\n  \"context_label\": \"EmaCross\","));
    EXPECT_NE(file.find("¿Y el drawdown?"), std::string::npos);

    // A failed turn changes nothing, in memory or on disk.
    api.answer_with(429, ClaudeStandIn::error_object("rate_limit_error", "x"));
    EXPECT_THROW(store.send_message(two, "otra", client, config), AIRateLimitError);
    EXPECT_EQ(corvane::common::read_file(dir.path() / "chats" / "backtest_0123456789ab.json"), file);

    // A first message that fails leaves no file; a damaged file reads as no chat.
    EXPECT_THROW(store.send_message(store.create_chat("manual:aaaaaaaaaaaa", "x", "s"), "hola", client, config),
                 AIRateLimitError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "chats" / "manual_aaaaaaaaaaaa.json"));
    corvane::common::write_file_atomic(dir.path() / "chats" / "backtest_0123456789ab.json", "{roto");
    EXPECT_FALSE(store.load_chat("backtest:0123456789ab").has_value());
    store.delete_chat("backtest:0123456789ab");
    store.delete_chat("backtest:nunca");
    EXPECT_FALSE(store.load_chat("../../etc/passwd").has_value());
    EXPECT_FALSE(chat_file_id("..").has_value());
    EXPECT_EQ(chat_file_id("a/b\\c:d"), "a_b_c_d");
}

TEST_F(Fixture, AReplyLongerThanAChatCanUseIsStoredCut) {
    ChatStore store(dir.path());
    api.answer_with(200, ClaudeStandIn::text_message(std::string(MAX_CHAT_REPLY_CHARS + 5000, 'r')));
    const ChatSession chat =
        store.send_message(store.create_chat("backtest:0123456789ab", "x", "s"), "hola", client, config);
    const std::string expected =
        std::string(MAX_CHAT_REPLY_CHARS, 'r') + " … [texto recortado: superaba los 20000 caracteres]";
    EXPECT_EQ(chat.messages.at(1).content, expected);
    EXPECT_EQ(store.load_chat("backtest:0123456789ab")->messages.at(1).content, expected);
}

TEST_F(Fixture, AChatThatGrewToItsBoundIsRefusedBeforeAnyCall) {
    ChatStore store(dir.path());
    ChatSession chat = store.create_chat("backtest:0123456789ab", "x", "s");
    const std::size_t before = api.requests().size();
    EXPECT_THROW(store.send_message(chat, std::string(MAX_CHAT_MESSAGE_CHARS + 1, 'a'), client, config),
                 ChatMessageTooLongError);
    for (std::size_t i = 0; i < MAX_CHAT_MESSAGES; ++i) chat.messages.push_back({"user", "x", "t"});
    try {
        store.send_message(chat, "hola", client, config);
        FAIL();
    } catch (const ChatFullError& error) {
        EXPECT_STREQ(error.what(), "Esta conversación llegó a su tamaño máximo. Bórrala para empezar una nueva.");
    }
    EXPECT_EQ(api.requests().size(), before);
}

}  // namespace
