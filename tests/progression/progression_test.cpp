// Milestones, experience, levels and ranks over a real progression.json: thresholds as tables, the
// profile payload, each award method's evidence rule and once-only grant, and the resync from
// saved sessions.

#include "corvane_backtester/progression/progression.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "progression_fixture.hpp"

namespace corvane::testing {
namespace {

using progression::AwardOutcome;
using progression::ProgressionService;
using progression::ProgressionStore;
using progression::SavedSessionEvidence;

// Declaration order matters: the store's initialiser uses tmp and clock, and the service takes the
// store. Destruction runs in reverse, so the service and store go before the folder they were
// given.
struct ServiceFixture {
    TempDir tmp;
    TestClock clock;
    std::shared_ptr<ProgressionStore> store = std::make_shared<ProgressionStore>(tmp.path(), clock.clock());
    ProgressionService service{store};
    fs::path file() const { return tmp.path() / "progression.json"; }
};

// Drives both threshold tables from one list of XP values, with rows on a boundary, just below it
// and past the last step.
TEST(ProgressionThresholds, LevelsAndRanksFollowTheirTables) {
    struct Row {
        long long xp;
        int level;
        std::optional<int> next_level;
        double level_pct;
        const char* rank;
        std::optional<std::string> next_rank;
        double rank_pct;
    };
    // Progress is the share of the current step, rounded to one decimal. At 325 XP the level runs
    // from 300 to 450, so 25/150 gives 16.7, while the rank runs from 250 to 600, so 75/350 gives
    // 21.4. Negative XP is held at level 1 with 0.0 instead of a negative share. From 2500 on
    // there is no next step and progress stays at 100.0.
    const std::vector<Row> rows = {
        {-40, 1, 2, 0.0, "apprentice", "operator", 0.0},
        {0, 1, 2, 0.0, "apprentice", "operator", 0.0},
        {20, 1, 2, 26.7, "apprentice", "operator", 8.0},
        {74, 1, 2, 98.7, "apprentice", "operator", 29.6},
        {75, 2, 3, 0.0, "apprentice", "operator", 30.0},
        {175, 3, 4, 0.0, "apprentice", "operator", 70.0},
        {250, 3, 4, 60.0, "operator", "analyst", 0.0},
        {325, 4, 5, 16.7, "operator", "analyst", 21.4},
        // 1 and 5 of a 400 span are 0.25 and 1.25 exactly: halves go to the even digit.
        {1201, 8, 9, 0.2, "strategist", "tavine_master", 0.1},
        {1205, 8, 9, 1.2, "strategist", "tavine_master", 0.4},
        {1200, 8, 9, 0.0, "strategist", "tavine_master", 0.0},
        {2499, 10, 11, 99.8, "strategist", "tavine_master", 99.9},
        {2500, 11, std::nullopt, 100.0, "tavine_master", std::nullopt, 100.0},
        {1'000'000, 11, std::nullopt, 100.0, "tavine_master", std::nullopt, 100.0},
    };
    for (const auto& r : rows) {
        // The rows share the same assertions, so the trace adds the XP value to a failure message.
        SCOPED_TRACE(r.xp);
        const auto level = progression::compute_level(r.xp);
        EXPECT_EQ(level.current, r.level);
        EXPECT_EQ(level.next, r.next_level);
        // Exact comparison of doubles works because the result is already rounded to one decimal
        // and so equals the literal in the table.
        EXPECT_EQ(level.progress_pct, r.level_pct);
        const auto rank = progression::compute_rank(r.xp);
        EXPECT_EQ(rank.key, r.rank);
        EXPECT_EQ(rank.next_key, r.next_rank);
        EXPECT_EQ(rank.progress_pct, r.rank_pct);
    }
    // Comparing the dumped text also fixes what a value comparison would not show plainly: key
    // order, the explicit nulls at the top level, and 100.0 written with its decimal.
    EXPECT_EQ(progression::level_json(progression::compute_level(2500)).dump(),
              R"({"current":11,"current_min_xp":2500,"next":null,"next_min_xp":null,"progress_pct":100.0})");
    EXPECT_EQ(progression::rank_json(progression::compute_rank(20)).dump(),
              R"({"key":"apprentice","min_xp":0,"next_key":"operator","next_min_xp":250,"progress_pct":8.0})");
}

// Pins the whole payload of a profile with no awards, so a renamed, moved or added field fails
// here.
TEST(ProgressionPayload, AFreshProfile) {
    ServiceFixture f;
    const ojson payload = f.service.profile_payload();
    // updated_at_utc is the test clock's start, as nothing has been stored yet. Note the two
    // orders: available_milestones is alphabetical within a branch, while the catalog keeps its
    // own order, with replay_ready ahead of the trade milestones. The nine catalog values add up
    // to 250 XP, exactly the floor of the operator rank.
    EXPECT_EQ(payload.dump(),
              R"({"schema_version":1,"profile_id":"local","updated_at_utc":"2026-03-02T10:00:00+00:00","total_xp":0,)"
              R"("level":{"current":1,"current_min_xp":0,"next":2,"next_min_xp":75,"progress_pct":0.0},)"
              R"("rank":{"key":"apprentice","min_xp":0,"next_key":"operator","next_min_xp":250,"progress_pct":0.0},)"
              R"("branches":{)"
              R"("execution":{"xp":0,"completed":0,"total":3,"unlocked_milestones":[],"available_milestones":)"
              R"(["execution.first_trade_closed","execution.first_trade_opened","execution.replay_ready"]},)"
              R"("risk":{"xp":0,"completed":0,"total":2,"unlocked_milestones":[],"available_milestones":)"
              R"(["risk.first_risk_preview","risk.first_trade_with_initial_sl"]},)"
              R"("analysis":{"xp":0,"completed":0,"total":2,"unlocked_milestones":[],"available_milestones":)"
              R"(["analysis.first_drawing_saved","analysis.first_indicator_added"]},)"
              R"("discipline":{"xp":0,"completed":0,"total":2,"unlocked_milestones":[],"available_milestones":)"
              R"(["discipline.first_debrief_reviewed","discipline.first_reflection_saved"]}},)"
              R"("milestones":[],"catalog":[)"
              R"({"milestone_id":"execution.replay_ready","branch":"execution","xp":20,"unlocked":false},)"
              R"({"milestone_id":"execution.first_trade_opened","branch":"execution","xp":30,"unlocked":false},)"
              R"({"milestone_id":"execution.first_trade_closed","branch":"execution","xp":40,"unlocked":false},)"
              R"({"milestone_id":"risk.first_risk_preview","branch":"risk","xp":20,"unlocked":false},)"
              R"({"milestone_id":"risk.first_trade_with_initial_sl","branch":"risk","xp":40,"unlocked":false},)"
              R"({"milestone_id":"analysis.first_indicator_added","branch":"analysis","xp":20,"unlocked":false},)"
              R"({"milestone_id":"analysis.first_drawing_saved","branch":"analysis","xp":20,"unlocked":false},)"
              R"({"milestone_id":"discipline.first_debrief_reviewed","branch":"discipline","xp":20,"unlocked":false},)"
              R"({"milestone_id":"discipline.first_reflection_saved","branch":"discipline","xp":40,"unlocked":false}],)"
              R"("recent_awards":[]})");
    // Reading a profile must not create the file; it first appears with a granted award.
    EXPECT_FALSE(fs::exists(f.file()));
}

// Feeds the service a hand-written file to show that totals, branches and lists are computed from
// the stored records and not from the catalogue's values.
TEST(ProgressionPayload, IsDerivedFromTheStoredAwardsWhateverTheyCarry) {
    ServiceFixture f;
    // Eleven awards, one repeated key, one outside the catalogue, xp as stored; times out of order.
    std::string awards;
    // Days are shuffled against the list order so that sorting by time is really exercised. The
    // two entries of 2026-01-09 test a tie.
    const std::vector<std::pair<std::string, std::string>> stored = {
        {"execution.replay_ready", "2026-01-05"},
        {"execution.first_trade_opened", "2026-01-01"},
        {"risk.first_risk_preview", "2026-01-09"},
        {"legacy.custom", "2026-01-09"},
        {"analysis.first_drawing_saved", "2026-01-03"},
        {"execution.replay_ready", "2026-01-02"},
        {"risk.first_trade_with_initial_sl", "2026-01-07"},
        {"analysis.first_indicator_added", "2026-01-04"},
        {"discipline.first_debrief_reviewed", "2026-01-06"},
        {"discipline.first_reflection_saved", "2026-01-08"},
        {"execution.first_trade_closed", "2026-01-10"},
    };
    for (const auto& [key, day] : stored) {
        if (!awards.empty()) awards += ",";
        // The branch is the text before the dot, so "legacy.custom" is stored under a branch the
        // payload doesn't list.
        const std::string branch = key.substr(0, key.find('.'));
        // Each record carries 100 XP, unlike any catalogue entry, and leaves out session_id,
        // trade_id and evidence_type so that the defaults checked at the end come into play.
        awards += R"({"award_key": ")" + key + R"(", "milestone_id": ")" + key + R"(", "branch": ")" + branch +
                  R"(", "xp": 100, "occurred_at_utc": ")" + day + R"(T00:00:00+00:00"})";
    }
    write_text(f.file(), "{\"awards\": [" + awards + "]}");

    const ojson payload = f.service.profile_payload();
    // All eleven records count, the repeat and the legacy one included: 11 x 100.
    EXPECT_EQ(payload["total_xp"], 1100);
    EXPECT_EQ(payload["level"]["current"], 7);
    // 1100 lies between the analyst floor of 600 and the strategist floor of 1200.
    EXPECT_EQ(payload["rank"]["key"], "analyst");
    EXPECT_EQ(payload["branches"]["execution"]["xp"], 400);  // by the stored branch, the repeat included
    // Four records belong to execution, but replay_ready appears twice, so three distinct
    // milestones are complete.
    EXPECT_EQ(payload["branches"]["execution"]["completed"], 3);
    // An unlisted branch gets no entry of its own, although its XP is part of the total and its
    // key appears among the milestones.
    EXPECT_FALSE(payload["branches"].contains("legacy"));
    EXPECT_EQ(payload["milestones"].size(), 10u);  // sorted, the repeat once
    EXPECT_EQ(payload["milestones"][0], "analysis.first_drawing_saved");
    EXPECT_EQ(payload["milestones"][6], "execution.replay_ready");
    EXPECT_EQ(payload["milestones"][7], "legacy.custom");
    // Collects the keys in payload order. Unlike the milestone list, recent awards are capped at
    // ten and not deduplicated, so replay_ready shows up twice.
    std::vector<std::string> recent;
    for (const auto& a : payload["recent_awards"]) recent.push_back(a["award_key"].get<std::string>());
    // Newest first by text; the two of 2026-01-09 keep their stored order; the oldest is left out.
    EXPECT_EQ(recent, (std::vector<std::string>{"execution.first_trade_closed", "risk.first_risk_preview",
                                                "legacy.custom", "discipline.first_reflection_saved",
                                                "risk.first_trade_with_initial_sl", "discipline.first_debrief_reviewed",
                                                "execution.replay_ready", "analysis.first_indicator_added",
                                                "analysis.first_drawing_saved", "execution.replay_ready"}));
    // Five fields were stored and eight come back: the absent ones are filled in, with null for
    // the session and "unknown" for the evidence type.
    EXPECT_EQ(payload["recent_awards"][0].size(), 8u);
    EXPECT_EQ(payload["recent_awards"][0]["session_id"], nullptr);
    EXPECT_EQ(payload["recent_awards"][0]["evidence_type"], "unknown");
}

// One milestone with two calls to its award method: missing passes insufficient evidence and must
// yield no outcome, present passes just enough to earn the award. Both take the service as an
// argument, so the table can be built before the fixture exists.
struct AwardCase {
    const char* milestone;
    std::function<std::optional<AwardOutcome>(ProgressionService&)> missing;
    std::function<std::optional<AwardOutcome>(ProgressionService&)> present;
    // The trade_id expected in the stored record, null where the award has no such id. For the
    // indicator milestone this field holds the indicator's instance id.
    ojson trade_id;
};

// Takes each award method through three results in turn: no outcome without evidence, a grant with
// it, and an outcome marked as not awarded when repeated.
TEST(ProgressionAwards, EachMilestoneNeedsItsEvidenceAndIsGrantedOnce) {
    using S = ProgressionService;
    // The lambdas below capture this by reference, so it has to outlive the table.
    const std::string sid = "0123456789ab";
    // Each pair sits close to the edge of its rule. A risk of 0.0 proves nothing while 0.01 does,
    // yet a stop of 0.0 counts, because there only an absent value is missing. An empty id is
    // treated like no id, zero drawings are not enough, and a reflection made of blanks is
    // rejected even when one of them is the wide space U+3000.
    const std::vector<AwardCase> cases = {
        {"execution.replay_ready", [&](S& s) { return s.award_replay_ready(sid, std::nullopt); },
         [&](S& s) { return s.award_replay_ready(sid, 1'000'000); }, nullptr},
        {"execution.first_trade_opened", [&](S& s) { return s.award_first_trade_opened(sid, ""); },
         [&](S& s) { return s.award_first_trade_opened(sid, "pos-1"); }, "pos-1"},
        {"execution.first_trade_closed", [&](S& s) { return s.award_first_trade_closed(sid, std::nullopt); },
         [&](S& s) { return s.award_first_trade_closed(sid, "pos-2"); }, "pos-2"},
        {"risk.first_risk_preview", [&](S& s) { return s.award_first_risk_preview(sid, 0.0); },
         [&](S& s) { return s.award_first_risk_preview(sid, 0.01); }, nullptr},
        {"risk.first_trade_with_initial_sl",
         [&](S& s) { return s.award_first_trade_with_initial_sl(sid, "pos-3", std::nullopt); },
         [&](S& s) { return s.award_first_trade_with_initial_sl(sid, "pos-3", 0.0); }, "pos-3"},
        {"analysis.first_indicator_added", [&](S& s) { return s.award_first_indicator_added(sid, std::nullopt); },
         [&](S& s) { return s.award_first_indicator_added(sid, "ind-1"); }, "ind-1"},
        {"analysis.first_drawing_saved", [&](S& s) { return s.award_first_drawing_saved(sid, 0); },
         [&](S& s) { return s.award_first_drawing_saved(sid, 2); }, nullptr},
        {"discipline.first_debrief_reviewed", [&](S& s) { return s.award_first_debrief_reviewed(sid, ""); },
         [&](S& s) { return s.award_first_debrief_reviewed(sid, "pos-4"); }, "pos-4"},
        {"discipline.first_reflection_saved",
         [&](S& s) { return s.award_first_reflection_saved(sid, "pos-5", " \t\u3000\n"); },
         [&](S& s) { return s.award_first_reflection_saved(sid, "pos-5", "Entré tarde."); }, "pos-5"},
    };
    ServiceFixture f;
    long long expected_xp = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.milestone);
        EXPECT_FALSE(c.missing(f.service).has_value());
        // Gives each award its own second. Recent awards are sorted newest first and ties keep
        // their stored order, so without this step the entry at index 0 would remain the first
        // award granted.
        f.clock.advance_seconds(1);
        const auto first = c.present(f.service);
        // Stops the test here if there is no outcome, since the lines below dereference it.
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(first->awarded);
        EXPECT_EQ(first->milestone.milestone_id, c.milestone);
        expected_xp += first->milestone.xp;
        EXPECT_EQ(first->profile_payload["total_xp"], expected_xp);
        const ojson& record = first->profile_payload["recent_awards"][0];
        EXPECT_EQ(record["award_key"], c.milestone);
        EXPECT_EQ(record["session_id"], sid);
        EXPECT_EQ(record["trade_id"], c.trade_id);
        EXPECT_EQ(record["occurred_at_utc"], f.clock.iso());
        // The announcement holds these three fields in this order and nothing else, such as the
        // profile.
        EXPECT_EQ(
            progression::award_announcement(*first).dump(),
            ojson({{"milestone_id", c.milestone}, {"branch", first->milestone.branch}, {"xp", first->milestone.xp}})
                .dump());

        // The same call again still returns an outcome, because the evidence is there, but it adds
        // no XP.
        const auto again = c.present(f.service);
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(again->awarded);
        EXPECT_EQ(again->profile_payload["total_xp"], expected_xp);
    }
    // All nine: 250 XP, level 3 at 60.0, rank operator, every branch complete.
    const ojson payload = f.service.profile_payload();
    EXPECT_EQ(payload["total_xp"], 250);
    EXPECT_EQ(payload["level"], ojson::parse(R"({"current":3,"current_min_xp":175,"next":4,"next_min_xp":300,)"
                                             R"("progress_pct":60.0})"));
    EXPECT_EQ(payload["rank"], ojson::parse(R"({"key":"operator","min_xp":250,"next_key":"analyst","next_min_xp":600,)"
                                            R"("progress_pct":0.0})"));
    for (const auto& [name, branch] : payload["branches"].items()) EXPECT_EQ(branch["completed"], branch["total"]);
    // One record per milestone on disk: the refused and repeated calls in the loop have written
    // none.
    EXPECT_EQ(ojson::parse(read_text(f.file()))["awards"].size(), 9u);
    // An unknown milestone id is a caller's mistake and throws, whereas missing evidence is an
    // ordinary case that returns nothing.
    EXPECT_THROW(f.service.attempt_award("execution.unknown", sid, std::nullopt), std::invalid_argument);
}

// The evidence check comes before any write, so a refused award on a new profile leaves no file
// behind.
TEST(ProgressionAwards, MissingEvidenceTouchesNoFile) {
    ServiceFixture f;
    EXPECT_FALSE(f.service.award_first_risk_preview("0123456789ab", std::nullopt).has_value());
    EXPECT_FALSE(f.service.award_first_reflection_saved("0123456789ab", "pos", std::nullopt).has_value());
    EXPECT_FALSE(fs::exists(f.tmp.path() / "progression.json"));
}

// Sets the id and leaves the other fields at their defaults, so each test fills in only the
// evidence it is about.
SavedSessionEvidence session(const std::string& id) {
    SavedSessionEvidence s;
    s.session_id = id;
    return s;
}

// The list is given newest first, and for each milestone the earliest entry in that list with
// proof is the one recorded. Two sessions with overlapping evidence show which one wins.
TEST(ProgressionResync, GrantsWhatSavedSessionsProveOnceToTheFirstSessionThatProvesIt) {
    ServiceFixture f;
    SavedSessionEvidence newest = session("aaaaaaaaaaaa");
    newest.has_last_processed_time = true;
    // The first closed trade has no stop and the second has one, so the trade recorded for opening
    // differs from the one recorded for the stop.
    newest.closed_trades = {{"closed-1", std::nullopt}, {"closed-2", 1.1}};
    newest.trade_notes = {{"closed-1", std::string("   ")}, {"closed-2", std::nullopt}};  // blank, not text
    SavedSessionEvidence older = session("bbbbbbbbbbbb");
    older.has_last_processed_time = true;
    // open-2 also has a stop, but the newer session has already proved that milestone with
    // closed-2, so this one is not recorded.
    older.open_positions = {{"open-1", std::nullopt}, {"open-2", 1.2}};
    older.closed_trades = {{"closed-9", 1.0}};
    older.indicator_instance_ids = {"ind-7", "ind-8"};
    older.drawing_count = 3;
    // Both notes have text; the first in order is taken, although "gone-trade" matches no trade in
    // the session.
    older.trade_notes = {{"gone-trade", std::string("Salí antes de tiempo.")}, {"closed-9", std::string("Otra")}};

    const auto granted = f.service.sync_progress_from_saved_sessions({newest, older});
    std::vector<std::string> ids;
    for (const auto& g : granted) {
        EXPECT_TRUE(g.awarded);
        ids.emplace_back(g.milestone.milestone_id);
    }
    // Seven of the nine milestones, listed in catalogue order even though the evidence is spread
    // over two sessions.
    EXPECT_EQ(ids, (std::vector<std::string>{"execution.replay_ready", "execution.first_trade_opened",
                                             "execution.first_trade_closed", "risk.first_trade_with_initial_sl",
                                             "analysis.first_indicator_added", "analysis.first_drawing_saved",
                                             "discipline.first_reflection_saved"}));
    const ojson file = ojson::parse(read_text(f.file()));
    // Indexes the stored records by award key, keeping the session and trade ids, so the checks
    // don't depend on the order in the file.
    std::map<std::string, std::pair<ojson, ojson>> by_key;
    for (const auto& a : file["awards"]) by_key[a["award_key"].get<std::string>()] = {a["session_id"], a["trade_id"]};
    // The newest session proves a replay, a first trade (no open position: its first closed trade)
    // and a stop; its notes prove nothing.
    EXPECT_EQ(by_key["execution.replay_ready"], std::make_pair(ojson("aaaaaaaaaaaa"), ojson(nullptr)));
    EXPECT_EQ(by_key["execution.first_trade_opened"].second, "closed-1");
    EXPECT_EQ(by_key["risk.first_trade_with_initial_sl"].second, "closed-2");
    EXPECT_EQ(by_key["analysis.first_indicator_added"], std::make_pair(ojson("bbbbbbbbbbbb"), ojson("ind-7")));
    // A note counts whether or not its trade is among the closed trades.
    EXPECT_EQ(by_key["discipline.first_reflection_saved"].second, "gone-trade");
    // Neither session holds any sign of a risk preview or a reviewed debrief, so the resync leaves
    // these two to their own award methods.
    EXPECT_EQ(by_key.count("risk.first_risk_preview"), 0u);
    EXPECT_EQ(by_key.count("discipline.first_debrief_reviewed"), 0u);

    const auto modified = fs::last_write_time(f.file());
    // A second run over the same sessions returns an empty list, as the result names new grants
    // only, and it doesn't rewrite the file, so the modification time stays equal.
    EXPECT_TRUE(f.service.sync_progress_from_saved_sessions({newest, older}).empty());
    EXPECT_EQ(fs::last_write_time(f.file()), modified);
}

// Checks the conversion from stored JSON to evidence, including entries of the wrong type, then
// runs the result through a resync.
TEST(ProgressionResync, ReadsTheEvidenceFromTheStoredForms) {
    // Malformed entries are kept with blank content instead of being dropped or throwing. The
    // numeric id 5 becomes an empty id, the text "1" is not read as a stop, and "junk" yields an
    // entry with neither.
    const ojson positions = ojson::parse(R"([{"position_id": "open-1", "stop_loss_at_open": null},
                                              {"position_id": "open-2", "stop_loss_at_open": 1.25},
                                              {"position_id": 5, "stop_loss_at_open": "1"}, "junk"])");
    const ojson closed = ojson::parse(R"([{"position_id": "closed-1", "stop_loss_at_open": 0}])");
    // Of the four notes just one has usable text: the first is blank, "x" holds a number and "y"
    // is not an object.
    const ojson notes = ojson::parse(R"({"closed-1": {"note": "  ", "tags": []}, "x": {"note": 3}, "y": "z",
                                         "closed-2": {"note": "Respeté el plan.", "tags": ["plan"]}})");
    const auto e = progression::saved_session_evidence("dddddddddddd", true, positions, closed, {"ind-1"}, 2, notes);
    // Asserted, not expected, because the lines below index into the list.
    ASSERT_EQ(e.open_positions.size(), 4u);
    EXPECT_EQ(e.open_positions[0].position_id, "open-1");
    EXPECT_FALSE(e.open_positions[0].stop_loss_at_open.has_value());
    EXPECT_EQ(e.open_positions[1].stop_loss_at_open, 1.25);
    EXPECT_EQ(e.open_positions[2].position_id, "");
    EXPECT_FALSE(e.open_positions[2].stop_loss_at_open.has_value());
    EXPECT_EQ(e.open_positions[3].position_id, "");
    // A stored 0 is a number and so counts as a stop; only null, absent or non-numeric values
    // leave it unset.
    EXPECT_EQ(e.closed_trades[0].stop_loss_at_open, 0.0);
    ASSERT_EQ(e.trade_notes.size(), 4u);
    // Blank text is passed on unchanged here; the resync is what later refuses it as a reflection.
    EXPECT_EQ(e.trade_notes[0].note, "  ");
    EXPECT_FALSE(e.trade_notes[1].note.has_value());
    EXPECT_FALSE(e.trade_notes[2].note.has_value());
    EXPECT_EQ(e.trade_notes[3].position_id, "closed-2");

    ServiceFixture f;
    f.service.sync_progress_from_saved_sessions({e});
    const ojson payload = f.service.profile_payload();
    // The profile lists milestones alphabetically. The stop is proved by open-2 and the reflection
    // by the note on closed-2, which is not among the closed trades.
    EXPECT_EQ(payload["milestones"],
              ojson({"analysis.first_drawing_saved", "analysis.first_indicator_added",
                     "discipline.first_reflection_saved", "execution.first_trade_closed",
                     "execution.first_trade_opened", "execution.replay_ready", "risk.first_trade_with_initial_sl"}));
}

// Open positions are searched before closed trades, and within them the first one that has a stop
// is taken, not simply the first position.
TEST(ProgressionResync, AnOpenPositionWithAStopComesBeforeAClosedTradeWithOne) {
    ServiceFixture f;
    SavedSessionEvidence s = session("cccccccccccc");
    // The stop of 0.0 on open-2 is enough to win over the 1.5 on the closed trade.
    s.open_positions = {{"open-1", std::nullopt}, {"open-2", 0.0}};
    s.closed_trades = {{"closed-1", 1.5}};
    f.service.sync_progress_from_saved_sessions({s});
    const ojson payload = f.service.profile_payload();
    // These checks run only for awards that are present; the total below confirms that both were
    // granted.
    for (const auto& a : payload["recent_awards"]) {
        if (a["award_key"] == "risk.first_trade_with_initial_sl") EXPECT_EQ(a["trade_id"], "open-2");
        if (a["award_key"] == "execution.first_trade_opened") EXPECT_EQ(a["trade_id"], "open-1");
    }
    // First trade opened, first trade closed and the initial stop. The 20 XP for a replay is
    // absent because this session never sets has_last_processed_time.
    EXPECT_EQ(payload["total_xp"], 30 + 40 + 40);
}

}  // namespace
}  // namespace corvane::testing
