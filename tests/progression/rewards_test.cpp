// Rewards over a real rewards_state.json: catalogue unlocks once each from a real progress profile
// and a real academy, equipping and its refusals, the three historical challenges, weekly
// objectives across week boundaries under a fixed clock, and documents the reader accepts but whose
// inner values are not of the expected kind.

#include "corvane_backtester/progression/rewards.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "corvane_backtester/progression/campaign.hpp"
#include "progression_fixture.hpp"

namespace corvane::testing {
namespace {

using progression::RewardEvent;
using progression::RewardService;
using progression::RewardSessionView;
using progression::RewardsStore;
using progression::RewardSyncEvent;

// The count is a fixed number of microseconds, so adding it to a UTC instant keeps both the
// weekday and the time of day. The tests rely on that when they step from week to week.
constexpr common::UtcMicros kWeek = 7 * common::kMicrosPerDay;

// Keeps the order of the events, so a comparison with a vector checks the order of unlocking as
// well as the ids. The kind is checked here once, which covers the tests that sync through the
// fixture.
std::vector<std::string> ids_of(const std::vector<RewardEvent>& events) {
    std::vector<std::string> ids;
    for (const auto& e : events) {
        EXPECT_EQ(e.kind, "reward_unlocked");
        ids.push_back(e.reward_id);
    }
    return ids;
}

// The campaign's own payload of a document with that status and those missions completed.
ojson campaign_payload(const std::string& status, const std::vector<std::string>& completed_missions) {
    // The state goes through the real payload builder, so these tests follow the campaign's own
    // format instead of a hand-written copy. Status and missions are set independently:
    // "completed" with no missions is accepted and is used below.
    progression::CampaignState state;
    state.status = status;
    for (const auto& id : completed_missions) {
        progression::MissionState mission;
        mission.status = "completed";
        state.missions.put(id, mission);
    }
    return progression::build_campaign_payload(state);
}

// Wires a RewardService to a real progression store and to switches a test can flip between syncs.
// Members are built in declaration order, so the directory and the clock must stay ahead of the
// stores, and the stores ahead of the services that take them. The service's lambdas capture
// `this`, so a copy of the fixture would still read the original's fields.
struct RewardsFixture {
    TempDir tmp;
    TestClock clock;
    std::shared_ptr<progression::ProgressionStore> progress_store =
        std::make_shared<progression::ProgressionStore>(tmp.path() / "progression", clock.clock());
    progression::ProgressionService progression{progress_store};
    std::shared_ptr<RewardsStore> store = std::make_shared<RewardsStore>(tmp.path() / "rewards", clock.clock());
    ojson campaign = campaign_payload("not_started", {});
    bool has_data = false;
    // Counts calls before the failure switch is looked at, so a call that throws is counted too.
    // It is a plain int: the concurrent test relies on the service calling the profile function
    // while it holds its own lock.
    int profile_calls = 0;
    bool fail_profile = false;
    progression::PayloadFunction academy;

    // The four functions are evaluated when the service calls them, not when it is built. A test
    // can therefore replace `campaign`, `has_data` or `academy` after construction and the next
    // sync sees the new value. With no academy set, the service gets an empty object.
    RewardService service{store,
                          [this] {
                              ++profile_calls;
                              if (fail_profile) throw std::runtime_error("perfil no disponible");
                              return progression.profile_payload();
                          },
                          [this] { return campaign; }, [this] { return has_data; },
                          [this] { return academy ? academy() : ojson::object(); }};

    fs::path file() const { return tmp.path() / "rewards" / progression::kRewardsFileName; }
    // Parses the file afresh on each call, so assertions on it check what was saved, while
    // assertions on `service.payload()` check what the service reports.
    ojson on_disk() const { return common::parse_ordered(read_text(file()), 64, 10000); }

    // Awarding the same milestone again is harmless here: one test awards two milestones and later
    // runs through the whole list.
    void award(const std::string& milestone) { progression.attempt_award(milestone, "S1", std::nullopt); }

    // With both arguments left out, a sync has neither session nor event, so neither challenges
    // nor weekly objectives advance. The tests use that form to take the default unlocks out of
    // the way first.
    std::vector<std::string> sync(const std::optional<RewardSessionView>& session = std::nullopt,
                                  const std::optional<RewardSyncEvent>& event = std::nullopt) {
        return ids_of(service.sync(session, event));
    }
};

RewardSessionView session_at(std::string timeframe, std::size_t open = 0, std::size_t closed = 0,
                             std::vector<progression::SavedTradeNote> notes = {}) {
    RewardSessionView view;
    view.display_timeframe = std::move(timeframe);
    view.open_position_count = open;
    view.closed_trade_count = closed;
    view.trade_notes = std::move(notes);
    return view;
}

// Fills in the fields that go with the kind: a position for notes and debriefs, and a close time
// for debriefs alone. `lots` stays empty unless given, which is how the tests send a risk preview
// without a size.
RewardSyncEvent event_of(std::string kind, std::optional<double> lots = std::nullopt) {
    RewardSyncEvent event;
    event.kind = std::move(kind);
    event.lots = lots;
    if (event.kind == "note_saved" || event.kind == "debrief_opened") event.position_id = "P000000000001";
    if (event.kind == "debrief_opened") event.close_time = "2026-03-02T10:00:00+00:00";
    return event;
}

// Returns a reference into `payload`, so the payload must outlive its use. Passing a temporary
// works only within one full expression, as in `catalog_entry(f.service.payload(),
// id)["unlocked"]`. A missing id throws, so a mistyped id fails the test instead of comparing
// against null.
const ojson& catalog_entry(const ojson& payload, const std::string& id) {
    for (const auto& entry : payload["catalog"])
        if (entry["reward_id"] == id) return entry;
    throw std::runtime_error("no reward " + id);
}

const ojson& challenge_entry(const ojson& payload, const std::string& id) {
    for (const auto& entry : payload["challenges"])
        if (entry["challenge_id"] == id) return entry;
    throw std::runtime_error("no challenge " + id);
}

// The map sorts by id, so comparisons do not depend on the order in which objectives are listed.
// Indexing the result with an absent id gives an empty string, which the weekly test uses to mean
// "not drawn this week".
std::map<std::string, std::string> statuses(const ojson& objectives) {
    std::map<std::string, std::string> out;
    for (const auto& o : objectives) out[o["objective_id"].get<std::string>()] = o["status"].get<std::string>();
    return out;
}

// ---- The catalogue -----------------------------------------------------------------------------

TEST(RewardCatalog, ThirtyTwoRewardsWithTheirKeysAndUniqueIds) {
    const auto& catalog = progression::reward_catalog();
    ASSERT_EQ(catalog.size(), 32u);
    std::set<std::string_view> ids;
    for (const auto& spec : catalog) {
        ids.insert(spec.reward_id);
        // The equality works in both directions: no badge may be equippable, and nothing outside
        // the badge category may lack that flag.
        EXPECT_EQ(spec.equippable, spec.category != "badge") << spec.reward_id;
        EXPECT_EQ(spec.title_key(), "rewards." + std::string(spec.reward_id) + ".title");
    }
    EXPECT_EQ(ids.size(), 32u);
    EXPECT_EQ(catalog.front().reward_id, "badge.tavine_path_complete");
    EXPECT_EQ(catalog.back().reward_id, "title.algorithm_taviner");
    // Challenge ids can be unlocked but live outside the catalogue, so the lookup must not find
    // them. Equipping relies on this to refuse them as unknown.
    EXPECT_EQ(progression::find_reward("challenge.reflection_cycle"), nullptr);
}

TEST(RewardSync, FirstSyncUnlocksAndEquipsTheDefaultsOnceAndARepeatWritesNothing) {
    RewardsFixture f;
    // The vector also fixes the order of the two defaults, theme before emblem.
    EXPECT_EQ(f.sync(), (std::vector<std::string>{"theme.base", "emblem.apprentice"}));
    const ojson disk = f.on_disk();
    EXPECT_EQ(disk["equipped"], (ojson{{"theme", "theme.base"}, {"profile_emblem", "emblem.apprentice"}}));
    EXPECT_EQ(disk["unlocked"]["theme.base"]["unlocked_at_utc"], f.clock.iso());
    EXPECT_EQ(disk["unlocked"]["theme.base"]["evidence"], ojson::object());

    // With nothing new the store must not touch the disk: the file removed stays removed.
    fs::remove(f.file());
    f.clock.advance_seconds(60);
    // The session carries a timeframe, but `has_data` is false, so the challenge step has nothing
    // to record. With no event, the weekly step has nothing either, and no write follows.
    EXPECT_TRUE(f.sync(session_at("H1")).empty());
    EXPECT_TRUE(f.sync().empty());
    EXPECT_FALSE(fs::exists(f.file()));

    // The file is gone at this point and the answer is still complete, so the payload comes from
    // the state the service holds and not from a fresh read.
    const ojson payload = f.service.payload();
    EXPECT_EQ(payload["catalog"].size(), 32u);
    EXPECT_EQ(catalog_entry(payload, "theme.base")["unlocked"], true);
    // The clock is 60 seconds past the start by now. The time still being the start shows that the
    // later syncs did not stamp the unlock again.
    EXPECT_EQ(catalog_entry(payload, "theme.base")["unlocked_at_utc"], common::iso_utc(TestClock::kStart));
    EXPECT_EQ(catalog_entry(payload, "theme.steel_amber")["unlocked_at_utc"], nullptr);
    EXPECT_EQ(payload["challenges_available"], false);
    // `ojson` keeps insertion order, so this comparison fixes the order of the top-level keys as
    // well as their names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "updated_at_utc", "catalog", "equipped", "challenges",
                                              "weekly", "challenges_available"}));
}

TEST(RewardSync, MilestonesUnlockInCatalogueOrderWithDependentRewardsInTheSamePass) {
    RewardsFixture f;
    f.sync();
    f.award("risk.first_risk_preview");
    EXPECT_TRUE(f.sync().empty()) << "one risk milestone is not enough";
    f.award("risk.first_trade_with_initial_sl");
    // The second risk milestone earns the badge, and the theme arrives in that same sync with no
    // further call needed.
    EXPECT_EQ(f.sync(), (std::vector<std::string>{"badge.risk_planner", "theme.steel_amber"}));
    // `theme.base` already fills the theme slot, so the newly unlocked theme does not displace it.
    // Automatic equipping only fills an empty category.
    EXPECT_EQ(f.on_disk()["equipped"]["theme"], "theme.base");

    // The rest of the nine: 250 XP reach the rank `operator`, and every branch has a milestone.
    for (const auto& m : progression::MILESTONES) f.award(std::string(m.milestone_id));
    EXPECT_EQ(f.sync(),
              (std::vector<std::string>{"badge.closed_loop", "badge.market_reader", "badge.four_disciplines",
                                        "chart_accent.electric_blue", "emblem.operator", "title.risk_guardian",
                                        "title.steady_hand", "title.trade_chronicler"}));
    // The first chart accent equips itself; titles never do, and a taken category keeps its reward.
    EXPECT_EQ(f.on_disk()["equipped"], (ojson{{"theme", "theme.base"},
                                              {"profile_emblem", "emblem.apprentice"},
                                              {"chart_accent", "chart_accent.electric_blue"}}));
    EXPECT_TRUE(f.sync().empty());
}

TEST(RewardSync, CampaignMissionsAndCompletionUnlockTheirRewards) {
    RewardsFixture f;
    f.sync();
    // Each assignment replaces the whole campaign. The next payload drops two of these missions
    // and keeps `tavine.plan_risk`, yet `title.plan_sentinel` is not reported again, because it is
    // already stored as unlocked.
    f.campaign = campaign_payload("active", {"tavine.ignite", "tavine.read_market", "tavine.plan_risk"});
    EXPECT_EQ(f.sync(), (std::vector<std::string>{"title.plan_sentinel"}));
    f.campaign =
        campaign_payload("active", {"tavine.plan_risk", "tavine.manage_position", "tavine.independent_replay"});
    EXPECT_EQ(f.sync(), (std::vector<std::string>{"badge.independent_operator", "title.campaign_scribe"}));
    // The mission list is empty here, so the four rewards that follow come with the campaign's
    // completed status and not with any mission in this payload.
    f.campaign = campaign_payload("completed", {});
    EXPECT_EQ(f.sync(), (std::vector<std::string>{"badge.tavine_path_complete", "theme.tavine_cyan", "emblem.taviner",
                                                  "title.tavine_auditor"}));
    // Unlocks are never taken back, whatever the payloads say later.
    f.campaign = ojson::object();
    EXPECT_TRUE(f.sync().empty());
    EXPECT_EQ(catalog_entry(f.service.payload(), "emblem.taviner")["unlocked"], true);
}

// A real academy whose ids are the ones the titles name: one course `technical_analysis` whose
// one module `foundations_market_map` holds two lessons.
TEST(RewardSync, AcademyMasteryUnlocksLessonModuleAndCourseTitles) {
    RewardsFixture f;
    const fs::path content = f.tmp.path() / "academy";
    ojson catalog = academy_catalog({{{"technical_analysis", 2}}, 1});
    // A reference into `catalog`, so the renames below change the document itself. They have to
    // come before it is written to disk, because the learning service reads the files.
    ojson& module = catalog["courses"][0]["modules"][0];
    module["id"] = "foundations_market_map";
    module["lessons"][0]["id"] = "technical_candlesticks";
    module["lessons"][1]["id"] = "technical_price_action_rules";
    write_text(content / "es" / learning::kCatalogFileName, common::dump_pretty(catalog));
    write_text(content / "es" / learning::kFieldGuideFileName,
               common::dump_pretty(academy_guide("technical_analysis")));
    auto learning_service = std::make_shared<learning::LearningService>(
        std::make_shared<const learning::LearningCatalog>("es", content),
        std::make_shared<learning::LearningStore>(f.tmp.path() / "learning"),
        std::make_shared<const learning::LearningToolkit>("es", content));
    // The lambda holds a shared pointer by value, which keeps the learning service alive as long
    // as the fixture can call it. The payload is rebuilt on each call, so attempts submitted
    // between syncs are seen.
    f.academy = [learning_service] { return learning_service->catalog_payload(); };

    f.sync();
    // Question ids are still built from the course name, although the module and lessons were
    // renamed above. The first lesson alone earns no title; mastering the second completes the
    // module and the course as well, so three titles arrive together.
    learning_service->submit_attempt(question_id("technical_analysis", 1, 1), 1);
    EXPECT_TRUE(f.sync().empty()) << "one of two lessons mastered";
    learning_service->submit_attempt(question_id("technical_analysis", 2, 1), 1);
    EXPECT_EQ(f.sync(),
              (std::vector<std::string>{"title.market_cartographer", "title.candle_reader", "title.indicator_sage"}));
    // A title whose lesson the content lacks never unlocks.
    EXPECT_EQ(catalog_entry(f.service.payload(), "title.structure_master")["unlocked"], false);
}

TEST(RewardSync, AFailingPayloadFunctionEndsTheSyncWithoutAWrite) {
    RewardsFixture f;
    f.fail_profile = true;
    // The exception from the profile function passes through `sync` to the caller. The defaults
    // need nothing from the profile, yet they are not saved either: a sync either gets its inputs
    // or changes nothing.
    EXPECT_THROW(f.service.sync(), std::runtime_error);
    EXPECT_FALSE(fs::exists(f.file()));
    // `payload()` works without the profile and shows nothing equipped, so the failed sync left no
    // half-made change in memory. The same two defaults are then reported by the next good sync,
    // as if it were the first.
    EXPECT_EQ(f.service.payload()["equipped"], ojson::object());
    f.fail_profile = false;
    EXPECT_EQ(f.sync(), (std::vector<std::string>{"theme.base", "emblem.apprentice"}));
    // The two calls are the one that threw and the one that succeeded. The `payload()` call in
    // between added none.
    EXPECT_EQ(f.profile_calls, 2) << "each sync builds the profile once";
}

// Three threads sync while the main thread awards milestones. Afterwards the reported events and
// the stored unlocks must match one to one, whichever thread happened to report each unlock.
TEST(RewardSync, ConcurrentSyncsAndAwardsReportEachUnlockOnce) {
    RewardsFixture f;
    f.has_data = true;
    std::mutex mutex;
    std::vector<std::string> events;
    // Atomic because the main thread clears it while the workers read it. The workers test it
    // after the body, so each one syncs at least once even if the awards are already over.
    std::atomic<bool> awarding{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            const progression::SavedTradeNote note{"P000000000001", "Nota"};
            do {
                // Thread 0 reports H1 and the other two M15, so the timeframe challenge completes
                // only when syncs from different threads add up. The closed trade and the note
                // complete the reflection cycle. The call stays outside the mutex, so the syncs
                // really do compete inside the service.
                auto got = f.sync(session_at(t == 0 ? "H1" : "M15", 0, 1, {note}), event_of("indicator_added"));
                // Guards only the shared vector. After the threads are joined, the main thread
                // appends to it without the lock.
                std::lock_guard lock(mutex);
                events.insert(events.end(), got.begin(), got.end());
            } while (awarding);
        });
    // Awards take the progression lock while the syncs hold the rewards lock and read the profile.
    for (const auto& m : progression::MILESTONES) f.award(std::string(m.milestone_id));
    awarding = false;
    for (auto& thread : threads) thread.join();
    // An award may land after the last worker has read the profile. One more sync collects such
    // leftovers, without which the comparison with the disk could miss unlocks.
    for (const auto& e : f.sync()) events.push_back(e);

    // A multiset keeps duplicates, so an unlock reported by two threads shows up as a count of 2.
    std::multiset<std::string> counted(events.begin(), events.end());
    for (const auto& id : counted) EXPECT_EQ(counted.count(id), 1u) << id;
    for (const char* id : {"theme.base", "emblem.apprentice", "badge.four_disciplines", "title.trade_chronicler",
                           "challenge.multi_timeframe_replay", "challenge.reflection_cycle"})
        EXPECT_EQ(counted.count(id), 1u) << id;
    const ojson disk = f.on_disk();
    std::size_t unlocked = 0;
    for (const auto& [id, record] : disk["unlocked"].items()) ++unlocked;
    // Together with the counts of 1 above, equal totals mean that no unlock was saved without
    // being reported to some caller.
    EXPECT_EQ(unlocked, counted.size());
}

// ---- Equipping ---------------------------------------------------------------------------------

TEST(RewardEquip, RefusalsNameTheIdAndWriteNothing) {
    RewardsFixture f;
    f.sync();
    // The raw text is compared, not the parsed document, so even a rewrite that changed only the
    // timestamp would be noticed.
    const std::string before = read_text(f.file());
    struct Case {
        std::string id;
        std::string message;
    };
    // Only the defaults are unlocked here, so `badge.risk_planner` is both locked and a badge. The
    // message expected for it shows that the check for equippable rewards comes before the check
    // for unlocked ones, and the challenge id shows that an unknown id is refused as unknown.
    const std::vector<Case> cases = {
        {"badge.risk_planner", "recompensa no equipable: badge.risk_planner"},
        {"badge.weekly_practitioner", "recompensa no equipable: badge.weekly_practitioner"},
        {"title.unyielding", "recompensa aún no desbloqueada: title.unyielding"},
        {"theme.steel_amber", "recompensa aún no desbloqueada: theme.steel_amber"},
        {"challenge.reflection_cycle", "recompensa desconocida: challenge.reflection_cycle"},
        {"", "recompensa desconocida: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Moves the clock before each attempt, so an unwanted save would carry a new
        // `updated_at_utc` and differ from `before`.
        f.clock.advance_seconds(1);
        try {
            f.service.equip(c.id);
            ADD_FAILURE() << "equipped";
        } catch (const progression::RewardsError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(read_text(f.file()), before);
    }
    // The route's value as it came: anything but text is unknown.
    EXPECT_THROW(f.service.equip_json(nullptr), progression::UnknownRewardError);
    try {
        f.service.equip_json(7);
        ADD_FAILURE();
    } catch (const progression::UnknownRewardError& e) {
        // The JSON number is turned into text for the message, so the caller sees the value that
        // was sent.
        EXPECT_EQ(std::string(e.what()), "recompensa desconocida: 7");
    }
    // Refusals must stay within the family of bad-input errors, so code that handles
    // `BadInputError` also handles them. Checked at compile time.
    static_assert(std::is_base_of_v<common::BadInputError, progression::RewardsError>);
}

TEST(RewardEquip, EquipsAnUnlockedRewardInItsCategoryAndARepeatWritesNothing) {
    RewardsFixture f;
    f.sync();
    // The two risk milestones lead to `theme.steel_amber` and the reflection one to
    // `title.trade_chronicler`. The sync after them is needed because an award alone unlocks
    // nothing, and `equip` refuses what is still locked.
    f.award("risk.first_risk_preview");
    f.award("risk.first_trade_with_initial_sl");
    f.award("discipline.first_reflection_saved");
    f.sync();

    f.clock.advance_seconds(30);
    ojson payload = f.service.equip("theme.steel_amber");
    EXPECT_EQ(payload["equipped"]["theme"], "theme.steel_amber");
    // The answer to `equip` leaves out the `challenges_available` key that `payload()` carries.
    EXPECT_FALSE(payload.contains("challenges_available"));
    EXPECT_EQ(payload["updated_at_utc"], f.clock.iso());
    EXPECT_EQ(f.on_disk()["equipped"]["theme"], "theme.steel_amber");

    // Removing the file makes a write visible: equipping what is already equipped must neither
    // recreate it nor move `updated_at_utc`, which stays 30 seconds behind the clock.
    fs::remove(f.file());
    f.clock.advance_seconds(30);
    payload = f.service.equip_json("theme.steel_amber");
    EXPECT_FALSE(fs::exists(f.file()));
    EXPECT_NE(payload["updated_at_utc"], f.clock.iso());

    payload = f.service.equip("title.trade_chronicler");
    EXPECT_EQ(payload["equipped"]["profile_title"], "title.trade_chronicler");
    // Equipping a title changes only its own category; the theme chosen earlier stays.
    EXPECT_EQ(payload["equipped"]["theme"], "theme.steel_amber");
    f.service.equip("theme.base");
    EXPECT_EQ(f.on_disk()["equipped"]["theme"], "theme.base");
}

TEST(RewardEquip, TheAnswerAndThePayloadShowTheWeekOfTheServiceClock) {
    RewardsFixture f;
    f.sync();
    // The test clock stands months away from the real date: both answers must follow it.
    const std::string week = progression::week_key_for(f.clock.now());
    // If the test clock and the real date fell in the same week, the comparisons below could not
    // tell which one the service used.
    ASSERT_NE(week, progression::week_key_for(common::now_utc()));
    // `theme.base` is already equipped, so this call changes nothing, and its answer must still
    // work out the week from the clock at the time of the call.
    EXPECT_EQ(f.service.equip("theme.base")["weekly"]["week_key"], week);
    EXPECT_EQ(f.service.payload()["weekly"]["week_key"], week);
    f.clock.advance_micros(kWeek);
    const std::string next = progression::week_key_for(f.clock.now());
    EXPECT_EQ(f.service.equip("theme.base")["weekly"]["week_key"], next);
    EXPECT_EQ(f.service.payload()["weekly"]["week_key"], next);
}

// ---- Historical challenges ---------------------------------------------------------------------

TEST(RewardChallenges, NeverProgressWithoutMarketDataWhileTheRestWorks) {
    RewardsFixture f;
    f.sync();
    const progression::SavedTradeNote note{"P000000000001", "Entré tarde."};
    // Between them, these two syncs supply what the three challenges ask for: a valid preview,
    // positions, a closed trade, a note and two timeframes. Only the missing market data keeps
    // them pending.
    f.sync(session_at("H1", 1, 1, {note}), event_of("risk_preview_valid", 0.5));
    f.sync(session_at("M15", 1, 1, {note}), event_of("note_saved"));
    const ojson payload = f.service.payload();
    EXPECT_EQ(payload["challenges_available"], false);
    for (const auto& challenge : payload["challenges"]) {
        EXPECT_EQ(challenge["completed"], false);
        for (const auto& objective : challenge["objectives"]) EXPECT_EQ(objective["status"], "pending");
    }
    EXPECT_EQ(f.on_disk()["historical_challenges"], ojson::object());
    // The weekly step still ran: the week's entry holds what its objectives got.
    const auto week_ids = progression::weekly_objective_ids_for_week(progression::week_key_for(f.clock.now()));
    // The draw for this week decides whether either event matters. If neither objective was drawn,
    // the weekly step creates no entry, so the expected value is worked out instead of fixed.
    const bool counted = std::find(week_ids.begin(), week_ids.end(), "risk_previewed") != week_ids.end() ||
                         std::find(week_ids.begin(), week_ids.end(), "reflection_saved") != week_ids.end();
    EXPECT_EQ(f.on_disk()["weekly"]["weeks"].contains(progression::week_key_for(f.clock.now())), counted);
}

TEST(RewardChallenges, RiskPreviewThenAnyPositionCompletesTheRiskChallenge) {
    RewardsFixture f;
    f.has_data = true;
    f.sync();
    // An open position is present in both refused cases. If either preview counted, the challenge
    // would complete at once and the empty result would fail.
    EXPECT_TRUE(f.sync(session_at("H1", 1), event_of("risk_preview_valid", 0.0)).empty()) << "0 lots is no preview";
    EXPECT_TRUE(f.sync(session_at("H1", 1), event_of("risk_preview_valid")).empty()) << "lots missing";
    f.clock.advance_seconds(5);
    // No position this time, so only the preview half is met. It has to be remembered for a later
    // sync, which the checks on `tracked_context` confirm.
    EXPECT_TRUE(f.sync(session_at("H1"), event_of("risk_preview_valid", 0.25)).empty());
    // Kept in a named variable because `risk` below refers into it; a temporary payload would be
    // destroyed at the end of the statement.
    const ojson first_payload = f.service.payload();
    const ojson& risk = challenge_entry(first_payload, "challenge.risk_calculated_session");
    EXPECT_EQ(statuses(risk["objectives"]), (std::map<std::string, std::string>{{"order_after_risk_preview", "pending"},
                                                                                {"risk_previewed", "completed"}}));
    EXPECT_EQ(f.on_disk()["historical_challenges"]["challenge.risk_calculated_session"]["tracked_context"],
              (ojson{{"risk_previewed", true}}));

    // A later sync from another session, without an event: a closed trade is enough.
    f.clock.advance_seconds(5);
    // No open position and no event, just one closed trade. The preview half comes from the stored
    // progress and this session supplies the other half.
    EXPECT_EQ(f.sync(session_at("H1", 0, 1)), (std::vector<std::string>{"challenge.risk_calculated_session"}));
    const ojson payload = f.service.payload();
    EXPECT_EQ(challenge_entry(payload, "challenge.risk_calculated_session")["completed"], true);
    EXPECT_EQ(challenge_entry(payload, "challenge.risk_calculated_session")["completed_at_utc"], f.clock.iso());
    EXPECT_TRUE(f.on_disk()["unlocked"].contains("challenge.risk_calculated_session"));
    // A challenge is not a catalogue reward: it is never equipped nor equippable.
    EXPECT_THROW(f.service.equip("challenge.risk_calculated_session"), progression::UnknownRewardError);
    // The conditions are met again, but a completed challenge is not reported a second time.
    EXPECT_TRUE(f.sync(session_at("H1", 3, 3), event_of("risk_preview_valid", 1.0)).empty());
}

TEST(RewardChallenges, TwoTimeframesAcrossSessionsCompleteTheMultiTimeframeChallenge) {
    RewardsFixture f;
    f.has_data = true;
    f.sync();
    EXPECT_TRUE(f.sync(session_at("H1")).empty());
    // The same timeframe again must count once, so after two syncs the total is still 1 and the
    // challenge stays open.
    EXPECT_TRUE(f.sync(session_at("H1")).empty());
    EXPECT_TRUE(f.sync(RewardSessionView{}).empty()) << "a session without a timeframe adds none";
    EXPECT_EQ(f.sync(session_at("M15")), (std::vector<std::string>{"challenge.multi_timeframe_replay"}));
    const ojson progress = f.on_disk()["historical_challenges"]["challenge.multi_timeframe_replay"];
    // Timeframes are kept in the order they were first seen, without duplicates: H1 twice and then
    // M15 gives two entries, matching the stored count of 2.
    EXPECT_EQ(progress["tracked_context"]["seen_timeframes"], (ojson{"H1", "M15"}));
    EXPECT_EQ(progress["objectives"]["two_timeframes"]["completed"], true);
    EXPECT_EQ(progress["objectives"]["two_timeframes"]["evidence"], (ojson{{"count", 2}}));
}

TEST(RewardChallenges, ReflectionCycleNeedsAClosedTradeAndANoteWithText) {
    RewardsFixture f;
    f.has_data = true;
    f.sync();
    // Holds a space, a tab, a no-break space and a newline. The no-break space must be treated as
    // blank too, or this note would finish the challenge.
    const progression::SavedTradeNote blank{"P000000000001", " \t\u00a0\n"};
    const progression::SavedTradeNote not_text{"P000000000001", std::nullopt};
    // The closed trade is recorded although neither note counts. Half the cycle is therefore
    // saved, as the statuses below show.
    EXPECT_TRUE(f.sync(session_at("H1", 0, 1, {blank, not_text})).empty());
    EXPECT_EQ(statuses(challenge_entry(f.service.payload(), "challenge.reflection_cycle")["objectives"]),
              (std::map<std::string, std::string>{{"reflection_saved", "pending"}, {"trade_closed", "completed"}}));
    // The note alone, read from the session as it stands, finishes the cycle.
    const progression::SavedTradeNote note{"P000000000001", "Salí antes del objetivo."};
    EXPECT_EQ(f.sync(session_at("H1", 0, 1, {blank, note})), (std::vector<std::string>{"challenge.reflection_cycle"}));
}

// ---- Weekly objectives -------------------------------------------------------------------------

TEST(RewardWeekly, WeekKeysAreTheUtcMondayOfTheIsoWeek) {
    // The key is the Monday's date, so a week that spans two years keeps one key: Friday
    // 2027-01-01 belongs to 2026-12-28. The 2026-03 rows test both edges of a week, to the last
    // microsecond. The 1969 row lies before the Unix epoch, where rounding a negative count
    // towards zero instead of down would pick a wrong day.
    const struct {
        const char* moment;
        const char* key;
    } rows[] = {
        {"2027-01-01T12:00:00+00:00", "2026-12-28"},
        {"2025-12-31T00:00:00+00:00", "2025-12-29"},
        {"2026-03-02T00:00:00+00:00", "2026-03-02"},
        {"2026-03-08T23:59:59.999999+00:00", "2026-03-02"},
        {"2026-03-09T00:00:00+00:00", "2026-03-09"},
        // Local time plays no part: Sunday 20:00 at UTC-5 is already Monday in UTC.
        {"2026-03-08T20:00:00-05:00", "2026-03-09"},
        {"1969-12-31T23:00:00+00:00", "1969-12-29"},
        {"2024-02-29T08:00:00+00:00", "2024-02-26"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.moment);
        const auto t = common::parse_iso_instant(r.moment, common::OffsetRule::require);
        ASSERT_TRUE(t);
        EXPECT_EQ(progression::week_key_for(*t), r.key);
    }
}

TEST(RewardWeekly, EachWeekDrawsThreeDistinctSortedObjectivesTheSameWayEveryTime) {
    std::set<std::string> seen;
    std::set<std::vector<std::string>> selections;
    // Starts at the test clock's first week and steps whole weeks, so each pass asks for a
    // different key.
    for (int w = 0; w < 40; ++w) {
        const std::string key = progression::week_key_for(TestClock::kStart + w * kWeek);
        const auto ids = progression::weekly_objective_ids_for_week(key);
        ASSERT_EQ(ids.size(), progression::WEEKLY_OBJECTIVES_PER_WEEK);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
        for (const auto& id : ids)
            EXPECT_NE(
                std::find(progression::WEEKLY_OBJECTIVE_POOL.begin(), progression::WEEKLY_OBJECTIVE_POOL.end(), id),
                progression::WEEKLY_OBJECTIVE_POOL.end());
        // Asking again with the same key must give the same three ids, because a week's stored
        // progress is matched against a draw that is made again on each call.
        EXPECT_EQ(progression::weekly_objective_ids_for_week(key), ids);
        seen.insert(ids.begin(), ids.end());
        selections.insert(ids);
    }
    // Over the 40 weeks each objective in the pool must turn up at least once, so none is left
    // permanently out of the draw.
    EXPECT_EQ(seen.size(), progression::WEEKLY_OBJECTIVE_POOL.size());
    EXPECT_GT(selections.size(), 3u) << "the draw must vary from week to week";
}

// The first week at or after `from` (whole weeks on) whose selection satisfies `fits`.
common::UtcMicros week_where(common::UtcMicros from, const std::function<bool(const std::vector<std::string>&)>& fits) {
    // Week 0 is `from` itself, so the result may equal the start. Moving by whole weeks keeps the
    // weekday and hour of `from`. The limit of 200 turns an impossible condition into a thrown
    // error instead of an endless loop.
    for (int w = 0; w < 200; ++w) {
        const common::UtcMicros t = from + w * kWeek;
        if (fits(progression::weekly_objective_ids_for_week(progression::week_key_for(t)))) return t;
    }
    throw std::runtime_error("no such week");
}

common::UtcMicros monday_of(common::UtcMicros t) {
    // The key is a bare date without an offset, so UTC has to be assumed. The result is Monday at
    // 00:00 UTC.
    const auto parsed = common::parse_iso_instant(progression::week_key_for(t), common::OffsetRule::assume_utc);
    if (!parsed) throw std::runtime_error("week key is not a date");
    return *parsed;
}

bool has(const std::vector<std::string>& ids, const char* id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The event that meets each weekly objective but the challenge one.
RewardSyncEvent event_for(const std::string& objective) {
    if (objective == "debrief_completed") return event_of("debrief_opened");
    if (objective == "reflection_saved") return event_of("note_saved");
    if (objective == "risk_previewed") return event_of("risk_preview_valid", 0.1);
    // Reached for `analysis_used`, which an added indicator meets. `challenge_completed` would
    // land here as well and not be met, so callers must choose weeks or ids without it.
    return event_of("indicator_added");
}

TEST(RewardWeekly, CompletingAWeekEarnsTheBadgeOnceAndLaterWeeksOnlyRecordIt) {
    RewardsFixture f;
    f.sync();
    // No event can complete `challenge_completed` directly, so the test picks weeks in which three
    // events are enough.
    const auto without_challenge = [](const std::vector<std::string>& ids) { return !has(ids, "challenge_completed"); };
    // Sunday 23:59 UTC of a week without the challenge objective.
    const common::UtcMicros first = week_where(TestClock::kStart, without_challenge);
    // The clock moves by a difference, so the target is reduced by the current time. For the week
    // of Monday 2026-03-02, Monday 00:00 plus seven days less 60 seconds is Sunday 2026-03-08
    // 23:59:00.
    f.clock.advance_micros(monday_of(first) + kWeek - 60 * common::kMicrosPerSecond - f.clock.now());
    const std::string week_a = progression::week_key_for(f.clock.now());
    const auto ids_a = progression::weekly_objective_ids_for_week(week_a);

    EXPECT_TRUE(f.sync(session_at("H1"), event_of("drawing_created")).empty());
    EXPECT_FALSE(f.on_disk()["weekly"]["weeks"].contains(week_a)) << "an event no objective counts creates no week";
    EXPECT_TRUE(f.sync(std::nullopt, event_for(ids_a[0])).empty()) << "weekly objectives need a session";
    EXPECT_FALSE(f.on_disk()["weekly"]["weeks"].contains(week_a));

    EXPECT_TRUE(f.sync(session_at("H1"), event_for(ids_a[0])).empty());
    // The same objective a second time adds nothing: after three syncs only two objectives are
    // completed, so the week is not yet finished.
    EXPECT_TRUE(f.sync(session_at("H1"), event_for(ids_a[0])).empty());
    EXPECT_TRUE(f.sync(session_at("H1"), event_for(ids_a[1])).empty());
    ojson weekly = f.service.payload()["weekly"];
    EXPECT_EQ(weekly["week_key"], week_a);
    EXPECT_EQ(weekly["reward_unlocked"], nullptr);
    EXPECT_EQ(
        statuses(weekly["objectives"]),
        (std::map<std::string, std::string>{{ids_a[0], "completed"}, {ids_a[1], "completed"}, {ids_a[2], "pending"}}));
    EXPECT_EQ(weekly["objectives"][0]["description_key"], "rewards.weekly_objective." + ids_a[0]);

    // One minute later it is Monday: the third objective counts for the new week, not the old one.
    f.clock.advance_seconds(60);
    const std::string week_b = progression::week_key_for(f.clock.now());
    ASSERT_NE(week_a, week_b);
    f.sync(session_at("H1"), event_for(ids_a[2]));
    weekly = f.service.payload()["weekly"];
    EXPECT_EQ(weekly["week_key"], week_b);
    const bool counted_in_b = has(progression::weekly_objective_ids_for_week(week_b), ids_a[2].c_str());
    // Week B may or may not have drawn the third objective. If it did, the status is "completed";
    // if not, the id is absent and the map gives an empty string.
    EXPECT_EQ(statuses(weekly["objectives"])[ids_a[2]], counted_in_b ? "completed" : "");
    // Recent weeks run from newest to oldest, so the last entry is week A whether or not week B
    // was recorded. It stays at two of three.
    EXPECT_EQ(weekly["recent_weeks"].back(),
              (ojson{{"week_key", week_a}, {"reward_unlocked", nullptr}, {"completed_count", 2}, {"total_count", 3}}));

    // Back in a later week without the challenge objective: all three earn the badge, with an event.
    const common::UtcMicros third = week_where(f.clock.now() + kWeek, without_challenge);
    f.clock.advance_micros(third - f.clock.now());
    const std::string week_c = progression::week_key_for(f.clock.now());
    const auto ids_c = progression::weekly_objective_ids_for_week(week_c);
    EXPECT_TRUE(f.sync(session_at("H1"), event_for(ids_c[0])).empty());
    EXPECT_TRUE(f.sync(session_at("H1"), event_for(ids_c[1])).empty());
    EXPECT_EQ(f.sync(session_at("H1"), event_for(ids_c[2])), (std::vector<std::string>{"badge.weekly_practitioner"}));
    ojson disk = f.on_disk();
    EXPECT_EQ(disk["unlocked"]["badge.weekly_practitioner"]["evidence"], (ojson{{"week_key", week_c}}));
    EXPECT_EQ(disk["weekly"]["weeks"][week_c]["reward_unlocked"], "badge.weekly_practitioner");
    EXPECT_EQ(disk["equipped"].size(), 2u) << "a badge is never equipped";

    // A later complete week: recorded, without an event, and the unlock keeps its first evidence.
    const common::UtcMicros fourth = week_where(f.clock.now() + kWeek, without_challenge);
    // Week D repeats the complete set after the badge is already held. The week still gets its own
    // `reward_unlocked` mark, while the unlock and its evidence belong to week C.
    f.clock.advance_micros(fourth - f.clock.now());
    const std::string week_d = progression::week_key_for(f.clock.now());
    std::vector<std::string> all;
    for (const auto& id : progression::weekly_objective_ids_for_week(week_d))
        for (const auto& e : f.sync(session_at("H1"), event_for(id))) all.push_back(e);
    EXPECT_TRUE(all.empty());
    disk = f.on_disk();
    EXPECT_EQ(disk["weekly"]["weeks"][week_d]["reward_unlocked"], "badge.weekly_practitioner");
    EXPECT_EQ(disk["unlocked"]["badge.weekly_practitioner"]["evidence"], (ojson{{"week_key", week_c}}));
    const ojson recent = f.service.payload()["weekly"]["recent_weeks"];
    // Weeks A, C and D each have progress. Week B is stored only if its draw counted the event,
    // which makes the total 3 or 4.
    ASSERT_EQ(recent.size(), counted_in_b ? 4u : 3u);
    EXPECT_EQ(recent[0]["week_key"], week_d);
    EXPECT_EQ(recent[1]["week_key"], week_c);
    EXPECT_EQ(recent[1]["completed_count"], 3);
}

TEST(RewardWeekly, AChallengeUnlockedByTheSameSyncCompletesTheChallengeObjective) {
    RewardsFixture f;
    f.has_data = true;
    f.sync();
    // Both objectives must be drawn in the same week, so that one saved note can meet the first
    // directly and the second through the challenge it completes.
    const common::UtcMicros t = week_where(TestClock::kStart, [](const std::vector<std::string>& ids) {
        return has(ids, "challenge_completed") && has(ids, "reflection_saved");
    });
    f.clock.advance_micros(t - f.clock.now());
    const std::string week = progression::week_key_for(f.clock.now());

    // A challenge step that unlocks nothing does not count.
    f.sync(session_at("H1", 0, 1), std::nullopt);
    EXPECT_FALSE(f.on_disk()["weekly"]["weeks"].contains(week));
    const progression::SavedTradeNote note{"P000000000001", "Respeté el plan."};
    // The note finishes the reflection cycle, and that unlock must already be known when the
    // weekly objectives are evaluated. The weekly step therefore depends on running after the
    // challenge step within the same sync.
    EXPECT_EQ(f.sync(session_at("H1", 0, 1, {note}), event_of("note_saved")),
              (std::vector<std::string>{"challenge.reflection_cycle"}));
    const ojson objectives = f.on_disk()["weekly"]["weeks"][week]["objectives"];
    EXPECT_EQ(objectives["reflection_saved"]["completed"], true);
    EXPECT_EQ(objectives["challenge_completed"]["completed"], true);
    EXPECT_EQ(objectives["challenge_completed"]["completed_at_utc"], f.clock.iso());
}

// Builds a week whose first `completed` ids are done. The argument must lie between 0 and 3, the
// length of the id array; the caller passes `w % 3`, so 0, 1 or 2.
ojson stored_week(int completed) {
    ojson objectives = ojson::object();
    const char* ids[] = {"analysis_used", "debrief_completed", "risk_previewed"};
    for (int i = 0; i < completed; ++i)
        objectives[ids[i]] = {{"completed", true}, {"completed_at_utc", "2025-01-06T10:00:00+00:00"}};
    return {{"objectives", objectives}, {"reward_unlocked", nullptr}};
}

TEST(RewardWeekly, HistoryKeepsTheTwelveNewestWeeksAndPrunesOnlyOnAChange) {
    RewardsFixture f;
    // Thirteen old weeks, stored out of order.
    ojson weeks = ojson::object();
    // `w` counts up from the oldest week: 0 is 20 weeks before the start and 12 is 8 weeks before.
    // The shuffled order shows that the history is ranked by key and not by its position in the
    // file.
    for (int w : {5, 0, 12, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11})
        weeks[progression::week_key_for(TestClock::kStart - (20 - w) * kWeek)] = stored_week(w % 3);
    const std::string oldest = progression::week_key_for(TestClock::kStart - 20 * kWeek);
    const std::string second_oldest = progression::week_key_for(TestClock::kStart - 19 * kWeek);
    // Written before the first sync, so the store finds these weeks when it first loads its
    // document.
    write_text(f.file(), common::dump_pretty({{"schema_version", 1},
                                              {"updated_at_utc", "2025-01-01T00:00:00+00:00"},
                                              {"unlocked", ojson::object()},
                                              {"equipped", ojson::object()},
                                              {"historical_challenges", ojson::object()},
                                              {"weekly", {{"weeks", weeks}}}}));

    // Catalogue unlocks leave the weeks alone.
    f.sync();
    EXPECT_EQ(f.on_disk()["weekly"]["weeks"].size(), 13u);
    ojson recent = f.service.payload()["weekly"]["recent_weeks"];
    ASSERT_EQ(recent.size(), 12u);
    EXPECT_EQ(recent[0]["week_key"], progression::week_key_for(TestClock::kStart - 8 * kWeek));
    // The newest stored week has `w` = 12 and 12 % 3 = 0 completed objectives; the one after it
    // has `w` = 11 and 11 % 3 = 2.
    EXPECT_EQ(recent[0]["completed_count"], 0);
    EXPECT_EQ(recent[1]["completed_count"], 2);

    // A weekly change this week leaves the twelve greatest keys: the current one and eleven old.
    const auto ids = progression::weekly_objective_ids_for_week(progression::week_key_for(f.clock.now()));
    // No event meets the challenge objective directly, so if it comes first the second id is used.
    // The three ids are distinct, so that one cannot be the challenge as well.
    f.sync(session_at("H1"), event_for(ids[0] == "challenge_completed" ? ids[1] : ids[0]));
    const ojson stored = f.on_disk()["weekly"]["weeks"];
    // The new week makes fourteen entries, so two must go: the weeks 20 and 19 weeks back, checked
    // below.
    EXPECT_EQ(stored.size(), 12u);
    EXPECT_FALSE(stored.contains(oldest));
    EXPECT_FALSE(stored.contains(second_oldest));
    EXPECT_TRUE(stored.contains(progression::week_key_for(f.clock.now())));
}

// ---- Damaged documents -------------------------------------------------------------------------

TEST(RewardDocument, ADamagedFileIsCopiedAsideAndTheDefaultsAreEarnedAgain) {
    RewardsFixture f;
    // JSON that ends in the middle of a value, so parsing fails and the store has to start from an
    // empty state.
    write_text(f.file(), "{\"unlocked\": ");
    EXPECT_EQ(f.sync(), (std::vector<std::string>{"theme.base", "emblem.apprentice"}));
    const auto names = folder_names(f.file().parent_path());
    ASSERT_EQ(names.size(), 2u);
    // The name carries the clock's UTC time. It comes before `rewards_state.json` because "c"
    // sorts before "j". The copy keeps the damaged bytes exactly, and the second name is the
    // freshly saved state.
    EXPECT_EQ(names[0], "rewards_state.corrupted.20260302T100000Z.json");
    EXPECT_EQ(read_text(f.file().parent_path() / names[0]), "{\"unlocked\": ");
    EXPECT_EQ(f.on_disk()["equipped"]["theme"], "theme.base");
}

TEST(RewardDocument, InnerValuesOfTheWrongKindNeitherCrashNorCount) {
    RewardsFixture f;
    f.has_data = true;
    const std::string week = progression::week_key_for(f.clock.now());
    // Parses as a document, but places wrong kinds inside: a number for a time, a theme and a
    // whole challenge, text where a flag or a record belongs, an array where an object belongs,
    // and a list mixing one timeframe with a number and a null. The checks below follow each of
    // them: odd values may be shown as they are, but must not count as progress.
    write_text(f.file(), common::dump_pretty(ojson{
                             {"schema_version", 1},
                             {"unlocked", {{"theme.base", {{"reward_id", "theme.base"}, {"unlocked_at_utc", 5}}}}},
                             {"equipped", {{"theme", 42}, {"profile_emblem", nullptr}}},
                             {"historical_challenges",
                              {{"challenge.reflection_cycle", 5},
                               {"challenge.multi_timeframe_replay",
                                {{"objectives", {{"two_timeframes", "yes"}}},
                                 {"tracked_context", {{"seen_timeframes", {"H4", 3, nullptr}}}}}},
                               {"challenge.risk_calculated_session",
                                {{"objectives", ojson::array()}, {"tracked_context", {{"risk_previewed", "true"}}}}}}},
                             {"weekly",
                              {{"weeks",
                                {{week, {{"objectives", {{"analysis_used", {{"completed", 1}}}, {"x", 3}}}}},
                                 {"2026-01-05", {{"objectives", ojson::object()}, {"reward_unlocked", 9}}}}}}}}));

    // theme.base is unlocked already; the emblem fills its null slot; the stored theme stays.
    EXPECT_EQ(f.sync(), (std::vector<std::string>{"emblem.apprentice"}));
    ojson payload = f.service.payload();
    // The two slots differ: a null emblem counts as empty and is filled, while the number 42
    // counts as taken and is kept.
    EXPECT_EQ(payload["equipped"], (ojson{{"theme", 42}, {"profile_emblem", "emblem.apprentice"}}));
    EXPECT_EQ(catalog_entry(payload, "theme.base")["unlocked_at_utc"], 5);
    EXPECT_EQ(statuses(challenge_entry(payload, "challenge.multi_timeframe_replay")["objectives"]),
              (std::map<std::string, std::string>{{"two_timeframes", "pending"}}));
    EXPECT_EQ(payload["weekly"]["objectives"].size(), 3u);
    // Even if this week drew `analysis_used`, its stored `completed` is the number 1 and not the
    // boolean true, so it remains pending.
    for (const auto& o : payload["weekly"]["objectives"]) EXPECT_EQ(o["status"], "pending");

    // A string "true" is no note; one more timeframe beside the stored H4 makes two.
    EXPECT_EQ(f.sync(session_at("M5")), (std::vector<std::string>{"challenge.multi_timeframe_replay"}));
    EXPECT_EQ(
        f.on_disk()["historical_challenges"]["challenge.multi_timeframe_replay"]["tracked_context"]["seen_timeframes"],
        (ojson{"H4", "M5"}));
    EXPECT_EQ(
        statuses(challenge_entry(f.service.payload(), "challenge.risk_calculated_session")["objectives"]),
        (std::map<std::string, std::string>{{"order_after_risk_preview", "pending"}, {"risk_previewed", "pending"}}));
    const progression::SavedTradeNote note{"P000000000001", "Nota"};
    // The stored progress of this challenge was the number 5. It is treated as no progress at all,
    // and the challenge can still be completed from the start by one sync with a closed trade and
    // a note.
    EXPECT_EQ(f.sync(session_at("M5", 0, 1, {note})), (std::vector<std::string>{"challenge.reflection_cycle"}));
}

}  // namespace
}  // namespace corvane::testing
