/*
 * Checks how sessions, their engine records and trade images are written to disk, read back and
 * refused when malformed. The record tests work in memory: a struct becomes an ordered JSON dict,
 * one key is changed or dropped, and the reading must give either an expected struct or a
 * SessionFileError. The tests that touch the disk each use their own temporary folder, so they
 * share no state and can run in any order. The full_order and full_position samples serve both the
 * byte comparisons and the key-by-key rules, so a change to one of their values affects both.
 */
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

// Sets only some of the config fields; the others keep the struct's defaults. The key order test
// still sees them, since to_dict writes all the keys whether or not they were set here.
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

// The update time is a parameter because the listing test depends on it for its order. The name
// has non-ASCII letters so that the same test can look for them unescaped in the saved file.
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

// The stream is a temporary, so it is flushed and closed at the end of its statement and the text
// is on disk before the caller reads it.
void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Fixes the order of the config keys in the file and the strictness of their reading: an unknown
// key, a missing one and a time without an offset are all refused.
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
    // The vectors are compared in order, so a key that is added, dropped or moved fails here until
    // the expected list is changed too.
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(d["start"], "2024-03-05T14:30:00+00:00");
    // The round trip compares dicts, so a field that the reader loses shows up as a changed value
    // in the second dict.
    EXPECT_EQ(to_dict(session_config_from_dict(d)), d);

    // Each refusal starts from a fresh copy of the good dict, so that a single change is the only
    // possible cause of the error.
    ojson extra = d;
    extra["colour"] = "red";
    EXPECT_THROW(session_config_from_dict(extra), SessionFileError);
    ojson no_symbol = d;
    no_symbol.erase("symbol");
    EXPECT_EQ(testing::error_of<SessionFileError>([&] { session_config_from_dict(no_symbol); }),
              "sesión ilegible: falta 'symbol'");
    // The same moment as the written start, but without its +00:00. The reader must not assume a
    // zone for it.
    ojson naive = d;
    naive["start"] = "2024-03-05T14:30:00";
    EXPECT_THROW(session_config_from_dict(naive), SessionFileError);
}

// Imitates an older file by writing a current state and then erasing keys from it. Reading must
// fill each gap with a default, and a session saved as playing must come back paused.
TEST(SessionStore, OldFilesReadWithDefaultsAndPlayingReadsPaused) {
    ojson d = to_json_dict(sample_state("3f9c0a7be21d", at(2024, 2, 1)));
    d["status"] = "playing";
    // A key belongs in this list when files may lack it. If the reader starts to require one of
    // them, the load below throws and the test fails.
    for (const char* key :
         {"equity_curve", "indicators", "views", "layout", "prop_peak_equity", "prop_violated", "prop_target_reached",
          "vp_enabled", "vp_bin_ticks", "vp_value_area_pct", "vp_buckets", "last_processed_timestamp", "bracket_config",
          "last_rollover_date", "fills", "events_at_last_timestamp"}) {
        d.erase(key);
    }
    const SessionState s = session_state_from_json_dict(d);
    EXPECT_EQ(s.status, "paused");
    EXPECT_EQ(s.layout, "single");
    // These numbers are the defaults an older file gets. Changing them changes how sessions
    // already on disk read back.
    EXPECT_EQ(s.vp_bin_ticks, 10);
    EXPECT_EQ(s.vp_value_area_pct, 70.0);
    EXPECT_FALSE(s.last_processed_timestamp);
    EXPECT_TRUE(s.views.empty());
    EXPECT_TRUE(s.fills.empty());
    EXPECT_TRUE(s.bracket_config.empty());
    EXPECT_FALSE(s.last_rollover_date);
    EXPECT_EQ(s.events_at_last_timestamp, 0u);
}

// Covers what the plain round trips do not: the values that stand in for fields an older record
// lacks, and the refusal of an order that breaks its own rules.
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
    // With no level at open, the reader takes the current stop. The dict's stop moves from 1.105
    // to 1.104 first, so getting 1.104 shows that the fallback comes from the saved stop_loss.
    pd["stop_loss_at_open"] = nullptr;
    pd["stop_loss"] = 1.104;
    EXPECT_EQ(position_from_dict(pd).stop_loss_at_open, 1.104);

    engine::ClosedTrade t{.position_id = "Pabc", .symbol = "EURUSD", .volume = 1.0, .pnl_account_currency = 42.5};
    t.pnl_gross_account_currency = 50.0;
    ojson td = closed_trade_to_dict(t);
    EXPECT_EQ(closed_trade_from_dict(td), t);
    // Without the gross figure the reader falls back to pnl_account_currency. The two differ, 50.0
    // against 42.5, so the result shows which one was used.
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
    // The dict is rebuilt so that its price is valid again. Otherwise the null price would still
    // cause the error and the missing created_at would go untested.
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

// How a saved record reads a key that is absent or null: required (absent and null refused),
// present (absent refused, null reads as none), optional (both read as none) or defaulted (absent
// reads as the record's default, null refused). `expect` turns the full record into what the
// reading gives when the key reads as none or as its default.
enum class KeyRule { required, present, optional, defaulted };

// One row of a key table. The expect pointer is null for required keys, because neither the absent
// nor the null reading yields a record to compare. Lambdas in the tables must capture nothing, or
// they would not convert to this plain function pointer.
template <class R>
struct KeyCase {
    const char* key;
    KeyRule rule;
    void (*expect)(R&);
};

// Runs one table of key rules against a saved record. For each key it makes one dict without the
// key and one with it null, reads both, and compares the outcome with the rule. The record must
// have each field filled with something other than its fallback, or a reader that ignored the rule
// could still pass.
template <class R, class Read>
void check_key_rules(const R& full, const ojson& saved, const std::vector<KeyCase<R>>& cases, Read read) {
    std::vector<std::string> keys;
    for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> listed;
    for (const KeyCase<R>& c : cases) listed.push_back(c.key);
    // The table must list exactly the saved keys, in saved order. A new field therefore fails here
    // until someone decides which rule it follows.
    EXPECT_EQ(keys, listed);
    for (const KeyCase<R>& c : cases) {
        SCOPED_TRACE(c.key);
        // Starts from the full record and changes only what this key affects, so the comparison
        // also catches a missing key that disturbs some other field.
        R expected = full;
        if (c.expect) c.expect(expected);
        ojson absent = saved;
        absent.erase(c.key);
        ojson null = saved;
        null[c.key] = nullptr;
        // The two messages keep a missing key apart from a bad value. For volume they end in
        // "falta 'volume'" and "valor inválido para 'volume'".
        const std::string missing = std::string("sesión ilegible: falta '") + c.key + "'";
        const std::string wrong = std::string("sesión ilegible: valor inválido para '") + c.key + "'";
        switch (c.rule) {
            // A required key has no fallback, so both readings must fail, each with its own
            // message.
            case KeyRule::required:
                EXPECT_EQ(testing::error_of<SessionFileError>([&] { read(absent); }), missing);
                EXPECT_EQ(testing::error_of<SessionFileError>([&] { read(null); }), wrong);
                break;
            // Absence means a damaged record here, while null is a legitimate way to say that
            // there is no value.
            case KeyRule::present:
                EXPECT_EQ(testing::error_of<SessionFileError>([&] { read(absent); }), missing);
                EXPECT_EQ(read(null), expected);
                break;
            case KeyRule::optional:
                EXPECT_EQ(read(absent), expected);
                EXPECT_EQ(read(null), expected);
                break;
            // The reverse of present: an older file may lack the key, but a key that is there must
            // hold a real value.
            case KeyRule::defaulted:
                EXPECT_EQ(read(absent), expected);
                EXPECT_EQ(testing::error_of<SessionFileError>([&] { read(null); }), wrong);
                break;
        }
    }
}

engine::Order full_order() {
    engine::Order o{.symbol = "EURUSD",
                    .side = engine::OrderSide::sell,
                    .order_type = engine::OrderType::market,
                    .volume = 0.25,
                    .price = 1.0925,
                    .stop_limit_price = 1.093,
                    .stop_loss = 1.1,
                    .take_profit = 1.08,
                    .trailing_stop_points = 150.0,
                    .trailing_activation_points = 40.0,
                    .trailing_step_points = 5.0,
                    .order_id = "O42",
                    .status = engine::OrderStatus::cancelled,
                    .created_at = at(2024, 3, 5, 9, 15),
                    .bracket_id = "BR7",
                    .expires_at = at(2024, 3, 6),
                    .expires_policy = engine::ExpiryPolicy::timestamp,
                    .cancel_reason = "expired",
                    .client_order_id = "mine-1",
                    .comment = "reentrada ñ"};
    return o;
}

engine::Position full_position() {
    engine::Position p{.symbol = "EURUSD",
                       .side = engine::OrderSide::buy,
                       .volume = 0.75,
                       .open_price = 1.0875,
                       .open_time = at(2024, 3, 5, 10, 30),
                       .stop_loss = 1.0855,
                       .take_profit = 1.095,
                       .trailing_stop_points = 120.0,
                       .trailing_activation_points = 30.0,
                       .trailing_step_points = 2.5,
                       .trailing_active = true,
                       .position_id = "P42",
                       .origin_order_id = "O41",
                       .commission_paid = 2.1,
                       .swap_accumulated = -0.35,
                       .worst_price = 1.0861,
                       .best_price = 1.0912,
                       .spread_sum_price = 0.00042,
                       .spread_count = 3,
                       .stop_loss_at_open = 1.085,
                       .take_profit_at_open = 1.1,
                       .bracket_id = "BR7",
                       .client_order_id = "mine-2",
                       .comment = "parcial ñ"};
    return p;
}

// Round trips orders and positions across their enum values, then fixes the exact text of one full
// record of each. The loops catch an enum name that is written but not read back; the text catches
// a rename made on both sides at once.
TEST(SessionStore, EveryOrderAndPositionKindReadsBackEqual) {
    using engine::ExpiryPolicy;
    using engine::OrderSide;
    using engine::OrderStatus;
    using engine::OrderType;
    // The first order sets only symbol and volume, so it checks that the struct's own defaults
    // survive saving. The others vary type, status and expiry policy together to cover the names
    // with few records.
    std::vector<engine::Order> orders = {
        engine::Order{.symbol = "EURUSD", .volume = 1.0},
        full_order(),
        engine::Order{.symbol = "USDJPY",
                      .side = OrderSide::buy,
                      .order_type = OrderType::limit,
                      .volume = 2.0,
                      .price = 151.25,
                      .status = OrderStatus::pending,
                      .expires_policy = ExpiryPolicy::bars},
        engine::Order{.symbol = "EURUSD",
                      .order_type = OrderType::stop,
                      .volume = 0.1,
                      .price = 1.1,
                      .stop_loss = 1.095,
                      .status = OrderStatus::filled,
                      .created_at = at(2024, 3, 5),
                      .expires_policy = ExpiryPolicy::session_end},
        engine::Order{.symbol = "XAUUSD",
                      .side = OrderSide::sell,
                      .order_type = OrderType::stop_limit,
                      .volume = 0.5,
                      .price = 2150.0,
                      .stop_limit_price = 2149.5,
                      .status = OrderStatus::rejected,
                      .expires_at = at(2024, 3, 5, 16),
                      .expires_policy = ExpiryPolicy::hourly_window,
                      .cancel_reason = "margen insuficiente"},
    };
    for (const engine::Order& o : orders) {
        // Puts the record's JSON in the failure output, since the loop would not otherwise say
        // which order failed.
        SCOPED_TRACE(order_to_dict(o).dump());
        EXPECT_EQ(order_from_dict(order_to_dict(o)), o);
    }
    // The full position is a buy with trailing active, so this copy covers the sell side and an
    // explicit false.
    engine::Position trailing_sell = full_position();
    trailing_sell.side = OrderSide::sell;
    trailing_sell.trailing_active = false;
    const std::vector<engine::Position> positions = {
        engine::Position{.symbol = "EURUSD", .volume = 1.0, .open_price = 1.1, .open_time = at(2024, 3, 5)},
        full_position(),
        trailing_sell,
    };
    for (const engine::Position& p : positions) {
        SCOPED_TRACE(position_to_dict(p).dump());
        EXPECT_EQ(position_from_dict(position_to_dict(p)), p);
    }

    // The bytes of a saved order and position, every field filled.
    EXPECT_EQ(
        order_to_dict(full_order()).dump(),
        R"({"order_id":"O42","symbol":"EURUSD","side":"sell","order_type":"market","volume":0.25,"price":1.0925,)"
        R"("stop_limit_price":1.093,"stop_loss":1.1,"take_profit":1.08,"trailing_stop_points":150.0,)"
        R"("status":"cancelled","trailing_activation_points":40.0,"trailing_step_points":5.0,)"
        R"("created_at":"2024-03-05T09:15:00+00:00","bracket_id":"BR7","expires_at":"2024-03-06T00:00:00+00:00",)"
        R"("expires_policy":"timestamp","cancel_reason":"expired","client_order_id":"mine-1","comment":"reentrada ñ"})");
    // Key order belongs to the file format and not to the struct: position_id comes first here,
    // though the struct declares it after trailing_active. Whole-valued prices and points keep
    // their decimal, as in 120.0, while the integer spread_count is written as 3.
    EXPECT_EQ(position_to_dict(full_position()).dump(),
              R"({"position_id":"P42","symbol":"EURUSD","side":"buy","volume":0.75,"open_price":1.0875,)"
              R"("open_time":"2024-03-05T10:30:00+00:00","stop_loss":1.0855,"take_profit":1.095,)"
              R"("trailing_stop_points":120.0,"trailing_activation_points":30.0,"trailing_step_points":2.5,)"
              R"("trailing_active":true,"origin_order_id":"O41","commission_paid":2.1,"swap_accumulated":-0.35,)"
              R"("worst_price":1.0861,"best_price":1.0912,"spread_sum_price":0.00042,"spread_count":3,)"
              R"("stop_loss_at_open":1.085,"take_profit_at_open":1.1,"bracket_id":"BR7","client_order_id":"mine-2",)"
              R"("comment":"parcial ñ"})");
}

// Gives each saved key of an order and of a position its rule for being absent or null. These
// tables decide which files stay readable, so moving a key to a stricter rule can make existing
// sessions fail to load.
TEST(SessionStore, EachSavedOrderAndPositionKeyIsRequiredOrReadsAsNoneOrItsDefault) {
    using engine::Order;
    using engine::Position;
    using R = KeyRule;
    // Rows follow the saved order, which check_key_rules compares. Each lambda states the value
    // the reader must fall back to, such as gtc for a missing expiry policy.
    const std::vector<KeyCase<Order>> order_keys = {
        {"order_id", R::required, nullptr},
        {"symbol", R::required, nullptr},
        {"side", R::required, nullptr},
        {"order_type", R::required, nullptr},
        {"volume", R::required, nullptr},
        {"price", R::present, [](Order& o) { o.price.reset(); }},
        {"stop_limit_price", R::optional, [](Order& o) { o.stop_limit_price.reset(); }},
        {"stop_loss", R::present, [](Order& o) { o.stop_loss.reset(); }},
        {"take_profit", R::present, [](Order& o) { o.take_profit.reset(); }},
        {"trailing_stop_points", R::present, [](Order& o) { o.trailing_stop_points.reset(); }},
        {"status", R::required, nullptr},
        {"trailing_activation_points", R::defaulted, [](Order& o) { o.trailing_activation_points = 0.0; }},
        {"trailing_step_points", R::defaulted, [](Order& o) { o.trailing_step_points = 0.0; }},
        {"created_at", R::present, [](Order& o) { o.created_at.reset(); }},
        {"bracket_id", R::optional, [](Order& o) { o.bracket_id.reset(); }},
        {"expires_at", R::optional, [](Order& o) { o.expires_at.reset(); }},
        {"expires_policy", R::defaulted, [](Order& o) { o.expires_policy = engine::ExpiryPolicy::gtc; }},
        {"cancel_reason", R::optional, [](Order& o) { o.cancel_reason.reset(); }},
        {"client_order_id", R::optional, [](Order& o) { o.client_order_id.reset(); }},
        {"comment", R::defaulted, [](Order& o) { o.comment.clear(); }},
    };
    const Order order = full_order();
    check_key_rules(order, order_to_dict(order), order_keys, [](const ojson& d) { return order_from_dict(d); });

    // The running totals, such as commission, swap and the spread sum, are required: reading them
    // as zero would silently change the position's result.
    const std::vector<KeyCase<Position>> position_keys = {
        {"position_id", R::required, nullptr},
        {"symbol", R::required, nullptr},
        {"side", R::required, nullptr},
        {"volume", R::required, nullptr},
        {"open_price", R::required, nullptr},
        {"open_time", R::required, nullptr},
        {"stop_loss", R::present, [](Position& p) { p.stop_loss.reset(); }},
        {"take_profit", R::present, [](Position& p) { p.take_profit.reset(); }},
        {"trailing_stop_points", R::present, [](Position& p) { p.trailing_stop_points.reset(); }},
        {"trailing_activation_points", R::defaulted, [](Position& p) { p.trailing_activation_points = 0.0; }},
        {"trailing_step_points", R::defaulted, [](Position& p) { p.trailing_step_points = 0.0; }},
        {"trailing_active", R::defaulted, [](Position& p) { p.trailing_active = false; }},
        {"origin_order_id", R::present, [](Position& p) { p.origin_order_id.reset(); }},
        {"commission_paid", R::required, nullptr},
        {"swap_accumulated", R::required, nullptr},
        {"worst_price", R::required, nullptr},
        {"best_price", R::required, nullptr},
        {"spread_sum_price", R::required, nullptr},
        {"spread_count", R::required, nullptr},
        // An older file without the levels at open reads the current ones.
        {"stop_loss_at_open", R::optional, [](Position& p) { p.stop_loss_at_open = p.stop_loss; }},
        {"take_profit_at_open", R::optional, [](Position& p) { p.take_profit_at_open = p.take_profit; }},
        {"bracket_id", R::optional, [](Position& p) { p.bracket_id.reset(); }},
        {"client_order_id", R::optional, [](Position& p) { p.client_order_id.reset(); }},
        {"comment", R::defaulted, [](Position& p) { p.comment.clear(); }},
    };
    const Position position = full_position();
    // Dropping stop_loss_at_open must read as 1.0855, the current stop, in place of 1.085. Nulling
    // stop_loss itself must leave the level at open alone, since its row resets only the one
    // field.
    check_key_rules(position, position_to_dict(position), position_keys,
                    [](const ojson& d) { return position_from_dict(d); });
}

// Follows sessions through the folder: an empty listing, two saves, a listing among bad files,
// failed loads and a repeated delete.
TEST(SessionStore, SaveListLoadDelete) {
    corvane::testing::TempDir dir;
    const auto root = dir.path() / "sessions";
    // The sessions folder does not exist yet, so a missing root must list as empty and not as an
    // error.
    EXPECT_TRUE(list_session_states(root).empty());

    SessionState older = sample_state("aaaaaaaaaaaa", at(2024, 2, 1));
    SessionState newer = sample_state("bbbbbbbbbbbb", at(2024, 2, 2));
    // Fills fields that sample_state leaves at their defaults, so the comparison after listing
    // covers more than an almost empty session.
    newer.last_processed_timestamp = at(2024, 3, 5, 15, 0, 15);
    newer.bracket_config = {{"BR1", engine::BracketSettings{true, 1.5}}};
    newer.last_rollover_date = 19787;
    newer.vp_buckets = {{1.1, 2.0}, {1.0999, 4.0}};
    newer.events_at_last_timestamp = 2;
    // This first save must also create the missing folder. The file is named after the session id,
    // and load and delete find it by that id alone.
    const auto path = save_session_state(root, older);
    EXPECT_EQ(path, root / "aaaaaaaaaaaa.json");
    save_session_state(root, newer);
    // Leftovers of an interrupted save and unreadable files never list.
    write_text(root / "bbbbbbbbbbbb.tmp.json", common::dump_pretty(to_json_dict(newer)));
    // The id is changed to match the file name, which leaves the unknown config key as the reason
    // for refusing this file.
    ojson bad = to_json_dict(older);
    bad["session_id"] = "cccccccccccc";
    bad["config"]["colour"] = "red";
    write_text(root / "cccccccccccc.json", common::dump_pretty(bad));
    write_text(root / "dddddddddddd.json", "{not json");

    // Five files are now in the folder, and two must list: the temporary copy, the unknown key and
    // the broken JSON are passed over without an exception. The count is an ASSERT because the
    // lines below index into the list.
    const auto listed = list_session_states(root);
    ASSERT_EQ(listed.size(), 2u);
    // The latest update comes first. The older session was saved first, so the order in which the
    // files were written would give the opposite result.
    EXPECT_EQ(listed[0].session_id, "bbbbbbbbbbbb");
    EXPECT_EQ(listed[1].session_id, "aaaaaaaaaaaa");
    EXPECT_EQ(to_json_dict(listed[0]), to_json_dict(newer));
    EXPECT_NE(common::read_file(root / "bbbbbbbbbbbb.json").find("Sesión ñ"), std::string::npos);

    // A listing skips an unreadable file, but asking for it by id must report the failure.
    EXPECT_THROW(load_session_state(root, "cccccccccccc"), SessionFileError);
    // An id with no file has its own exception type, so a caller can tell a session that is gone
    // from one that is damaged.
    EXPECT_EQ(testing::error_of<SessionFileNotFoundError>([&] { load_session_state(root, "eeeeeeeeeeee"); }),
              "sesión desconocida: eeeeeeeeeeee");
    // The second call finds no file and must not throw, so deleting can be repeated. The other
    // session must still list.
    delete_session_state(root, "aaaaaaaaaaaa");
    delete_session_state(root, "aaaaaaaaaaaa");
    EXPECT_EQ(list_session_states(root).size(), 1u);

    // last_processed_timestamp null before the first event, absent on reading.
    EXPECT_TRUE(to_json_dict(older)["last_processed_timestamp"].is_null());
    // Same length as the twelve-character ids used as file names above.
    EXPECT_EQ(new_session_id().size(), 12u);
}

// Checks that image data is validated before anything is written, that entry and exit images are
// saved one by one, and that a bad position id is refused before it becomes part of a path.
TEST(TradeSnapshots, ImagesThatAreNotDataUrlsAreRefusedNotWrittenEmpty) {
    corvane::testing::TempDir dir;
    const auto root = dir.path();
    const std::string pos = "P0123456789ab";
    struct Case {
        std::string image;
        std::string message;
    };
    // Each image fails at a different point, and the message names that point, so the checks must
    // run in an order that reaches it. The last one decodes to 6 bytes, because 8 Base64
    // characters carry 6, and the PNG signature needs 8.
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
    // None of the refusals above may leave a file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(trade_snapshot_path(root, "abcabcabcabc", pos, "entry")));

    // The entry stays when the exit image is refused.
    EXPECT_THROW(save_trade_snapshots(root, "abcabcabcabc", pos, "data:image/png;base64,iVBORw0KGgo=", "nope"),
                 SnapshotImageError);
    // The file holds the decoded bytes, not the data URL. They are exactly the 8-byte PNG
    // signature, which shows that the check looks no further than the signature.
    EXPECT_EQ(common::read_file(trade_snapshot_path(root, "abcabcabcabc", pos, "entry")), "\x89PNG\r\n\x1a\n");
    // An image that is not given is left out, and the result names only the kinds written by this
    // call, so entry is not reported again.
    EXPECT_EQ(save_trade_snapshots(root, "abcabcabcabc", pos, std::nullopt, "data:image/png;base64,iVBORw0KGgo="),
              (std::vector<std::string>{"exit"}));
    // The image is valid here, so the position id alone causes the error. It has a different type
    // from the image errors.
    EXPECT_THROW(save_trade_snapshots(root, "abcabcabcabc", "../x", "data:image/png;base64,iVBORw0KGgo=", {}),
                 common::BadInputError);
}

// Fixes which position ids may form part of a snapshot's file name, then saves one to show where
// the file goes.
TEST(TradeSnapshots, PositionIdsOfLettersDigitsHyphensAndUnderscoresNameFiles) {
    // Includes both ends of the allowed length: a single character and exactly
    // kMaxPositionIdLength.
    for (const std::string& id : {std::string("P0123456789ab"), std::string("ext-42_B"), std::string("7"),
                                  std::string(kMaxPositionIdLength, 'a')}) {
        EXPECT_TRUE(is_position_id(id)) << id;
    }
    // The id with a zero byte is given its length, 3, because a string built from the literal
    // alone would stop at "a", which is a valid id. The last entry is one character over the
    // limit.
    for (const std::string& id :
         {std::string(), std::string("../x"), std::string("a/b"), std::string("a.b"), std::string("a b"),
          std::string("posición"), std::string("a\0b", 3), std::string(kMaxPositionIdLength + 1, 'a')}) {
        EXPECT_FALSE(is_position_id(id)) << id;
    }
    corvane::testing::TempDir dir;
    // The session and snapshots folders do not exist beforehand, so the save has to create them.
    // The empty braces mean that there is no exit image.
    EXPECT_EQ(save_trade_snapshots(dir.path(), "abcabcabcabc", "ext-42_B", "data:image/png;base64,iVBORw0KGgo=", {}),
              std::vector<std::string>{"entry"});
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "abcabcabcabc" / "snapshots" / "ext-42_B_entry.png"));
}

}  // namespace
}  // namespace corvane::ui::replay
