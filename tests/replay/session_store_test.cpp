#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/replay/session_store.hpp"
#include "engine_test_support.hpp"
#include "error_of.hpp"
#include "process.hpp"

namespace corvane::ui::replay {
namespace {

using common::ojson;
using engine::testing::at;

SessionConfig sample_config() {
    SessionConfig c;
    c.symbol = "EURUSD";
    c.start = at(2024, 3, 5, 14, 30);
    c.end = at(2024, 3, 6);
    c.mode = engine::PriceMode::m1;
    c.account_currency = "USD";
    c.initial_balance = 10000.0;
    c.prop_max_drawdown_pct = 8.0;
    return c;
}

SessionState sample_state(std::string id, common::UtcMicros updated) {
    SessionState s;
    s.session_id = std::move(id);
    s.name = "Sesión ñ";
    s.created_at = at(2024, 1, 1);
    s.updated_at = updated;
    s.config = sample_config();
    s.account_balance = 10000.0;
    return s;
}

void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(SessionStore, ConfigKeysInOrderAndStrictReading) {
    const ojson d = to_dict(sample_config());
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected = {"symbol",
                                               "start",
                                               "end",
                                               "mode",
                                               "account_currency",
                                               "initial_balance",
                                               "leverage",
                                               "margin_call_level_pct",
                                               "stop_out_level_pct",
                                               "spread_override_points",
                                               "slippage_mode",
                                               "slippage_points",
                                               "slippage_max_points",
                                               "slippage_seed",
                                               "commission_override_per_lot",
                                               "display_timeframe",
                                               "display_tz",
                                               "risk_min_lot",
                                               "risk_max_lot",
                                               "risk_lot_step",
                                               "daily_close_hour_utc",
                                               "intrabar_resolution",
                                               "stop_fill_mode",
                                               "warmup_lookback_days",
                                               "prop_daily_loss_limit_pct",
                                               "prop_max_drawdown_pct",
                                               "prop_profit_target_pct"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(d["start"], "2024-03-05T14:30:00+00:00");
    EXPECT_EQ(to_dict(session_config_from_dict(d)), d);

    ojson extra = d;
    extra["colour"] = "red";
    EXPECT_THROW(session_config_from_dict(extra), SessionFileError);
    ojson no_symbol = d;
    no_symbol.erase("symbol");
    EXPECT_EQ(testing::error_of<SessionFileError>([&] { session_config_from_dict(no_symbol); }),
              "sesión ilegible: falta 'symbol'");
    ojson naive = d;
    naive["start"] = "2024-03-05T14:30:00";
    EXPECT_THROW(session_config_from_dict(naive), SessionFileError);
}

TEST(SessionStore, OldFilesReadWithDefaultsAndPlayingReadsPaused) {
    ojson d = to_json_dict(sample_state("3f9c0a7be21d", at(2024, 2, 1)));
    d["status"] = "playing";
    for (const char* key :
         {"equity_curve", "indicators", "views", "layout", "prop_peak_equity", "prop_violated", "prop_target_reached",
          "vp_enabled", "vp_bin_ticks", "vp_value_area_pct", "vp_buckets", "last_processed_timestamp", "bracket_config",
          "last_rollover_date", "fills", "events_at_last_timestamp"}) {
        d.erase(key);
    }
    const SessionState s = session_state_from_json_dict(d);
    EXPECT_EQ(s.status, "paused");
    EXPECT_EQ(s.layout, "single");
    EXPECT_EQ(s.vp_bin_ticks, 10);
    EXPECT_EQ(s.vp_value_area_pct, 70.0);
    EXPECT_FALSE(s.last_processed_timestamp);
    EXPECT_TRUE(s.views.empty());
    EXPECT_TRUE(s.fills.empty());
    EXPECT_TRUE(s.bracket_config.empty());
    EXPECT_FALSE(s.last_rollover_date);
    EXPECT_EQ(s.events_at_last_timestamp, 0u);
}

TEST(SessionStore, RecordFormsKeepWhatTheEngineNeeds) {
    engine::Position p{.symbol = "EURUSD",
                       .side = engine::OrderSide::sell,
                       .volume = 0.5,
                       .open_price = 1.1,
                       .open_time = at(2024, 3, 5, 10),
                       .stop_loss = 1.105,
                       .take_profit = 1.09};
    ojson pd = position_to_dict(p);
    EXPECT_EQ(position_from_dict(pd), p);
    pd["stop_loss_at_open"] = nullptr;
    pd["stop_loss"] = 1.104;
    EXPECT_EQ(position_from_dict(pd).stop_loss_at_open, 1.104);

    engine::ClosedTrade t{.position_id = "Pabc", .symbol = "EURUSD", .volume = 1.0, .pnl_account_currency = 42.5};
    t.pnl_gross_account_currency = 50.0;
    ojson td = closed_trade_to_dict(t);
    EXPECT_EQ(closed_trade_from_dict(td), t);
    td.erase("pnl_gross_account_currency");
    EXPECT_EQ(closed_trade_from_dict(td).pnl_gross_account_currency, 42.5);

    engine::Order o = engine::make_order(engine::Order{.symbol = "EURUSD",
                                                       .side = engine::OrderSide::buy,
                                                       .order_type = engine::OrderType::limit,
                                                       .volume = 1.0,
                                                       .price = 1.09,
                                                       .created_at = at(2024, 3, 5)});
    ojson od = order_to_dict(o);
    EXPECT_EQ(order_from_dict(od), o);
    od["price"] = nullptr;  // a limit order without a price breaks the order's own rules
    EXPECT_THROW(order_from_dict(od), SessionFileError);
    od = order_to_dict(o);
    od.erase("created_at");  // must be present, even as null
    EXPECT_THROW(order_from_dict(od), SessionFileError);

    engine::Fill f{.symbol = "EURUSD",
                   .volume = 1.0,
                   .executed_price = 1.1,
                   .timestamp_utc = at(2024, 3, 5),
                   .reason = "market_fill",
                   .order_id = "O1",
                   .position_id = "P1"};
    EXPECT_EQ(fill_from_dict(fill_to_dict(f)), f);
}

TEST(SessionStore, SaveListLoadDelete) {
    corvane::testing::TempDir dir;
    const auto root = dir.path() / "sessions";
    EXPECT_TRUE(list_session_states(root).empty());

    SessionState older = sample_state("aaaaaaaaaaaa", at(2024, 2, 1));
    SessionState newer = sample_state("bbbbbbbbbbbb", at(2024, 2, 2));
    newer.last_processed_timestamp = at(2024, 3, 5, 15, 0, 15);
    newer.bracket_config = {{"BR1", engine::BracketSettings{true, 1.5}}};
    newer.last_rollover_date = 19787;
    newer.vp_buckets = {{1.1, 2.0}, {1.0999, 4.0}};
    newer.events_at_last_timestamp = 2;
    const auto path = save_session_state(root, older);
    EXPECT_EQ(path, root / "aaaaaaaaaaaa.json");
    save_session_state(root, newer);
    // Leftovers of an interrupted save and unreadable files never list.
    write_text(root / "bbbbbbbbbbbb.tmp.json", common::dump_pretty(to_json_dict(newer)));
    ojson bad = to_json_dict(older);
    bad["session_id"] = "cccccccccccc";
    bad["config"]["colour"] = "red";
    write_text(root / "cccccccccccc.json", common::dump_pretty(bad));
    write_text(root / "dddddddddddd.json", "{not json");

    const auto listed = list_session_states(root);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].session_id, "bbbbbbbbbbbb");
    EXPECT_EQ(listed[1].session_id, "aaaaaaaaaaaa");
    EXPECT_EQ(to_json_dict(listed[0]), to_json_dict(newer));
    EXPECT_NE(common::read_file(root / "bbbbbbbbbbbb.json").find("Sesión ñ"), std::string::npos);

    EXPECT_THROW(load_session_state(root, "cccccccccccc"), SessionFileError);
    EXPECT_EQ(testing::error_of<SessionFileNotFoundError>([&] { load_session_state(root, "eeeeeeeeeeee"); }),
              "sesión desconocida: eeeeeeeeeeee");
    delete_session_state(root, "aaaaaaaaaaaa");
    delete_session_state(root, "aaaaaaaaaaaa");
    EXPECT_EQ(list_session_states(root).size(), 1u);

    // last_processed_timestamp null before the first event, absent on reading.
    EXPECT_TRUE(to_json_dict(older)["last_processed_timestamp"].is_null());
    EXPECT_EQ(new_session_id().size(), 12u);
}

TEST(TradeSnapshots, ImagesThatAreNotDataUrlsAreRefusedNotWrittenEmpty) {
    corvane::testing::TempDir dir;
    const auto root = dir.path();
    const std::string pos = "P0123456789ab";
    struct Case {
        std::string image;
        std::string message;
    };
    const std::vector<Case> refused = {
        {"iVBORw0KGgo=", "imagen inválida: falta el prefijo data:"},
        {"data:image/png;base64", "imagen inválida: falta la coma tras el prefijo"},
        {"data:image/png;base64,", "imagen inválida: la imagen está vacía"},
        {"data:image/png;base64,iVBO\nRw0K", "imagen inválida: Base64 inválido"},
        {"data:image/png,iVBORw0KGgo=", "imagen inválida: el dato no está en Base64"},
        // Bytes that are no PNG (a page, an SVG), or a signature cut short.
        {"data:image/png;base64,PGh0bWw+PC9odG1sPg==", "imagen inválida: no es una imagen PNG"},
        {"data:image/png;base64,iVBORw0K", "imagen inválida: no es una imagen PNG"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(testing::error_of<SnapshotImageError>(
                      [&] { save_trade_snapshots(root, "abcabcabcabc", pos, c.image, {}); }),
                  c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(trade_snapshot_path(root, "abcabcabcabc", pos, "entry")));

    // The entry stays when the exit image is refused.
    EXPECT_THROW(save_trade_snapshots(root, "abcabcabcabc", pos, "data:image/png;base64,iVBORw0KGgo=", "nope"),
                 SnapshotImageError);
    EXPECT_EQ(common::read_file(trade_snapshot_path(root, "abcabcabcabc", pos, "entry")), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(save_trade_snapshots(root, "abcabcabcabc", pos, std::nullopt, "data:image/png;base64,iVBORw0KGgo="),
              (std::vector<std::string>{"exit"}));
    EXPECT_THROW(save_trade_snapshots(root, "abcabcabcabc", "../x", "data:image/png;base64,iVBORw0KGgo=", {}),
                 common::BadInputError);
}

TEST(TradeSnapshots, PositionIdsOfLettersDigitsHyphensAndUnderscoresNameFiles) {
    for (const std::string& id : {std::string("P0123456789ab"), std::string("ext-42_B"), std::string("7"),
                                  std::string(kMaxPositionIdLength, 'a')}) {
        EXPECT_TRUE(is_position_id(id)) << id;
    }
    for (const std::string& id :
         {std::string(), std::string("../x"), std::string("a/b"), std::string("a.b"), std::string("a b"),
          std::string("posición"), std::string("a\0b", 3), std::string(kMaxPositionIdLength + 1, 'a')}) {
        EXPECT_FALSE(is_position_id(id)) << id;
    }
    corvane::testing::TempDir dir;
    EXPECT_EQ(save_trade_snapshots(dir.path(), "abcabcabcabc", "ext-42_B", "data:image/png;base64,iVBORw0KGgo=", {}),
              std::vector<std::string>{"entry"});
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "abcabcabcabc" / "snapshots" / "ext-42_B_entry.png"));
}

}  // namespace
}  // namespace corvane::ui::replay
