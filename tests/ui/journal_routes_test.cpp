// The journal's account, trade, plan and screenshot routes, served for real on loopback over a
// journal database file on disk.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "http_client.hpp"
#include "learned_root.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::detail_of;
using corvane::testing::http_request;
using corvane::testing::HttpResult;
using corvane::testing::ServedApp;
using corvane::testing::TempDir;

namespace {

// Throws when a body is not JSON, which fails the running test, so callers check the status first
// where a refusal is possible.
ojson parse(const HttpResult& r) { return ojson::parse(r.body); }

// Opens its own connection to the database file, next to the one the running app uses, so a test
// can put a row into a state the routes would not write. ASSERT_EQ needs a void function and, on
// failure, returns from this helper only; the calling test goes on.
void raw_sql(const fs::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_file.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// GoogleTest builds a new fixture object for each test, so each one gets its own temporary folder,
// database and server, and counts such as "two trades" start from zero.
class JournalRoutes : public ::testing::Test {
protected:
    void SetUp() override { app.start(corvane::testing::roots_under(tmp.path())); }
    // Runs even when an ASSERT has cut the test body short, so the server is stopped before its
    // folder goes away.
    void TearDown() override { app.stop(); }

    fs::path journal() const { return tmp.path() / "journal"; }
    HttpResult patch(const std::string& path, const ojson& body) const {
        return http_request("PATCH", app.base() + path, body.dump(), {"Content-Type: application/json"});
    }
    // A multipart form with the given text fields and, when `file` is set, one file part.
    HttpResult upload(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::optional<std::string>& file) const {
        // A form parser splits the body wherever this text appears after two dashes, so no field
        // value or file content passed in may contain it.
        const std::string boundary = "----corvane-test-boundary";
        std::string body;
        for (const auto& [name, value] : fields) {
            body +=
                "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        }
        // Each file part carries the same name with parent steps in it, so an upload that succeeds
        // also shows that the client's name does not decide where the image is written. The bytes
        // are appended with their length, so zeros in them survive.
        if (file) {
            body += "--" + boundary +
                    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../evil.png\"\r\n"
                    "Content-Type: image/png\r\n\r\n" +
                    *file + "\r\n";
        }
        // The two trailing dashes mark the end of the form; without them a parser would go on
        // waiting for another part.
        body += "--" + boundary + "--\r\n";
        return http_request("POST", app.base() + path, body,
                            {"Content-Type: multipart/form-data; boundary=" + boundary});
    }
    // Uses EXPECT and not ASSERT because ASSERT cannot be used in a function that returns a value.
    // After a refusal it therefore still returns the parsed error body, and later checks on its
    // fields fail too.
    ojson create_trade(ojson body) const {
        const auto r = app.post("/api/journal/trades", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r);
    }
    // Returns a fresh body on each call, so a test may change or add keys freely. The entry time
    // has no zone on purpose: the routes read it as UTC. There is no stop loss, so a trade made
    // from it as it stands has no R multiple.
    static ojson minimal_trade() {
        return ojson{{"symbol", "EURUSD"},
                     {"direction", "long"},
                     {"entry_time", "2024-03-05T10:00:00"},
                     {"entry_price", 1.1},
                     {"volume", 1.0}};
    }

    // Must stay declared before the app: members are destroyed in reverse order, so the folder
    // outlives the server that has files open in it.
    TempDir tmp;
    ServedApp app;
};

}  // namespace

TEST_F(JournalRoutes, AccountsStartWithTheDefaultAndRefuseUnknownKinds) {
    const auto first = app.get("/api/journal/accounts");
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(parse(first).size(), 1u);
    EXPECT_EQ(parse(first)[0]["name"], "Default");
    EXPECT_EQ(parse(first)[0]["is_default"], true);
    // A second read still shows one account, so listing does not add another default each time.
    EXPECT_EQ(parse(app.get("/api/journal/accounts")).size(), 1u);

    const auto made = app.post("/api/journal/accounts", ojson{{"name", "Prop"}, {"kind", "backtest"}});
    ASSERT_EQ(made.status, 200);
    const ojson account = parse(made);
    // The keys are collected in the order the body gives them and compared as a vector, so a
    // reordered field fails here as well as a missing or extra one.
    std::vector<std::string> keys;
    for (auto it = account.begin(); it != account.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currency", "broker", "is_default", "created_at", "kind"}));
    EXPECT_EQ(account["is_default"], false);
    EXPECT_EQ(app.post("/api/journal/accounts", ojson{{"name", "X"}, {"kind", "demo"}}).status, 422);
    EXPECT_EQ(app.post("/api/journal/accounts", ojson{{"name", ""}}).status, 422);
}

TEST_F(JournalRoutes, ManualTradesTakeTheirAccountSourceTimesAndScore) {
    // No account named: the default one, created on the spot.
    ojson body = minimal_trade();
    body["stop_loss"] = 1.098;
    body["pnl"] = 300.0;
    // Tags come back trimmed, without blanks or duplicates, and sorted: the four entries here end
    // up as "a" and "b".
    body["tags"] = {" b", "a", "a", ""};
    const ojson t = create_trade(body);
    EXPECT_EQ(t["source"], "manual");
    EXPECT_EQ(t["entry_time"], "2024-03-05T10:00:00+00:00");
    // The stop is 0.002 away from the entry; over the 100,000 units of a standard lot that is a
    // risk of 200, and 300 / 200 gives 1.5. The comparison has a tolerance because 1.1 - 1.098 is
    // not exact in binary.
    EXPECT_NEAR(t["r_multiple"].get<double>(), 1.5, 1e-9);
    EXPECT_EQ(t["execution_score"], 71.0);
    EXPECT_EQ(t["tags"], (ojson{"a", "b"}));
    EXPECT_EQ(t["account_id"], parse(app.get("/api/journal/accounts"))[0]["id"]);

    // The account's kind decides the trade's source: the same manual route gives "manual" on the
    // default account and "manual_backtest" on this one.
    const ojson practice = parse(app.post("/api/journal/accounts", ojson{{"name", "Práctica"}, {"kind", "backtest"}}));
    ojson offset = minimal_trade();
    // 12:00 at +02:00 is 10:00 UTC, so this trade must be stored with the same instant as the one
    // above that gave no zone.
    offset["entry_time"] = "2024-03-05T12:00:00+02:00";
    offset["account_id"] = practice["id"];
    const ojson b = create_trade(offset);
    EXPECT_EQ(b["source"], "manual_backtest");
    EXPECT_EQ(b["entry_time"], "2024-03-05T10:00:00+00:00");
    EXPECT_EQ(b["execution_score"], 51.0);  // no stop loss
    EXPECT_TRUE(b["r_multiple"].is_null());

    // An unknown account or playbook is refused and nothing is stored.
    ojson orphan = minimal_trade();
    // Has the shape of a real id, so the refusal comes from the lookup and not from the format. An
    // unknown account answers with a sentence, an unknown playbook with the bare id.
    orphan["account_id"] = "0123456789abcdef0123456789abcdef";
    const auto refused = app.post("/api/journal/trades", orphan);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(detail_of(refused), "cuenta desconocida: 0123456789abcdef0123456789abcdef");
    ojson no_playbook = minimal_trade();
    no_playbook["playbook_id"] = "feedfeedfeedfeedfeedfeedfeedfeed";
    const auto missing = app.post("/api/journal/trades", no_playbook);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(detail_of(missing), "feedfeedfeedfeedfeedfeedfeedfeed");
    // The two trades accepted above and neither of the refused ones.
    EXPECT_EQ(parse(app.get("/api/journal/trades")).size(), 2u);
}

TEST_F(JournalRoutes, BadTradeBodiesAreRefusedBeforeTheManager) {
    struct Case {
        const char* key;
        ojson value;
    };
    // Each case spoils one key of a valid body, so a 422 can only come from that key. They fix the
    // edges: volume must be above zero, a rating of 0 or 6 is out while 5 is taken elsewhere, a
    // number sent as text is not converted, one wrong entry spoils a whole list, and a commission
    // may be left out but not sent as null.
    const std::vector<Case> cases = {
        {"volume", 0},           {"volume", -1.0},        {"execution_rating", 6},
        {"execution_rating", 0}, {"direction", "up"},     {"followed_plan", "maybe"},
        {"entry_time", "ayer"},  {"entry_price", "1.1"},  {"tags", ojson{"a", 1}},
        {"symbol", ""},          {"commission", nullptr},
    };
    for (const auto& c : cases) {
        ojson body = minimal_trade();
        body[c.key] = c.value;
        EXPECT_EQ(app.post("/api/journal/trades", body).status, 422) << c.key << " = " << c.value.dump();
    }
    // Written by hand because NaN is not valid JSON and the library would write it as null, which
    // would test a different refusal.
    const auto nan = http_request("POST", app.base() + "/api/journal/trades",
                                  R"({"symbol":"EURUSD","direction":"long","entry_time":"2024-03-05T10:00:00",)"
                                  R"("entry_price":NaN,"volume":1})",
                                  {"Content-Type: application/json"});
    EXPECT_EQ(nan.status, 422);
    EXPECT_EQ(parse(app.get("/api/journal/trades")).size(), 0u);
}

// Texts past what a person types and lists past what a screen shows are refused at their field,
// and nothing of the body is stored; at the bound itself a body is taken.
TEST_F(JournalRoutes, OversizedTextsAndListsAreRefusedAtTheirFieldBeforeAnythingIsStored) {
    // These three sizes are each one past their bound: 200 characters for a name, 20,000 for a
    // long text and 200 entries for a list.
    const std::string name(201, 'n');
    const std::string note(20001, 'x');
    ojson many = ojson::array();
    // The entries differ from each other, so a route that drops duplicates, as the trade tags do,
    // cannot bring the list back under the bound.
    for (int i = 0; i < 201; ++i) many.push_back("regla " + std::to_string(i));
    // Takes the body by value, so the base bodies below can be reused from case to case without
    // carrying over an earlier oversized key.
    const auto with = [](ojson body, const char* key, ojson value) {
        body[key] = std::move(value);
        return body;
    };
    // These bases are otherwise valid, so the oversized key is the one problem the answer can
    // report.
    const ojson playbook = {{"name", "Ruptura"}};
    const ojson missed = {{"instrument", "EURUSD"}, {"occurred_at", "2024-03-05T10:00:00"}};
    const ojson goal = {{"category", "disciplina"}, {"description", "Respetar el stop"}, {"target", {{"metric", "m"}}}};
    struct Case {
        const char* path;
        ojson body;
        // The path of the field, then the kind of error. List positions count from zero, so
        // "context_rules.1" is the second rule: the short "ok" before it must not be blamed.
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"/api/journal/accounts", {{"name", name}}, "name string_too_long"},
        {"/api/journal/trades", with(minimal_trade(), "symbol", name), "symbol string_too_long"},
        {"/api/journal/trades", with(minimal_trade(), "notes", note), "notes string_too_long"},
        {"/api/journal/trades", with(minimal_trade(), "tags", many), "tags too_long"},
        {"/api/journal/playbooks", with(playbook, "name", name), "name string_too_long"},
        {"/api/journal/playbooks", with(playbook, "description", note), "description string_too_long"},
        {"/api/journal/playbooks", with(playbook, "entry_rules", many), "entry_rules too_long"},
        {"/api/journal/playbooks", with(playbook, "context_rules", ojson{"ok", note}),
         "context_rules.1 string_too_long"},
        {"/api/journal/playbooks", with(playbook, "checklist", ojson{{{"text", note}}}),
         "checklist.0.text string_too_long"},
        {"/api/journal/missed-trades", with(missed, "instrument", name), "instrument string_too_long"},
        {"/api/journal/missed-trades", with(missed, "reason", note), "reason string_too_long"},
        {"/api/journal/goals", with(goal, "description", note), "description string_too_long"},
        {"/api/journal/hypotheses", {{"description", note}}, "description string_too_long"},
        {"/api/journal/hypotheses", {{"description", "H"}, {"insight_trade_ids", many}}, "insight_trade_ids too_long"},
        {"/api/journal/hypotheses",
         {{"description", "H"}, {"insight_trade_ids", ojson::array({"t", name})}},
         "insight_trade_ids.1 string_too_long"},
    };
    for (const Case& c : cases) {
        const HttpResult r = app.post(c.path, c.body);
        ASSERT_EQ(r.status, 422) << c.path << " " << c.problem;
        const auto problems = corvane::testing::problem_list(r);
        // Must be an ASSERT, since the next line reads the first problem. The printed body is cut
        // to 300 characters because it could repeat a text of 20,001.
        ASSERT_EQ(problems.size(), 1u) << r.body.substr(0, 300);
        // The colon closes the match, so a longer error name that merely begins with the expected
        // one does not pass.
        EXPECT_TRUE(problems[0].starts_with(c.problem + ":")) << problems[0].substr(0, 200);
    }
    EXPECT_EQ(parse(app.get("/api/journal/accounts")).size(), 1u);  // the default one
    for (const char* listing : {"/api/journal/trades", "/api/journal/playbooks", "/api/journal/missed-trades",
                                "/api/journal/goals", "/api/journal/hypotheses"}) {
        EXPECT_EQ(parse(app.get(listing)).size(), 0u) << listing;
    }

    // From here on the sizes are exactly at the bound: 20,000 characters of notes, 200 tags after
    // the last one is erased, and a setup of 200 characters.
    ojson at_bound = with(minimal_trade(), "notes", std::string(20000, 'x'));
    ojson tags = many;
    tags.erase(tags.size() - 1);
    at_bound["tags"] = tags;
    at_bound["setup"] = std::string(200, 's');
    const ojson trade = create_trade(at_bound);
    const std::string path = "/api/journal/trades/" + trade["id"].get<std::string>();
    // PATCH keeps the same bound as creation, and a refused change leaves the stored 20,000
    // characters as they were.
    const HttpResult refused = patch(path, ojson{{"notes", note}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(parse(app.get(path))["notes"], at_bound["notes"]);
    // The ids are the "regla" texts and name no trade, yet the body is taken: only their number
    // and length are checked here.
    const HttpResult hypothesis =
        app.post("/api/journal/hypotheses", {{"description", "H"}, {"insight_trade_ids", tags}});
    EXPECT_LT(hypothesis.status, 300) << hypothesis.body.substr(0, 300);
}

TEST_F(JournalRoutes, ListingFiltersByInstantAndPagesInAStableOrder) {
    for (int i = 0; i < 20; ++i) {
        ojson body = minimal_trade();
        // Pairs of equal entry times, as minute-resolution imports give.
        body["entry_time"] = "2024-03-05T" + std::string(i / 2 < 10 ? "0" : "") + std::to_string(i / 2) + ":00:00";
        create_trade(body);
    }
    // The plus sign is sent as %2B because a bare one in a query is read as a space. 07:00 at
    // +02:00 is 05:00 UTC, and the hours 05 to 09 hold two trades each, so ten results also show
    // that the lower limit is inclusive.
    const auto from = parse(app.get("/api/journal/trades?date_from=2024-03-05T07:00:00%2B02:00"));
    const auto naive = parse(app.get("/api/journal/trades?date_from=2024-03-05T05:00:00"));
    EXPECT_EQ(from.size(), 10u);
    EXPECT_EQ(from, naive);

    const ojson all = parse(app.get("/api/journal/trades"));
    EXPECT_EQ(parse(app.get("/api/journal/trades?offset=10")).size(), 20u);  // offset alone is ignored
    // The page covers positions 10 to 14 and so ends between two trades of equal time. It matches
    // the full listing only if ties are always ordered the same way; otherwise a trade could show
    // up on two pages or on none.
    const ojson page = parse(app.get("/api/journal/trades?limit=5&offset=10"));
    ASSERT_EQ(page.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(page[i]["id"], all[10 + i]["id"]);

    for (const char* query : {"result=big", "limit=-1", "limit=x", "execution_score_min=abc", "date_to=mañana",
                              "execution_score_max=nan"}) {
        EXPECT_EQ(app.get(std::string("/api/journal/trades?") + query).status, 422) << query;
    }
    // Decodes to a quote followed by OR 1=1 and a comment mark. Taken as plain text it equals no
    // account id, so none of the 20 trades may come back.
    EXPECT_EQ(parse(app.get("/api/journal/trades?account_id=%27%20OR%201%3D1%20--")).size(), 0u);
}

TEST_F(JournalRoutes, PatchChangesOnlyWhatWasSent) {
    ojson body = minimal_trade();
    body["notes"] = "primera";
    body["setup"] = "ruptura";
    body["tags"] = {"x"};
    const ojson t = create_trade(body);
    const std::string path = "/api/journal/trades/" + t["id"].get<std::string>();

    // An explicit null clears a field, while a key that is left out keeps its value. Volume counts
    // as unknown here, so the trade stays at 1.0.
    const auto cleared = patch(path, ojson{{"notes", nullptr}, {"volume", 9.0}});  // unknown keys are ignored
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    const ojson after = parse(cleared);
    EXPECT_TRUE(after["notes"].is_null());
    EXPECT_EQ(after["setup"], "ruptura");
    // Braces around a single string build a list with one entry, not a plain string; the tag
    // comparisons below rely on this too.
    EXPECT_EQ(after["tags"], ojson{"x"});
    EXPECT_EQ(after["volume"], 1.0);

    const ojson rated = parse(patch(path, ojson{{"execution_rating", 5}, {"followed_plan", "yes"}, {"tags", {"y"}}}));
    // The five numbers average 68, so 63.5 is not their plain mean: the parts carry different
    // weights.
    EXPECT_EQ(rated["execution_score"], 63.5);  // 65, 10, 100, 65, 100
    EXPECT_EQ(rated["tags"], ojson{"y"});
    EXPECT_EQ(patch(path, ojson{{"execution_rating", 6}}).status, 422);
    EXPECT_EQ(patch(path, ojson{{"followed_plan", "maybe"}}).status, 422);
    EXPECT_EQ(patch(path, ojson{{"tags", "y"}}).status, 422);
    const auto pb = patch(path, ojson{{"playbook_id", "feedfeedfeedfeedfeedfeedfeedfeed"}});
    EXPECT_EQ(pb.status, 404);
    EXPECT_EQ(detail_of(pb), "feedfeedfeedfeedfeedfeedfeedfeed");
    const auto unknown = patch("/api/journal/trades/abc", ojson{{"notes", "x"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail_of(unknown), "abc");

    // Only "y" is left: the patch replaced the tag list and did not add to it, and a tag that no
    // trade carries any more drops out of this listing.
    EXPECT_EQ(parse(app.get("/api/journal/tags")), ojson{"y"});
    EXPECT_EQ(parse(app.get("/api/journal/setups")), ojson{"ruptura"});
}

TEST_F(JournalRoutes, PlansReplaceWholeAndFeedTheScore) {
    const ojson t = create_trade(minimal_trade());
    const std::string path = "/api/journal/trades/" + t["id"].get<std::string>() + "/plan";
    // A trade without a plan is not an error: the answer is 200 with null, and the same holds for
    // a trade that does not exist.
    const auto none = app.get(path);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "null");
    EXPECT_EQ(app.get("/api/journal/trades/feed/plan").body, "null");

    const ojson first = parse(app.post(path, ojson{{"planned_sl", 1.09},
                                                   {"rules", {"esperar cierre"}},
                                                   {"checklist", {{{"checked", true}}, {{"checked", false}}}}}));
    // Sends only a checklist, so everything else from the first plan must go: the stop becomes
    // null and the rules an empty list. The id and creation time stay, since it is still the
    // trade's one plan.
    const ojson second = parse(app.post(path, ojson{{"checklist", {{{"checked", true}}}}}));
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(second["created_at"], first["created_at"]);
    EXPECT_TRUE(second["planned_sl"].is_null());
    EXPECT_EQ(second["rules"], ojson::array());
    const ojson scored = parse(app.get("/api/journal/trades/" + t["id"].get<std::string>()));
    // The new checklist has one entry and it is checked, hence 100. The first plan had one of two
    // checked, so a score left over from it would show here.
    EXPECT_EQ(scored["execution_score_breakdown"]["disciplina"], 100.0);
    EXPECT_EQ(app.post(path, ojson{{"checklist", {1}}}).status, 422);
    // Writing a plan for an unknown trade is refused, although reading one answers null.
    const auto unknown = app.post("/api/journal/trades/nope/plan", ojson::object());
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail_of(unknown), "nope");
}

TEST_F(JournalRoutes, ScreenshotsAreStoredServedAndRemovedWithTheirTrade) {
    const ojson t = create_trade(minimal_trade());
    const std::string trade_id = t["id"];
    const std::string base = "/api/journal/trades/" + trade_id + "/screenshots";
    // The eight bytes of the PNG signature, then 100 zeros. The lengths are given explicitly so
    // that the zeros count as content; the download below must return all 108 bytes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');

    EXPECT_EQ(upload(base, {}, png).status, 422);                             // no type
    EXPECT_EQ(upload(base, {{"type", "during"}}, png).status, 422);           // unknown type
    EXPECT_EQ(upload(base, {{"type", "before"}}, std::nullopt).status, 422);  // no file
    const auto unknown = upload("/api/journal/trades/feed/screenshots", {{"type", "before"}}, png);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail_of(unknown), "feed");
    // One byte past 20 MiB (20,971,520 bytes), refused for its size with 413 and not as a faulty
    // field.
    EXPECT_EQ(upload(base, {{"type", "after"}}, std::string(20 * 1024 * 1024 + 1, 'x')).status, 413);

    const auto stored = upload(base, {{"type", "before"}}, png);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.headers.at("x-content-type-options"), "nosniff");
    const ojson shot = parse(stored);
    const std::string shot_id = shot["id"];
    // A second image of the same type is added next to the first and does not replace it. It also
    // keeps the trade's folder from being empty once the first image is gone.
    upload(base, {{"type", "before"}}, png);
    EXPECT_EQ(parse(app.get(base)).size(), 2u);
    // The stored path is relative to the screenshots folder.
    EXPECT_TRUE(fs::exists(journal() / "screenshots" / shot["file_path"].get<std::string>()));
    // Seen from the screenshots folder, the name sent with the upload points to this place.
    EXPECT_FALSE(fs::exists(tmp.path() / "evil.png"));

    const auto file = app.get(base + "/" + shot_id + "/file");
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.body, png);
    EXPECT_EQ(file.headers.at("content-type"), "image/png");
    EXPECT_EQ(file.headers.at("x-content-type-options"), "nosniff");

    const auto annotated = patch(base + "/" + shot_id, ojson{{"annotations", {{{"kind", "line"}}}}});
    EXPECT_EQ(parse(annotated)["annotations"], (ojson{{{"kind", "line"}}}));
    EXPECT_EQ(patch(base + "/nope", ojson::object()).status, 404);

    // A record whose stored path was tampered with never reaches the disk outside the folder.
    raw_sql(journal() / "journal.db",
            "UPDATE trade_screenshots SET file_path = '../../../etc/passwd' WHERE id = '" + shot_id + "'");
    const auto tampered = app.get(base + "/" + shot_id + "/file");
    EXPECT_EQ(tampered.status, 404);
    EXPECT_EQ(detail_of(tampered), "archivo de captura no encontrado en disco");
    // The right path is put back so that the next step tests a missing file and nothing else.
    raw_sql(journal() / "journal.db", "UPDATE trade_screenshots SET file_path = '" +
                                          shot["file_path"].get<std::string>() + "' WHERE id = '" + shot_id + "'");

    fs::remove(journal() / "screenshots" / shot["file_path"].get<std::string>());
    const auto gone = app.get(base + "/" + shot_id + "/file");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(detail_of(gone), "archivo de captura no encontrado en disco");
    // The record can be deleted although its image is already gone from the disk; a second delete
    // then finds no record.
    EXPECT_EQ(parse(app.del(base + "/" + shot_id))["deleted"], shot_id);
    const auto again = app.del(base + "/" + shot_id);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(detail_of(again), "captura desconocida: " + shot_id);

    // Deleting the trade removes its folder of images.
    ASSERT_TRUE(fs::exists(journal() / "screenshots" / trade_id));
    EXPECT_EQ(parse(app.del("/api/journal/trades/" + trade_id))["deleted"], trade_id);
    EXPECT_FALSE(fs::exists(journal() / "screenshots" / trade_id));
    const auto twice = app.del("/api/journal/trades/" + trade_id);
    EXPECT_EQ(twice.status, 404);
    EXPECT_EQ(detail_of(twice), "trade desconocido: " + trade_id);
}

TEST_F(JournalRoutes, TheJournalSurvivesARestart) {
    const ojson t = create_trade(minimal_trade());
    app.stop();
    // Starts over the same folder, so the trade can only come from what was written to disk. The
    // whole object is compared, which covers the computed fields and the order of its values, and
    // the default account must not be created twice.
    app.start(corvane::testing::roots_under(tmp.path()));
    const auto back = app.get("/api/journal/trades/" + t["id"].get<std::string>());
    ASSERT_EQ(back.status, 200);
    EXPECT_EQ(parse(back), t);
    EXPECT_EQ(parse(app.get("/api/journal/accounts")).size(), 1u);
}

// What each route answers for one record that does not exist, as the API reference lists it: the
// bare id as the whole detail, a plan read as null, and the "... desconocido: id" texts only for
// DELETE and an import batch.
TEST_F(JournalRoutes, EachRouteOnAnUnknownRecordAnswersAsTheReferenceSays) {
    struct Case {
        const char* method;
        std::string path;
        ojson body;  // null: none
        int status;
        ojson answer;  // the detail of a refusal, else the whole body
    };
    // A null body means that the request is sent without one. An empty object is different: it
    // goes out as {} with a JSON content type.
    const ojson none;
    // Two reads do not refuse: the plan answers null and the screenshots an empty list. The bodies
    // sent are valid for their routes, so a 404 cannot be hidden by a 422.
    const std::vector<Case> cases = {
        {"GET", "/api/journal/trades/nope", none, 404, "nope"},
        {"PATCH", "/api/journal/trades/nope", {{"notes", "x"}}, 404, "nope"},
        {"DELETE", "/api/journal/trades/nope", none, 404, "trade desconocido: nope"},
        {"POST", "/api/journal/trades/nope/plan", ojson::object(), 404, "nope"},
        {"GET", "/api/journal/trades/nope/plan", none, 200, nullptr},
        {"GET", "/api/journal/trades/nope/screenshots", none, 200, ojson::array()},
        {"GET", "/api/journal/trades/nope/screenshots/nope/file", none, 404, "nope"},
        {"PATCH", "/api/journal/trades/nope/screenshots/nope", {{"annotations", ojson::array()}}, 404, "nope"},
        {"DELETE", "/api/journal/trades/nope/screenshots/nope", none, 404, "captura desconocida: nope"},
        {"GET", "/api/journal/trades/nope/chart", none, 404, "nope"},
        {"POST", "/api/journal/trades/nope/open-in-replay", ojson::object(), 404, "nope"},
        {"GET", "/api/journal/missed-trades/nope", none, 404, "nope"},
        {"PATCH", "/api/journal/missed-trades/nope", {{"reason", "x"}}, 404, "nope"},
        {"DELETE", "/api/journal/missed-trades/nope", none, 404, "missed trade desconocido: nope"},
        {"GET", "/api/journal/goals/nope", none, 404, "nope"},
        {"PATCH", "/api/journal/goals/nope", {{"description", "x"}}, 404, "nope"},
        {"DELETE", "/api/journal/goals/nope", none, 404, "objetivo desconocido: nope"},
        {"GET", "/api/journal/playbooks/nope", none, 404, "nope"},
        {"PATCH", "/api/journal/playbooks/nope", {{"description", "x"}}, 404, "nope"},
        {"DELETE", "/api/journal/playbooks/nope", none, 404, "playbook desconocido: nope"},
        {"GET", "/api/journal/playbooks/nope/stats", none, 404, "nope"},
        {"GET", "/api/journal/hypotheses/nope", none, 404, "nope"},
        {"PATCH", "/api/journal/hypotheses/nope", {{"description", "x"}}, 404, "nope"},
        {"DELETE", "/api/journal/hypotheses/nope", none, 404, "hipótesis desconocida: nope"},
        {"GET", "/api/journal/hypotheses/nope/comparison", none, 404, "nope"},
        {"POST", "/api/journal/hypotheses/nope/investigate", {{"strategy_name", "EmaCross"}}, 404, "nope"},
        {"GET", "/api/journal/practice/sessions/nope", none, 404, "nope"},
        {"PATCH", "/api/journal/practice/sessions/nope", {{"correct_count", 1}}, 404, "nope"},
        {"POST", "/api/journal/practice/sessions/nope/scenarios/nope/open-in-replay", ojson::object(), 404, "nope"},
        {"PATCH", "/api/journal/habits/rules/nope", {{"active", false}}, 404, "nope"},
        {"DELETE", "/api/journal/habits/rules/nope", none, 404, "regla desconocida: nope"},
        {"GET", "/api/journal/import/batches/nope", none, 404, "batch desconocido: nope"},
    };
    for (const Case& c : cases) {
        // Names the route in each failure message, as the checks below do not stop the loop and
        // several rows may fail in one run.
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const HttpResult r = c.body.is_null() ? http_request(c.method, app.base() + c.path)
                                              : http_request(c.method, app.base() + c.path, c.body.dump(),
                                                             {"Content-Type: application/json"});
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(parse(r), c.answer) << r.body;
        } else {
            // The detail is wrapped with parentheses because braces would turn it into a list of
            // one entry, which never equals the expected string.
            EXPECT_EQ(ojson(detail_of(r)), c.answer) << r.body;
        }
    }
    // An upload for an unknown trade: the bare id too.
    const HttpResult shot = upload("/api/journal/trades/nope/screenshots", {{"type", "before"}}, std::string("png"));
    EXPECT_EQ(shot.status, 404) << shot.body;
    EXPECT_EQ(detail_of(shot), "nope");
}
