// The journal store against a real SQLite file: accounts, re-imports, tags, plans, filters and
// paging, partial updates with hostile input, and writes that fail half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/store.hpp"
#include "error_of.hpp"
#include "journal_fixture.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using common::ojson;
using corvane::testing::error_of;
using corvane::testing::raw_count;
using corvane::testing::raw_sql;
using corvane::testing::sample_trade;
using corvane::testing::TempDir;
using journal::JournalStore;
using journal::TradeRecord;

namespace {

// Days are those of March 2024, and the seconds and microseconds left out are zero, so two calls
// with the same arguments give equal instants.
common::UtcMicros at(int day, int hour, int minute = 0) { return common::from_civil({2024, 3, day, hour, minute}); }

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and an
// empty journal.
class StoreTest : public ::testing::Test {
protected:
    // Must stay declared before the store: members are built in this order and destroyed in
    // reverse, so the folder's path exists when the store opens and the store is closed before the
    // folder object goes away.
    TempDir tmp;
    JournalStore store{tmp.path()};
    // The file the store keeps in its folder, for the raw helpers that look at it from outside.
    fs::path db() const { return tmp.path() / "journal.db"; }
};

// Source, session id and position id together identify a replayed trade. Two calls with the same
// position give records with different ids that the store must still recognise as one trade.
TradeRecord replay_trade(const std::string& account, const std::string& position, double pnl) {
    TradeRecord t = sample_trade(account, at(5, 10));
    t.source = "replay";
    t.source_session_id = "abcdef123456";
    t.source_position_id = position;
    t.pnl_account_currency = pnl;
    return t;
}

// The store writes the stored identity back into the record it is given, so it needs a variable it
// can change. Taking the trade by value lets tests pass a temporary and leaves their own record
// untouched.
TradeRecord upsert(JournalStore& store, TradeRecord t) { return store.upsert_trade(t); }

}  // namespace

TEST_F(StoreTest, DefaultAccountIsMadeOnceOrTakenFromTheFirstStored) {
    const auto a = store.ensure_default_account();
    EXPECT_EQ(a.name, "Default");
    EXPECT_TRUE(a.is_default);
    EXPECT_EQ(a.currency, "USD");
    EXPECT_EQ(a.kind, "live");
    EXPECT_EQ(store.ensure_default_account().id, a.id);

    TempDir other;
    JournalStore fresh(other.path());
    const auto first = fresh.create_account("Primera");
    fresh.create_account("Segunda");
    // Accounts already exist, so the first one stored serves as the default and the size checked
    // next stays at two.
    EXPECT_EQ(fresh.ensure_default_account().id, first.id);
    EXPECT_EQ(fresh.list_accounts().size(), 2u);  // nothing created

    // At most one default.
    const auto flagged = fresh.create_account("Nueva por defecto", std::nullopt, "EUR", true);
    fresh.create_account("Otra por defecto", std::nullopt, "EUR", true);
    // Read from the file itself: flagging the second account has to clear the flag of the first in
    // the table, not just in the records returned.
    EXPECT_EQ(raw_count(other.path() / "journal.db", "SELECT COUNT(*) FROM accounts WHERE is_default = 1"), 1);
    EXPECT_FALSE(fresh.get_account(flagged.id)->is_default);
    EXPECT_EQ(
        error_of<journal::JournalValueError>([&] { fresh.create_account("x", std::nullopt, "USD", false, "demo"); }),
        "tipo de cuenta desconocido: demo");
}

TEST_F(StoreTest, ReimportUpdatesTheSameRowAndKeepsTheTradersFields) {
    const auto account = store.ensure_default_account();
    TradeRecord first = replay_trade(account.id, "P0123456789ab", 10.0);
    // Notes, setup and tags belong to the trader once the trade is stored. The edit below changes
    // all three, so the later import has something to overwrite if it treats them like the other
    // fields.
    first.tags = {"source-tag"};
    const TradeRecord stored = store.upsert_trade(first);
    store.update_trade(stored.id, ojson{{"notes", "mi nota"}, {"setup", "ruptura"}}, std::vector<std::string>{"mía"});

    // Same source, session and position, but a new id, another result and its own notes and tags.
    // The store has to find the row by its origin, take over the new 25.0 and ignore the rest.
    TradeRecord again = replay_trade(account.id, "P0123456789ab", 25.0);
    again.notes = "nota de la sesión";
    again.tags = {"otra"};
    const TradeRecord updated = store.upsert_trade(again);
    EXPECT_EQ(updated.id, stored.id);
    EXPECT_EQ(again.id, stored.id);  // the record passed in takes the stored identity
    EXPECT_EQ(updated.created_at, stored.created_at);
    EXPECT_EQ(updated.notes, "mi nota");
    EXPECT_EQ(updated.setup, "ruptura");
    EXPECT_EQ(updated.tags, std::vector<std::string>{"mía"});
    EXPECT_EQ(updated.pnl_account_currency, 25.0);
    EXPECT_EQ(store.count_trades(), 1);

    // Another account takes the trade over; a trade without a position id is always new.
    const auto b = store.create_account("B");
    // The account is not part of the key, so the same position under account B moves the existing
    // row instead of adding one. That is why the final count is three: this trade and the two CSV
    // ones.
    upsert(store, (replay_trade(b.id, "P0123456789ab", 1.0)));
    EXPECT_EQ(store.get_trade(stored.id)->account_id, b.id);
    // Without a position id there is no origin to match, and only the trade's own id tells rows
    // apart. The copy therefore needs a new id to count as a second trade, although everything
    // else is equal.
    TradeRecord csv = sample_trade(account.id, at(5, 10));
    csv.source = "import_csv";
    TradeRecord csv2 = csv;
    csv2.id = journal::new_id();
    store.upsert_trade(csv);
    store.upsert_trade(csv2);
    EXPECT_EQ(store.count_trades(), 3);
    EXPECT_EQ(store.find_trade_by_source("replay", std::string("abcdef123456"), "P0123456789ab"), stored.id);
    // A missing session id is a value of its own in the lookup and does not match every session.
    EXPECT_EQ(store.find_trade_by_source("replay", std::nullopt, "P0123456789ab"), std::nullopt);
}

TEST_F(StoreTest, TagsAreTrimmedDistinctSortedAndTagOnlyUpdatesKeepUpdatedAt) {
    const auto account = store.ensure_default_account();
    TradeRecord t = sample_trade(account.id, at(5, 10));
    // Set well in the past so that any change of updated_at shows up against the current time.
    t.created_at = t.updated_at = at(1, 0);
    const auto stored = store.upsert_trade(t);
    const auto after =
        store.update_trade(stored.id, ojson::object(), std::vector<std::string>{"b", "  a ", "a", "", "  ", "Z", "é"});
    // Of the seven tags given, the two blank ones are dropped and "  a " becomes a second "a". The
    // order is by bytes, not by alphabet: "Z" comes before "a", and "é", whose first UTF-8 byte is
    // above all ASCII, comes last.
    EXPECT_EQ(after.tags, (std::vector<std::string>{"Z", "a", "b", "é"}));
    EXPECT_EQ(after.updated_at, at(1, 0));
    EXPECT_EQ(store.list_distinct_tags(), (std::vector<std::string>{"Z", "a", "b", "é"}));
    // Setting a field to null is an edit like any other, so updated_at moves. No tag list is
    // passed, which means leave the tags alone, unlike an empty list.
    const auto edited = store.update_trade(stored.id, ojson{{"notes", nullptr}});
    EXPECT_GT(edited.updated_at, at(1, 0));
    EXPECT_EQ(edited.tags.size(), 4u);
}

// Column names of a partial update come only from the operation's set; values are bound.
TEST_F(StoreTest, PartialUpdatesRefuseHostileFieldsAndValues) {
    const auto account = store.ensure_default_account();
    const auto trade = upsert(store, (sample_trade(account.id, at(5, 10))));
    journal::Playbook pb;
    pb.id = journal::new_id();
    pb.name = "Ruptura";
    store.create_playbook(pb);

    struct Case {
        const char* what;
        ojson fields;
        std::string error;  // empty: accepted
    };
    // Refused names are reported together and sorted, and a name that holds a single quote is
    // shown in double quotes. In the case with three bad values, "notes" and "setup" tie at five
    // letters, so the alphabet picks "notes" ahead of the longer "stop_loss_final". An unknown
    // playbook is reported by its bare id.
    const std::vector<Case> cases = {
        {"non-editable column", ojson{{"entry_price", 2.0}}, "campos no editables desde PATCH: ['entry_price']"},
        {"injected column name", ojson{{"notes = 'x', volume", 1}, {"id", "x"}},
         "campos no editables desde PATCH: ['id', \"notes = 'x', volume\"]"},
        {"SQL in a value is stored as text", ojson{{"notes", "'); DROP TABLE trades; --"}}, ""},
        {"text column given a number", ojson{{"setup", 5}}, "el campo 'setup' debe ser un texto"},
        {"whole number given a fraction", ojson{{"execution_rating", 2.5}},
         "el campo 'execution_rating' debe ser un número entero"},
        {"NOT NULL column given null", ojson{{"sl_moved", nullptr}}, "el campo 'sl_moved' no puede ser nulo"},
        {"of several bad values the shortest name is reported, then the first by name",
         ojson{{"stop_loss_final", "x"}, {"setup", 5}, {"notes", 6}}, "el campo 'notes' debe ser un texto"},
        {"unknown playbook", ojson{{"playbook_id", "f00"}}, "f00"},
        {"null playbook is accepted", ojson{{"playbook_id", nullptr}}, ""},
    };
    for (const auto& c : cases) {
        // The cases raise different exception types, so the base class is caught and only the text
        // is compared. An accepted update returns an empty string, which matches an empty expected
        // error.
        const std::string got = [&]() -> std::string {
            try {
                store.update_trade(trade.id, c.fields);
                return "";
            } catch (const std::exception& e) {
                return e.what();
            }
        }();
        EXPECT_EQ(got, c.error) << c.what;
    }
    // Checked after all the cases: the note is still the one accepted, so the later refused
    // updates, one of which also carried notes, wrote nothing.
    EXPECT_EQ(store.get_trade(trade.id)->notes, "'); DROP TABLE trades; --");
    EXPECT_EQ(store.get_trade(trade.id)->entry_price, 1.1);
    // The trade must exist even when there is nothing to change.
    EXPECT_THROW(store.update_trade("nope", ojson::object()), journal::TradeNotFoundError);

    // The same rule on the other records: refused names, and nulls for required columns (400).
    EXPECT_EQ(error_of<journal::JournalValueError>([&] {
                  store.update_playbook(pb.id, ojson{{"name", nullptr}});
              }),
              "el campo 'name' no puede ser nulo");
    // The second name begins with a real column, so only a match on the whole name refuses it.
    EXPECT_EQ(error_of<journal::JournalValueError>([&] {
                  store.update_playbook(pb.id, ojson{{"created_at", "x"}, {"status; --", 1}});
              }),
              "campos no editables: ['created_at', 'status; --']");
    journal::HabitRule rule;
    rule.id = journal::new_id();
    rule.name = "Máximo 3";
    rule.kind = "max_trades_per_day";
    rule.value = 3.0;
    rule.created_at = rule.updated_at = at(1, 0);
    store.create_habit_rule(rule);
    // Unlike trades and playbooks, a habit rule takes the fields it may change and passes over the
    // kind. The update still counts as an edit, because the active flag was accepted.
    const auto changed = store.update_habit_rule(rule.id, ojson{{"kind", "manual"}, {"active", false}});
    EXPECT_EQ(changed.kind, "max_trades_per_day");  // dropped, not refused
    EXPECT_FALSE(changed.active);
    EXPECT_GT(changed.updated_at, at(1, 0));
}

TEST_F(StoreTest, FiltersAreBoundAndCombined) {
    const auto account = store.ensure_default_account();
    const auto other = store.create_account("Otra");
    // Entries run hourly from 9 to 13, so the expected lists below read from the latest hour back.
    // The last trade belongs to the other account and must not appear while the account filter is
    // set.
    auto add = [&](const std::string& acc, common::UtcMicros entry, std::optional<double> pnl, std::string symbol,
                   std::vector<std::string> tags, std::optional<std::string> notes = {}) {
        TradeRecord t = sample_trade(acc, entry);
        t.pnl_account_currency = pnl;
        t.symbol = symbol;
        t.tags = tags;
        t.notes = notes;
        return store.upsert_trade(t).id;
    };
    const auto win = add(account.id, at(5, 9), 10.0, "EURUSD", {"a"}, "buena entrada");
    const auto loss = add(account.id, at(5, 10), -5.0, "GBPUSD", {"b"});
    const auto flat = add(account.id, at(5, 11), 0.0, "EURUSD", {});
    const auto open = add(account.id, at(5, 12), std::nullopt, "EURUSD", {"a"});
    add(other.id, at(5, 13), 1.0, "EURUSD", {});

    auto ids = [&](journal::TradeFilters f) {
        std::vector<std::string> out;
        for (const auto& t : store.list_trades(f)) out.push_back(t.id);
        return out;
    };
    // One filter object is reused throughout. Conditions are combined with AND, so each is reset
    // before the next is tried; one left behind would narrow the later results.
    journal::TradeFilters f;
    f.account_id = account.id;
    EXPECT_EQ(ids(f), (std::vector<std::string>{open, flat, loss, win}));
    // Break-even is a result of exactly zero. The open trade has no result at all, so it is
    // neither a win nor break-even, though the unfiltered list holds it.
    f.result = "breakeven";
    EXPECT_EQ(ids(f), std::vector<std::string>{flat});
    f.result = "win";
    EXPECT_EQ(ids(f), std::vector<std::string>{win});
    f.result.reset();
    f.tag = "a";
    EXPECT_EQ(ids(f), (std::vector<std::string>{open, win}));
    f.tag.reset();
    f.date_to = at(5, 10);  // both ends included
    EXPECT_EQ(ids(f), (std::vector<std::string>{loss, win}));
    f.date_to.reset();
    // Found in the note "buena entrada", so the search looks inside the text and ignores case.
    f.search = "ENTRADA";
    EXPECT_EQ(ids(f), std::vector<std::string>{win});
    // Pasted into the SQL, this text would match every row; as a bound value it is only a phrase
    // no trade contains. The account filter gets the same check below.
    f.search = "' OR 1=1 --";
    EXPECT_TRUE(ids(f).empty());
    f.search.reset();
    f.account_id = "' OR '1'='1";
    EXPECT_TRUE(ids(f).empty());
    f.account_id.reset();
    f.symbol = "GBPUSD";
    EXPECT_EQ(ids(f), std::vector<std::string>{loss});
}

// Equal entry times are ordered by id, so pages never repeat or skip a trade.
TEST_F(StoreTest, PagingOverEqualEntryTimesCoversEveryTradeOnce) {
    const auto account = store.ensure_default_account();
    std::set<std::string> all;
    // Only two entry times for 37 trades: 19 at nine and 18 at ten. Pages of five therefore cut
    // through runs of equal times, where the order would be open without the id.
    for (int i = 0; i < 37; ++i) all.insert(upsert(store, (sample_trade(account.id, at(5, 9 + i % 2)))).id);
    std::set<std::string> seen;
    std::size_t pages = 0;
    // Ends at the first empty page. Seven full pages and one of two trades cover the 37, so the
    // pass at offset 40 finds nothing and eight pages are counted.
    for (long long offset = 0;; offset += 5) {
        journal::TradeFilters f;
        f.limit = 5;
        f.offset = offset;
        const auto page = store.list_trades(f);
        if (page.empty()) break;
        ++pages;
        // The insert reports false for an id already seen, which catches a trade repeated across
        // pages; the comparison with the full set afterwards catches a skipped one.
        for (const auto& t : page) EXPECT_TRUE(seen.insert(t.id).second) << "repeated " << t.id;
    }
    EXPECT_EQ(seen, all);
    EXPECT_EQ(pages, 8u);
    journal::TradeFilters no_limit;
    no_limit.offset = 10;  // ignored without a limit
    EXPECT_EQ(store.list_trades(no_limit).size(), 37u);
}

TEST_F(StoreTest, DeletingATradeTakesItsTagsPlanAndScreenshots) {
    const auto account = store.ensure_default_account();
    TradeRecord t = sample_trade(account.id, at(5, 10));
    t.tags = {"x", "y"};
    const auto trade = store.upsert_trade(t);
    journal::TradePlan plan;
    plan.checklist = ojson::array({{{"checked", true}}});
    const auto p1 = store.upsert_trade_plan(trade.id, plan);
    // A trade has one plan. The second upsert finds it by the trade, keeps its id and creation
    // time, and replaces the contents.
    plan.planned_sl = 1.09;
    const auto p2 = store.upsert_trade_plan(trade.id, plan);
    EXPECT_EQ(p1.id, p2.id);
    EXPECT_EQ(p1.created_at, p2.created_at);
    EXPECT_EQ(p2.planned_sl, 1.09);
    store.add_screenshot(trade.id, "before", trade.id + "/a_before.png");
    // Both writes name a trade that does not exist and are refused, so no row is left without its
    // trade.
    EXPECT_THROW(store.add_screenshot("missing", "before", "x"), journal::TradeNotFoundError);
    EXPECT_THROW(store.upsert_trade_plan("missing", plan), journal::TradeNotFoundError);

    EXPECT_TRUE(store.delete_trade(trade.id));
    // The second call finds nothing to delete and says so by its return value instead of throwing.
    EXPECT_FALSE(store.delete_trade(trade.id));
    // Counting whole tables is enough, since every row in them came from this one trade.
    for (const char* table : {"trade_tags", "trade_plans", "trade_screenshots"}) {
        EXPECT_EQ(raw_count(db(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
}

TEST_F(StoreTest, DeletingAPlaybookClearsItFromTradesAndMissedTrades) {
    const auto account = store.ensure_default_account();
    journal::Playbook pb;
    pb.id = journal::new_id();
    pb.name = "Ruptura";
    store.create_playbook(pb);
    TradeRecord t = sample_trade(account.id, at(5, 10));
    t.playbook_id = pb.id;
    const auto trade = store.upsert_trade(t);
    journal::MissedTrade m;
    m.id = journal::new_id();
    m.account_id = account.id;
    m.instrument = "EURUSD";
    m.playbook_id = pb.id;
    m.occurred_at = m.created_at = at(5, 9);
    store.create_missed_trade(m);
    // The playbook goes but the trade and the missed trade stay, with the link set to null.
    EXPECT_TRUE(store.delete_playbook(pb.id));
    EXPECT_EQ(store.get_trade(trade.id)->playbook_id, std::nullopt);
    EXPECT_EQ(store.get_missed_trade(m.id)->playbook_id, std::nullopt);
    EXPECT_FALSE(store.delete_playbook(pb.id));

    // The refusal comes with the unknown id as its text, and the count below shows that the trade
    // was not stored without its playbook.
    TradeRecord bad = sample_trade(account.id, at(5, 10));
    bad.playbook_id = "f00";
    EXPECT_EQ(error_of<journal::PlaybookNotFoundError>([&] { store.upsert_trade(bad); }), "f00");
    EXPECT_EQ(store.count_trades(), 1);
}

// A trade and its tags are one write: a failure at the last tag leaves neither.
TEST_F(StoreTest, FailureInTheMiddleOfAMultiTableWriteLeavesNothing) {
    const auto account = store.ensure_default_account();
    // The refused tag is last both as given and in sorted order, so the trade and two tags are
    // already written when it fails. RAISE(ABORT) undoes only the failing statement, so the
    // earlier rows vanish only if the store rolls back its own transaction. The trigger stays in
    // the file and serves the edit further down as well.
    raw_sql(db(),
            "CREATE TRIGGER refuse_boom BEFORE INSERT ON trade_tags WHEN NEW.tag = 'zz-boom' "
            "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END;");
    TradeRecord t = sample_trade(account.id, at(5, 10));
    t.tags = {"a", "b", "zz-boom"};
    EXPECT_THROW(store.upsert_trade(t), journal::JournalDatabaseError);
    EXPECT_EQ(store.count_trades(), 0);
    EXPECT_EQ(raw_count(db(), "SELECT COUNT(*) FROM trade_tags"), 0);

    // An edit whose tag replacement fails keeps the old fields and tags.
    t.tags = {"old"};
    const auto stored = store.upsert_trade(t);
    // The note and the tags travel in one call. If the fields were saved apart from the tags, the
    // new note would survive the failure.
    EXPECT_THROW(store.update_trade(stored.id, ojson{{"notes", "nueva"}}, std::vector<std::string>{"zz-boom"}),
                 journal::JournalDatabaseError);
    const auto after = store.get_trade(stored.id);
    EXPECT_EQ(after->notes, std::nullopt);
    EXPECT_EQ(after->tags, std::vector<std::string>{"old"});
    // The store keeps working after the rollback.
    EXPECT_EQ(store.update_trade(stored.id, ojson{{"notes", "bien"}}).notes, "bien");
}

TEST_F(StoreTest, InstantsAreStoredAsUtcTextAndReadBackAsUtc) {
    const auto account = store.ensure_default_account();
    journal::MissedTrade m;
    m.id = journal::new_id();
    m.account_id = account.id;
    m.instrument = "EURUSD";
    m.occurred_at = m.created_at = at(5, 9);
    store.create_missed_trade(m);
    // 11:00 at two hours ahead of UTC is 09:00 UTC. The count that follows compares the stored
    // text itself, so the time must be converted before writing and always end in +00:00.
    store.update_missed_trade(m.id, ojson{{"occurred_at", "2024-03-05T11:00:00+02:00"}});
    EXPECT_EQ(raw_count(db(), "SELECT COUNT(*) FROM missed_trades WHERE occurred_at = '2024-03-05T09:00:00+00:00'"), 1);
    // A time without an offset, as another program may leave it, is taken as UTC and not as local
    // time.
    raw_sql(db(), "UPDATE missed_trades SET occurred_at = '2024-03-05T07:30:00'");
    EXPECT_EQ(store.get_missed_trade(m.id)->occurred_at, at(5, 7, 30));

    // Three instants of one day sort as their texts do.
    for (auto micros : {at(5, 9), at(5, 9) + 250000, at(5, 9) + 1000000}) {
        TradeRecord t = sample_trade(account.id, micros);
        store.upsert_trade(t);
    }
    // The list is sorted on the stored text. A whole second is written without a fraction, so its
    // "+" stands where the "." of the fractional one is; "+" is the lower byte, and 09:00:00 stays
    // before 09:00:00.25.
    const auto trades = store.list_trades();
    ASSERT_EQ(trades.size(), 3u);
    EXPECT_EQ(trades[0].entry_time, at(5, 9) + 1000000);
    EXPECT_EQ(trades[1].entry_time, at(5, 9) + 250000);
    EXPECT_EQ(trades[2].entry_time, at(5, 9));
}

TEST_F(StoreTest, CheckinsKeepTheirFirstCreationAndVocabularyValuesRoundTrip) {
    journal::DailyCheckin c;
    c.day = "2024-03-05";
    c.mood = 4;
    c.news_checked = true;
    c.manual_rules = ojson{{"r1", true}};
    const auto first = store.upsert_checkin(c);
    // The same record is sent again with one answer changed and one added. The day finds the
    // existing row, which keeps its first creation time, and news_checked is still true because
    // the record still carries it.
    c.mood = 2;
    c.has_plan = false;
    const auto second = store.upsert_checkin(c);
    EXPECT_EQ(second.created_at, first.created_at);
    EXPECT_EQ(second.mood, 2);
    EXPECT_EQ(second.has_plan, false);
    EXPECT_EQ(second.news_checked, true);
    EXPECT_EQ(journal::to_dict(second)["manual_rules"], (ojson{{"r1", true}}));

    const auto account = store.ensure_default_account();
    TradeRecord t = sample_trade(account.id, at(5, 22));
    t.session_label = "Fuera de sesión";
    t.followed_plan = "partial";
    t.direction = "short";
    t.source = "manual_backtest";
    const auto back = store.upsert_trade(t);
    EXPECT_EQ(back.session_label, "Fuera de sesión");
    // Comparing the full dumps covers every exported field, so the record returned by the upsert
    // must equal the one read back from the file.
    EXPECT_EQ(journal::to_dict(back).dump(), journal::to_dict(*store.get_trade(t.id)).dump());
}

// Rows written by another program with their optional lists, objects and times left NULL read
// with their defaults: empty lists, no flags, and the current time where a habit's time is missing.
TEST_F(StoreTest, RowsWrittenWithNullsElsewhereReadWithTheirDefaults) {
    // A real trade is stored first, so the plan and the screenshot inserted below have one to
    // belong to.
    const TradeRecord trade = upsert(store, sample_trade(store.ensure_default_account().id, at(5, 10)));
    const std::string when = "'2024-03-05T10:00:00+00:00'";
    raw_sql(db(), "INSERT INTO playbooks (id, name, created_at, updated_at) VALUES ('p1', 'Libro', " + when + ", " +
                      when +
                      ");"
                      "INSERT INTO trade_plans (id, trade_id, created_at) VALUES ('q1', '" +
                      trade.id + "', " + when +
                      ");"
                      "INSERT INTO trade_screenshots (id, trade_id, type, file_path, created_at) VALUES ('s1', '" +
                      trade.id + "', 'before', 'x.png', " + when +
                      ");"
                      "INSERT INTO habit_rules (id, name, kind) VALUES ('h1', 'Una', 'manual');"
                      "INSERT INTO daily_checkins (day) VALUES ('2024-03-05');"
                      "INSERT INTO daily_checkins (day, manual_rules) VALUES ('2024-03-06', "
                      "'{\"a\": true, \"b\": false, \"d\": [], \"e\": \"x\"}');");
    // Habit and check-in times missing from the file are filled in when they are read. Taking one
    // instant here and another after each read gives the bounds such a time must lie between.
    const common::UtcMicros before = common::now_utc();
    struct Case {
        const char* what;
        std::function<ojson()> read;
        ojson expected;  // "<now>": an instant of this read
    };
    // Each case lists just the fields it is about. In the last one the rules become plain yes or
    // no: an empty list reads as false and a text with content as true.
    const std::vector<Case> cases = {
        {"playbook",
         [&] { return journal::to_dict(*store.get_playbook("p1")); },
         {{"description", nullptr},
          {"context_rules", ojson::array()},
          {"entry_rules", ojson::array()},
          {"invalidations", ojson::array()},
          {"risk_pct", nullptr},
          {"checklist", ojson::array()},
          {"status", "validando"}}},
        {"plan",
         [&] { return journal::to_dict(*store.get_trade_plan(trade.id)); },
         {{"planned_entry", nullptr}, {"rules", ojson::array()}, {"checklist", ojson::array()}}},
        {"screenshot",
         [&] { return journal::to_dict(*store.get_screenshot("s1")); },
         {{"annotations", ojson::array()}}},
        {"habit rule",
         [&] { return journal::to_dict(store.list_habit_rules().at(0)); },
         {{"value", nullptr}, {"active", true}, {"created_at", "<now>"}, {"updated_at", "<now>"}}},
        {"check-in without rules",
         [&] { return journal::to_dict(*store.get_checkin("2024-03-05")); },
         {{"mood", nullptr},
          {"news_checked", nullptr},
          {"manual_rules", ojson::object()},
          {"created_at", "<now>"},
          {"updated_at", "<now>"}}},
        {"check-in with rules of other kinds",
         [&] { return journal::to_dict(*store.get_checkin("2024-03-06")); },
         {{"manual_rules", {{"a", true}, {"b", false}, {"d", false}, {"e", true}}}}},
    };
    for (const auto& c : cases) {
        const ojson got = c.read();
        const common::UtcMicros after = common::now_utc();
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
            // The marker cannot be compared directly, as the value is the clock at the time of
            // reading; it is parsed and checked against the two instants instead.
            if (*it != "<now>") {
                EXPECT_EQ(got[it.key()], *it) << c.what << ": " << it.key();
                continue;
            }
            const auto t = common::parse_iso_instant(got[it.key()].get<std::string>(), common::OffsetRule::assume_utc);
            ASSERT_TRUE(t.has_value()) << c.what << ": " << it.key();
            EXPECT_TRUE(*t >= before && *t <= after) << c.what << ": " << it.key() << " " << got[it.key()];
        }
    }
}

// Every listed trade carries its own tags, whatever the filter and the page.
TEST_F(StoreTest, ListedTradesCarryTheirOwnTagsOnEveryPage) {
    const auto account = store.ensure_default_account();
    std::map<std::string, std::vector<std::string>> expected;
    for (int i = 0; i < 12; ++i) {
        TradeRecord t = sample_trade(account.id, at(5, 8 + i % 3, i));
        t.symbol = i % 2 ? "EURUSD" : "GBPUSD";
        // A third of the trades get their own tag and a shared one, a third get two tags in
        // reverse order, and the rest get none, so tags handed to the wrong trade in a list would
        // show.
        if (i % 3 == 0) t.tags = {"t" + std::to_string(i), "común"};
        if (i % 3 == 1) t.tags = {"b" + std::to_string(i), "a" + std::to_string(i)};
        const TradeRecord stored = upsert(store, t);
        // Takes the tags as stored, which are sorted, rather than as given: trade 1 is sent "b1",
        // "a1" and expected as "a1", "b1".
        expected[stored.id] = stored.tags;
    }
    auto check = [&](const journal::TradeFilters& f, std::size_t count) {
        const auto listed = store.list_trades(f);
        EXPECT_EQ(listed.size(), count);
        for (const auto& t : listed) EXPECT_EQ(t.tags, expected.at(t.id)) << t.id;
    };
    check({}, 12);
    journal::TradeFilters by_symbol;
    by_symbol.symbol = "EURUSD";
    check(by_symbol, 6);
    journal::TradeFilters by_tag;
    by_tag.tag = "común";
    // Filtering by one tag must not cut down the others: trade 0 is found through "común" and
    // still lists "t0" as well.
    check(by_tag, 4);
    for (long long offset : {0, 5, 10, 15}) {
        journal::TradeFilters page;
        page.symbol = "GBPUSD";
        page.limit = 5;
        page.offset = offset;
        // Six trades have this symbol. The offsets leave 6, 1, -4 and -9 trades, held between 0
        // and 5, so the pages have 5, 1, 0 and 0; an offset past the end gives an empty page, not
        // an error.
        check(page, static_cast<std::size_t>(std::clamp(6 - offset, 0LL, 5LL)));
    }
}

// Stored score breakdowns read back exactly as the JSON parser reads the text, number kinds
// included, whatever form another program left in the file.
TEST_F(StoreTest, ScoreBreakdownsReadBackAsTheirStoredText) {
    const auto account = store.ensure_default_account();
    const std::string id = upsert(store, sample_trade(account.id, at(5, 10))).id;
    // Forms that a reader other than the full parser could get wrong: exponents, negative zero,
    // spaces and line breaks between tokens, a repeated key, escaped characters and a list at the
    // top. The long numbers sit at the edges of 64-bit integers: "big" is the largest unsigned
    // one, while "bigger" and "low" are just outside the range.
    const std::vector<std::string> texts = {
        R"({"disciplina": 65.0, "riesgo": 90.0, "entrada": 60.5})",
        R"({"a":65,"b":-3,"c":-0,"d":1e-05,"e":2.5E+3,"f":0.1})",
        R"({"big": 18446744073709551615, "bigger": 18446744073709551616, "low": -9223372036854775809})",
        R"({})",
        R"( {"a": 1})",
        "{\"a\":\n1}",
        R"({"a": 1, "a": 2})",
        R"({"ejecución": 70.0})",
        R"({"a\"b": 1, "c\u00e9": 2})",
        R"({"nested": {"x": 1}, "list": [1, 2], "flag": true, "none": null, "s": "texto"})",
        R"([1, 2])",
    };
    // Stricter than comparing with ==, which takes 65 and 65.0 as equal. Types must match first,
    // then members pair by pair with their keys in the same order, and single values by their
    // printed text. A lambda cannot name itself, so it receives itself as the last argument for
    // the recursion.
    auto same = [](const ojson& a, const ojson& b, auto& self) -> bool {
        if (a.type() != b.type()) return false;
        if (a.is_object()) {
            if (a.size() != b.size()) return false;
            for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
                if (ia.key() != ib.key() || !self(ia.value(), ib.value(), self)) return false;
            }
            return true;
        }
        if (a.is_array()) {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!self(a[i], b[i], self)) return false;
            }
            return true;
        }
        return a.dump() == b.dump();
    };
    for (const auto& text : texts) {
        // A single quote is doubled, as SQL asks inside a quoted text. Backslashes have no special
        // meaning to SQLite and go through unchanged, so the JSON escapes reach the file as
        // written.
        std::string quoted;
        for (char c : text) {
            quoted += c;
            if (c == '\'') quoted += '\'';
        }
        raw_sql(db(), "UPDATE trades SET execution_score_breakdown = '" + quoted + "' WHERE id = '" + id + "'");
        const ojson parsed = ojson::parse(text);
        // Listing and fetching by id are both checked, so neither way of reading may treat the
        // text differently.
        const auto listed = store.list_trades({});
        ASSERT_EQ(listed.size(), 1u);
        ASSERT_TRUE(listed[0].execution_score_breakdown.has_value()) << text;
        EXPECT_TRUE(same(*listed[0].execution_score_breakdown, parsed, same))
            << text << " read as " << listed[0].execution_score_breakdown->dump();
        EXPECT_TRUE(same(*store.get_trade(id)->execution_score_breakdown, parsed, same)) << text;
    }
    // Text the parser refuses stays refused.
    for (const char* refused : {R"({"a": 01})", R"({"x": 1e400})"}) {
        raw_sql(db(),
                std::string("UPDATE trades SET execution_score_breakdown = '") + refused + "' WHERE id = '" + id + "'");
        // A number with a leading zero is not JSON, and 1e400 is beyond what a double can hold.
        // Such a text makes the whole listing fail instead of showing the trade without its
        // breakdown.
        EXPECT_ANY_THROW(store.list_trades({})) << refused;
    }
}

namespace {

// The store shares one connection between threads, which SQLite does not lock for it: every use
// goes through the store's own lock. Writers, readers and a transaction of several writes at once
// must leave every trade, tag and plan in place and the file whole.
TEST(StoreThreads, ConcurrentWritesReadsAndTransactionsShareTheConnectionSafely) {
    TempDir tmp;
    JournalStore store{tmp.path()};
    const auto account = store.ensure_default_account();
    constexpr int kThreads = 4, kTrades = 40;
    std::vector<std::thread> threads;
    std::atomic<int> read_failures{0};
    for (int w = 0; w < kThreads; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kTrades; ++i) {
                TradeRecord t = sample_trade(account.id, at(1 + i % 20, w));
                t.tags = {"hilo" + std::to_string(w)};
                // Every eighth step stores two trades in one transaction and moves the counter
                // once more to account for the second. Steps 0, 8, 16, 24 and 32 write pairs and
                // the other 30 write one each, so a writer still ends at 40.
                if (i % 8 == 0) {
                    TradeRecord second = t;
                    // Without a new id the second upsert would update the first trade and the
                    // total would fall short.
                    second.id = journal::new_id();
                    // The two upserts are called on the thread that runs the transaction, so the
                    // store has to let that thread back in while it keeps the others out.
                    store.run_in_transaction([&] {
                        store.upsert_trade(t);
                        store.upsert_trade(second);
                    });
                    ++i;
                } else {
                    store.upsert_trade(t);
                }
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kTrades; ++i) {
                const long long before = store.count_trades();
                const auto listed = store.list_trades();
                // Trades are only added during the test, so a list read after the count may be
                // longer but not shorter. Several readers share this counter, which is why it is
                // atomic.
                if (static_cast<long long>(listed.size()) < before) ++read_failures;
                store.list_distinct_tags();
            }
        });
    }
    // The threads hold references to the store and the other locals, so they must finish before
    // the checks read these and before they go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(read_failures.load(), 0);
    EXPECT_EQ(store.count_trades(), kThreads * kTrades);
    std::vector<std::string> tags;
    for (int w = 0; w < kThreads; ++w) tags.push_back("hilo" + std::to_string(w));
    // The tags are built in rising order, which is also the order the store lists them in; each
    // writer's tag appears once, however many trades carry it.
    EXPECT_EQ(store.list_distinct_tags(), tags);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((tmp.path() / "journal.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // SQLite walks the whole file and answers with a single row, "ok", when it finds nothing
    // wrong. The text belongs to the statement, so it is compared before the statement is
    // finalized.
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

}  // namespace
