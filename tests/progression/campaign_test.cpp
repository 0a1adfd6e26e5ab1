// The guided campaign over a real campaign_state.json: the seven missions advanced by session
// snapshots and the router's events, guided-session claims and refusals, the deletion policy, a
// deleted primary session replaced by the next one synced, mission 7's notes dropped with its
// slot, the resync from saved sessions and damaged documents.

#include "corvane_backtester/progression/campaign.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "progression_fixture.hpp"

namespace corvane::testing {
namespace {

using progression::CampaignEvent;
using progression::CampaignSavedSession;
using progression::CampaignService;
using progression::CampaignSessionSource;
using progression::CampaignSessionView;
using progression::CampaignStore;

// These are missions 1 and 7, the two that take a guided session. Mission 1 fills
// primary_session_id and mission 7 fills independent_session_id.
constexpr const char* kIgnite = "tavine.ignite";
constexpr const char* kIndependent = "tavine.independent_replay";

// A live session as the router would snapshot it, moved by the test.
class Replay {
public:
    // A new Replay shows bars but has no last_processed_time, so it stands for a session that was
    // opened and never played. Call step() before expecting first_bar_processed.
    explicit Replay(std::string id, std::size_t bars = 40) {
        view_.session_id = std::move(id);
        view_.visible_bars = bars;
    }
    const CampaignSessionView& view() const { return view_; }
    const std::string& id() const { return view_.session_id; }

    // The processed time follows from the bar total, one minute (60'000'000 microseconds) per bar:
    // the default 40 bars plus one step give 41 bars and kStart + 41 minutes. step(0) would mark a
    // bar as processed without adding one.
    Replay& step(std::size_t bars = 1) {
        view_.visible_bars += bars;
        view_.last_processed_time = TestClock::kStart + static_cast<long long>(view_.visible_bars) * 60'000'000;
        return *this;
    }
    // The comma expression counts first and then yields *this, so calls can be chained. The tests
    // compare this count with the one noted when the mission was entered.
    Replay& add_indicator() { return ++view_.indicator_count, *this; }
    Replay& report_drawing() { return ++view_.drawing_activity_count, *this; }
    // A stop is given unless the test passes std::nullopt, so a test that needs a position without
    // one has to say so.
    Replay& open(const std::string& position_id, std::optional<double> stop_loss = 1.095) {
        view_.open_positions.push_back({position_id, stop_loss});
        return *this;
    }
    // Closes the open position at kStart + micros.
    Replay& close(const std::string& position_id, long long micros = 1'500'000) {
        // The close time depends on the micros argument alone and not on the bars stepped, so two
        // closes with the default share the time kStart + 1.5 s.
        auto& open = view_.open_positions;
        const auto it =
            std::find_if(open.begin(), open.end(), [&](const auto& p) { return p.position_id == position_id; });
        // A wrong id is a mistake in the test itself. Throwing stops the test there, rather than
        // letting a snapshot without the trade pass an expectation of no events.
        if (it == open.end()) throw std::logic_error("no open position " + position_id);
        // The trade is recorded before the erase because it still reads the stop through the
        // iterator, which the erase invalidates. The stop goes into the closed trade, so evidence
        // of a stopped trade survives the close.
        view_.closed_trades.push_back({position_id, TestClock::kStart + micros, it->stop_loss_at_open});
        open.erase(it);
        return *this;
    }
    // Gives the close time in the text form the debrief call must match character for character.
    // It throws for a position that is still open.
    std::string close_text(const std::string& position_id) const {
        for (const auto& t : view_.closed_trades)
            if (t.position_id == position_id) return common::iso_utc(t.close_time);
        throw std::logic_error("no closed trade " + position_id);
    }

private:
    CampaignSessionView view_;
};

// "kind:mission[:objective]" per event, to compare sequences at a glance.
std::vector<std::string> kinds(const std::vector<CampaignEvent>& events) {
    // An event about a whole mission has no objective id, so its text ends at the mission:
    // "mission_completed:tavine.ignite" against
    // "objective_completed:tavine.ignite:session_started".
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(e.kind + ":" + e.mission_id + (e.objective_id ? ":" + *e.objective_id : ""));
    return out;
}

// A campaign in a temporary folder of its own, under a clock the test moves. Members are
// initialised in declaration order, and the store needs tmp and clock while the service needs
// store and has_data, so keep them in this order.
struct CampaignFixture {
    TempDir tmp;
    TestClock clock;
    // Shared and atomic because the service's callback holds its own pointer to the flag. A test
    // that stores false here changes what the next sync sees without rebuilding the service.
    std::shared_ptr<std::atomic<bool>> has_data = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<CampaignStore> store = std::make_shared<CampaignStore>(tmp.path(), clock.clock());
    CampaignService service{store, [d = has_data] { return d->load(); }};
    int next_position = 0;

    fs::path file() const { return tmp.path() / "campaign_state.json"; }
    // Reads through the store, not the file, so it also shows notes that a pass adopted in memory
    // and has not written yet. Tests that care about persistence parse file() instead.
    ojson notes() const { return store->load().tracked_context; }
    // An empty string covers both no current mission and an id that is not text, so callers can
    // compare without a type check.
    std::string current() const {
        const auto id = store->load().current_mission_id;
        return id.is_string() ? id.get<std::string>() : "";
    }
    // Returns 0 when the current id names no defined mission. Since 0 is below every real order,
    // complete_current_mission() asserts on it first.
    int current_order() const {
        const auto* mission = progression::find_mission(current());
        return mission ? mission->order : 0;
    }
    std::string new_position_id() { return "pos-" + std::to_string(++next_position); }

    // Does what the current mission asks in the session, until the mission is over.
    void complete_current_mission(Replay& s) {
        // The order is read before anything is synced, because the last assertion compares it with
        // the order afterwards. A failed ASSERT leaves only this function, so a caller that loops
        // must check HasFatalFailure itself.
        const int order = current_order();
        ASSERT_GT(order, 0);
        // Moves the clock between missions, so that changes made in different missions do not fall
        // on the same instant.
        clock.advance_seconds(5);
        switch (order) {
            case 1:
                // One step is enough: it sets last_processed_time, and has_data starts out true,
                // so the three objectives complete in the same sync.
                service.sync(s.step().view());
                break;
            case 2:
                // Five bars and one more indicator, both counted from the values noted when the
                // mission was entered. Adding one works even if the session already had
                // indicators, as with the replacement session that starts with two.
                service.sync(s.step(5).add_indicator().view());
                break;
            case 3:
                // The session itself does not change here. The evidence is the volume passed
                // beside it, which has to be above 0.
                service.sync_risk_preview(s.view(), 0.5);
                break;
            case 4:
                service.sync(s.open(new_position_id()).view());
                break;
            case 5: {
                // Normally mission 4 has left followed_position_id behind. After the primary
                // session was replaced that note is gone, so a new position is opened and must be
                // picked up before it can be closed.
                const ojson n = notes();
                if (!n.contains("followed_position_id")) {
                    service.sync(s.open(new_position_id()).view());
                    ASSERT_TRUE(notes().contains("followed_position_id"));
                }
                service.sync(s.close(notes()["followed_position_id"].get<std::string>()).view());
                break;
            }
            case 6: {
                // Same case as in mission 5: a replacement session has no trade from earlier
                // missions, so one is opened and closed here. The open is synced on its own first,
                // so the campaign sees the position before it becomes a trade.
                if (!notes().contains("trade_position_id")) {
                    const std::string id = new_position_id();
                    service.sync(s.open(id).view());
                    service.sync(s.close(id, 9'000'000).view());
                }
                const std::string trade = notes()["trade_position_id"].get<std::string>();
                // The debrief is given the close time taken from the session, so it matches the
                // noted trade for a close at any time.
                service.sync_debrief_opened(s.view(), trade, s.close_text(trade));
                service.sync_note_saved(s.view(), trade);
                break;
            }
            default:
                FAIL() << "mission 7 is driven by its own session";
        }
        // Checks for exactly one mission of progress: finishing too little or running on into the
        // next mission both fail here.
        ASSERT_EQ(current_order(), order + 1) << "mission " << order << " did not complete";
    }

    // Starts the campaign with `primary` as mission 1's guided session and plays it up to the
    // mission of that order.
    void advance_to(Replay& primary, int order) {
        // Mission 1 is claimed rather than adopted, so the given session holds the primary slot
        // before its first sync. The order can be at most 7, since mission 7 has no case in
        // complete_current_mission().
        service.start();
        ASSERT_TRUE(service.register_guided_session(kIgnite, primary.id(), primary.view().visible_bars));
        while (current_order() < order) {
            complete_current_mission(primary);
            // Without this check the loop would never end: a mission that fails to complete leaves
            // the order unchanged. Callers assert the order again afterwards, because this return
            // ends the helper and not the test.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
};

TEST(CampaignPayload, AFreshCampaignIsNotStartedAndNeverWritten) {
    CampaignFixture f;
    const ojson payload = f.service.payload();
    // Comparing the dumped text also fixes the key order and the number format, such as 0.0 for
    // the progress, which a comparison by value would let change.
    EXPECT_EQ(payload["campaign"].dump(),
              R"({"id":"path_of_the_tavine","status":"not_started","dismissed":false,"started_at_utc":null,)"
              R"("completed_at_utc":null,"completed":0,"total":7,"progress_pct":0.0})");
    EXPECT_TRUE(payload["current_mission"].is_null());
    ASSERT_EQ(payload["missions"].size(), 7u);
    EXPECT_EQ(
        payload["missions"][0].dump(),
        R"({"id":"tavine.ignite","order":1,"title_key":"campaign.tavine.ignite.title",)"
        R"("description_key":"campaign.tavine.ignite.description","status":"locked","cta_key":"open_quick_start",)"
        R"("objectives":[{"objective_id":"symbol_available","description_key":"campaign.objective.symbol_available",)"
        R"("status":"pending"},{"objective_id":"session_started","description_key":)"
        R"("campaign.objective.session_started","status":"pending"},{"objective_id":"first_bar_processed",)"
        R"("description_key":"campaign.objective.first_bar_processed","status":"pending"}]})");
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(payload["missions"][i]["order"], i + 1);
        EXPECT_EQ(payload["missions"][i]["status"], "locked");
    }
    // The sixth objective of mission 7 has an id of its own but shares its description key with
    // mission 6's reflection_saved, so the key cannot be derived from the id.
    const ojson& last = payload["missions"][6]["objectives"][5];
    EXPECT_EQ(last["objective_id"], "reflection_saved_independent");
    EXPECT_EQ(last["description_key"], "campaign.objective.reflection_saved");

    Replay s("s1");
    // The snapshot holds everything mission 1 asks for, so the empty result comes from the
    // campaign's status and not from missing evidence.
    EXPECT_TRUE(f.service.sync(s.step().view()).empty());
    EXPECT_EQ(f.service.pause()["campaign"]["status"], "not_started");
    EXPECT_EQ(f.service.resume()["campaign"]["status"], "not_started");
    EXPECT_FALSE(f.service.allows_guided_session(std::string(kIgnite)));
    // Checked last, so it covers the payload read, the sync, pause, resume and the refused claim
    // together.
    EXPECT_FALSE(fs::exists(f.file())) << "nothing changed, nothing may be written";
}

TEST(CampaignLifecycle, StartsOnceAndPausingStopsSync) {
    CampaignFixture f;
    const ojson first = f.service.start();
    EXPECT_EQ(first["campaign"]["status"], "active");
    EXPECT_EQ(first["campaign"]["started_at_utc"], f.clock.iso());
    EXPECT_EQ(first["current_mission"]["id"], kIgnite);
    EXPECT_EQ(first["current_mission"]["status"], "in_progress");
    const std::string written = read_text(f.file());

    f.clock.advance_seconds(60);
    // The clock has moved by 60 seconds, so an equal payload shows that started_at_utc was kept
    // and not set again.
    EXPECT_EQ(f.service.start(), first);
    EXPECT_EQ(read_text(f.file()), written);

    Replay s("s1");
    EXPECT_EQ(f.service.pause()["campaign"]["status"], "paused");
    EXPECT_EQ(f.service.pause()["campaign"]["status"], "paused");
    // The same view is synced again after the resume and then completes mission 1. Evidence seen
    // while paused is not lost, because a snapshot carries the session's whole state and not just
    // what changed.
    EXPECT_TRUE(f.service.sync(s.step().view()).empty());
    EXPECT_FALSE(f.notes().contains("primary_session_id")) << "a paused campaign adopts nothing";
    EXPECT_EQ(f.service.start()["campaign"]["status"], "paused") << "never restarted";

    EXPECT_EQ(f.service.resume()["campaign"]["status"], "active");
    EXPECT_EQ(
        kinds(f.service.sync(s.view())),
        (std::vector<std::string>{
            "objective_completed:tavine.ignite:symbol_available", "objective_completed:tavine.ignite:session_started",
            "objective_completed:tavine.ignite:first_bar_processed", "mission_completed:tavine.ignite"}));
    EXPECT_EQ(f.notes()["primary_session_id"], "s1") << "the first session synced in mission 1 is adopted";
    EXPECT_EQ(f.current(), "tavine.read_market");
}

TEST(CampaignMissions, SevenMissionsFromRealEvidence) {
    CampaignFixture f;
    std::vector<double> progress;
    // Reads the progress after each sync that completes a mission and passes the events on as
    // text. With the value taken at the start, a full run gives eight entries for seven missions.
    const auto sync = [&](const std::vector<CampaignEvent>& events) {
        for (const auto& e : events)
            if (e.kind == "mission_completed") progress.push_back(f.service.payload()["campaign"]["progress_pct"]);
        return kinds(events);
    };
    using Kinds = std::vector<std::string>;
    progress.push_back(f.service.start()["campaign"]["progress_pct"]);

    // Mission 1: no market data yet, the claimed session, then its first bar.
    f.has_data->store(false);
    Replay p("primary", 39);
    ASSERT_TRUE(f.service.allows_guided_session(std::string(kIgnite)));
    ASSERT_TRUE(f.service.register_guided_session(kIgnite, p.id(), 39));
    // The session has 39 visible bars but no processed time, so it counts as started and its first
    // bar as not processed. Visible bars alone are not enough for that objective.
    EXPECT_EQ(sync(f.service.sync(p.view())), (Kinds{"objective_completed:tavine.ignite:session_started"}));
    EXPECT_EQ(sync(f.service.sync(p.step().view())), (Kinds{"objective_completed:tavine.ignite:first_bar_processed"}));
    f.has_data->store(true);
    // The view is unchanged since the last sync. Only the data flag differs, so the flag has to be
    // asked for again on a later sync.
    EXPECT_EQ(sync(f.service.sync(p.view())),
              (Kinds{"objective_completed:tavine.ignite:symbol_available", "mission_completed:tavine.ignite"}));
    // The baseline is the bar count at the moment mission 1 completed, 39 + 1 = 40, and not the 39
    // given when the session was claimed.
    EXPECT_EQ(f.notes()["m2_start_bar_count"], 40);

    // Mission 2: five bars from the 40 it was entered at, then an indicator.
    const std::string before = read_text(f.file());
    f.clock.advance_seconds(30);
    // 44 visible bars less the baseline of 40 make 4, one short of the five needed. The next step
    // brings 45 and the evidence records 5.
    EXPECT_TRUE(f.service.sync(p.step(4).view()).empty());
    // The clock moved 30 seconds before that sync, so identical bytes also rule out a file
    // rewritten with nothing but a new time.
    EXPECT_EQ(read_text(f.file()), before) << "a sync that finds nothing new writes nothing";
    EXPECT_EQ(sync(f.service.sync(p.step().view())), (Kinds{"objective_completed:tavine.read_market:bars_advanced"}));
    EXPECT_EQ(f.store->load().missions.find("tavine.read_market")->objectives.find("bars_advanced")->evidence,
              (ojson{{"bars", 5}}));
    EXPECT_EQ(
        sync(f.service.sync(p.report_drawing().view())),
        (Kinds{"objective_completed:tavine.read_market:indicator_or_drawing", "mission_completed:tavine.read_market"}));
    // Either kind of activity is enough, and the evidence keeps which one it was. Here the drawing
    // alone completes the objective.
    EXPECT_EQ(f.store->load().missions.find("tavine.read_market")->objectives.find("indicator_or_drawing")->evidence,
              (ojson{{"indicator", false}, {"drawing", true}}));

    // Mission 3: a preview of 0 lots (or none) proves nothing; a trade made now is known to
    // mission 4 and never becomes its position.
    EXPECT_TRUE(f.service.sync_risk_preview(p.view(), 0.0).empty());
    EXPECT_TRUE(f.service.sync_risk_preview(p.view(), std::nullopt).empty());
    // Opening and closing before the sync makes the position appear only as a closed trade, so the
    // ids noted on entering mission 4 must include closed trades too.
    EXPECT_TRUE(f.service.sync(p.open("early").close("early").view()).empty());
    EXPECT_EQ(
        sync(f.service.sync_risk_preview(p.view(), 0.5)),
        (Kinds{"objective_completed:tavine.plan_risk:risk_preview_valid",
               "objective_completed:tavine.plan_risk:sl_distance_valid",
               "objective_completed:tavine.plan_risk:volume_from_backend", "mission_completed:tavine.plan_risk"}));
    EXPECT_EQ(f.notes()["m4_known_ids"], (ojson{"early"}));

    // Mission 4: the first new position, with its stop; mission 5 then tracks it silently.
    EXPECT_TRUE(f.service.sync(p.step().view()).empty());
    EXPECT_EQ(
        sync(f.service.sync(p.open("pos-a", 1.0932).view())),
        (Kinds{"objective_completed:tavine.first_execution:position_opened",
               "objective_completed:tavine.first_execution:sl_defined",
               "objective_completed:tavine.first_execution:via_engine", "mission_completed:tavine.first_execution"}));
    // position_tracked gets no event of its own in the list above, so it has to be read from the
    // stored state. A caller that counts events would miss it.
    const progression::CampaignState entered = f.store->load();
    const auto* manage = entered.missions.find("tavine.manage_position");
    ASSERT_TRUE(manage);
    EXPECT_TRUE(manage->objectives.find("position_tracked")->completed);
    EXPECT_EQ(manage->objectives.find("position_tracked")->evidence, (ojson{{"position_id", "pos-a"}}));

    // Mission 5: the followed position closes.
    EXPECT_EQ(sync(f.service.sync(p.close("pos-a", 7'250'000).view())),
              (Kinds{"objective_completed:tavine.manage_position:trade_closed",
                     "objective_completed:tavine.manage_position:journal_registered",
                     "mission_completed:tavine.manage_position"}));
    // kStart plus 7'250'000 microseconds, written with six decimals and a +00:00 offset. The
    // debrief calls below depend on this exact text.
    const std::string close_time = "2026-03-02T10:00:07.250000+00:00";
    EXPECT_EQ(f.service.payload()["current_mission"]["trade_ref"],
              (ojson{{"position_id", "pos-a"}, {"close_time", close_time}}));
    EXPECT_EQ(f.service.payload()["current_mission"]["session_ref"], "primary");

    // Mission 6: the debrief must name that trade and its close time exactly.
    for (const auto& [id, time] : std::vector<std::pair<std::string, std::string>>{
             {"pos-a", "2026-03-02T10:00:07.250000Z"},
             {"pos-a", "2026-03-02T10:00:07.25+00:00"},
             {"early", p.close_text("early")},
         })
        EXPECT_TRUE(f.service.sync_debrief_opened(p.view(), id, time).empty()) << id << " " << time;
    EXPECT_TRUE(f.service.sync_note_saved(p.view(), "early").empty());
    EXPECT_EQ(sync(f.service.sync_debrief_opened(p.view(), "pos-a", close_time)),
              (Kinds{"objective_completed:tavine.close_loop:debrief_opened"}));
    EXPECT_EQ(
        sync(f.service.sync_note_saved(p.view(), "pos-a")),
        (Kinds{"objective_completed:tavine.close_loop:reflection_saved",
               "objective_completed:tavine.close_loop:reflection_persisted", "mission_completed:tavine.close_loop"}));
    // The primary session has just been synced and still does not take mission 7's slot, so the
    // independent slot has to be filled by another session.
    EXPECT_FALSE(f.notes().contains("independent_session_id"));
    EXPECT_TRUE(f.service.sync(p.step(20).view()).empty()) << "the primary session is not mission 7's";

    // Mission 7: a session of its own, ten bars, a preview, a stopped trade and its note.
    ASSERT_TRUE(f.service.allows_guided_session(std::string(kIndependent)));
    Replay solo("solo", 120);
    // The 120 given here is the baseline of mission 7. The bars the session showed before the
    // claim do not count towards the ten.
    ASSERT_TRUE(f.service.register_guided_session(kIndependent, solo.id(), 120));
    EXPECT_EQ(f.service.payload()["current_mission"]["session_ref"], "solo");
    EXPECT_EQ(f.service.payload()["current_mission"]["trade_ref"]["position_id"], "pos-a");
    Replay other("other", 300);
    EXPECT_TRUE(f.service.sync(other.step().view()).empty()) << "the claimed slot follows its own session";
    // 129 bars less 120 make 9, so being another session than the primary is proved but the ten
    // bars are not. One more step gives 130 and completes them.
    EXPECT_EQ(sync(f.service.sync(solo.step(9).view())),
              (Kinds{"objective_completed:tavine.independent_replay:new_session"}));
    EXPECT_EQ(sync(f.service.sync(solo.step().view())),
              (Kinds{"objective_completed:tavine.independent_replay:bars_advanced_10"}));
    EXPECT_EQ(sync(f.service.sync_risk_preview(solo.view(), 0.2)),
              (Kinds{"objective_completed:tavine.independent_replay:risk_previewed"}));
    EXPECT_EQ(sync(f.service.sync(solo.open("pos-s").view())),
              (Kinds{"objective_completed:tavine.independent_replay:position_opened_with_sl"}));
    EXPECT_EQ(sync(f.service.sync(solo.close("pos-s").view())),
              (Kinds{"objective_completed:tavine.independent_replay:position_closed"}));
    // The last objective brings three events in order: objective, mission, campaign. The campaign
    // event carries mission 7's id, since it is raised by that mission's completion.
    EXPECT_EQ(sync(f.service.sync_note_saved(solo.view(), "pos-s")),
              (Kinds{"objective_completed:tavine.independent_replay:reflection_saved_independent",
                     "mission_completed:tavine.independent_replay", "campaign_completed:tavine.independent_replay"}));

    const ojson done = f.service.payload();
    EXPECT_EQ(done["campaign"]["status"], "completed");
    // The clock has stood still since mission 2, so the completion time can be compared with the
    // current one.
    EXPECT_EQ(done["campaign"]["completed_at_utc"], f.clock.iso());
    EXPECT_TRUE(done["current_mission"].is_null());
    // Completed missions over seven as a percentage with two decimals: 1 of 7 is 14.2857 and shows
    // as 14.29, and 3 of 7 is 42.857 and shows as 42.86.
    EXPECT_EQ(progress, (std::vector<double>{0.0, 14.29, 28.57, 42.86, 57.14, 71.43, 85.71, 100.0}));
    EXPECT_TRUE(f.service.sync(solo.step().view()).empty());

    // Everything reached the file: another store reads the same campaign.
    CampaignStore reread(f.tmp.path(), f.clock.clock());
    EXPECT_EQ(progression::build_campaign_payload(reread.load()), done);
}

TEST(CampaignMissions, OneSyncRunsThroughEveryMissionItsEvidenceCompletes) {
    CampaignFixture f;
    f.service.start();
    Replay s("s1");
    // Mission 1 adopts the session; mission 2 is entered at its 41 bars and measures from there.
    EXPECT_EQ(
        kinds(f.service.sync(s.step().add_indicator().view())),
        (std::vector<std::string>{
            "objective_completed:tavine.ignite:symbol_available", "objective_completed:tavine.ignite:session_started",
            "objective_completed:tavine.ignite:first_bar_processed", "mission_completed:tavine.ignite"}));
    EXPECT_EQ(f.notes()["m2_start_indicator_count"], 1);
    // A risk preview given while mission 2 completes carries on into mission 3.
    EXPECT_EQ(kinds(f.service.sync_risk_preview(s.step(5).add_indicator().view(), 1.0)).size(), 3u + 4u);
    EXPECT_EQ(f.current(), "tavine.first_execution");
}

TEST(CampaignMissions, AFirstNewPositionWithoutStopStallsTheExecutionMission) {
    CampaignFixture f;
    Replay p("p");
    f.advance_to(p, 4);
    ASSERT_EQ(f.current_order(), 4);
    const std::string before = read_text(f.file());
    // The mission settles on the first new position, whatever its stop. sl_defined cannot complete
    // for it, while the other two objectives do.
    EXPECT_EQ(kinds(f.service.sync(p.open("naked", std::nullopt).view())),
              (std::vector<std::string>{"objective_completed:tavine.first_execution:position_opened",
                                        "objective_completed:tavine.first_execution:via_engine"}));
    // A later position with a stop does not take over, so the mission stays open. Swapping the
    // followed position here would change what followed_position_id means to mission 5.
    EXPECT_TRUE(f.service.sync(p.open("stopped", 1.09).view()).empty());
    EXPECT_TRUE(f.service.sync(p.close("naked").view()).empty()) << "still the same position once closed";
    EXPECT_EQ(f.notes()["followed_position_id"], "naked");
    EXPECT_EQ(f.current_order(), 4);
    // Although the mission is stalled, two of its objectives completed, so this pass did write the
    // file.
    EXPECT_NE(read_text(f.file()), before);
}

TEST(CampaignMissions, NotesOfAPassThatCompletesNothingWaitForTheNextChange) {
    CampaignFixture f;
    Replay p("p");
    f.advance_to(p, 3);
    // Forgetting the session is a change and is written at once. The file is read after it, so the
    // comparison below covers the sync alone.
    ASSERT_TRUE(f.service.forget_completed_guided_session("p"));
    // The replacement is adopted in memory: the pass completed nothing, so nothing is written.
    const std::string before = read_text(f.file());
    f.clock.advance_seconds(10);
    Replay r("r");
    EXPECT_TRUE(f.service.sync(r.view()).empty());
    // The role comes from the state in memory, which already knows the new session while the file
    // does not. Until the next write, a restart would lose this adoption.
    EXPECT_EQ(f.service.guided_session_deletion_policy("r").demo_role, "primary");
    EXPECT_EQ(read_text(f.file()), before);
    // The next change carries the note with it.
    f.service.pause();
    const ojson stored = ojson::parse(read_text(f.file()));
    EXPECT_EQ(stored["tracked_context"]["primary_session_id"], "r");
    EXPECT_EQ(stored["status"], "paused");
}

TEST(CampaignClaims, OnlyTheCurrentGuidedMissionWithAnEmptySlotTakesASession) {
    // Each row is a whole campaign document, so a claim can be tested in states that would take
    // many syncs to reach. An empty mission stands for an ordinary session that claims nothing.
    struct Row {
        const char* what;
        const char* status;
        ojson current;
        ojson notes;
        std::optional<std::string> mission;
        bool allowed;
    };
    // A slot counts as taken when it holds anything, even a number. Being the current mission is
    // not enough either: mission 3 is refused because it takes no guided session.
    const std::vector<Row> rows = {
        {"ordinary session", "active", kIgnite, ojson::object(), std::nullopt, false},
        {"mission 1, empty slot", "active", kIgnite, ojson::object(), kIgnite, true},
        {"mission 1, slot taken", "active", kIgnite, {{"primary_session_id", "p"}}, kIgnite, false},
        {"mission 1 when paused", "paused", kIgnite, ojson::object(), kIgnite, false},
        {"mission 1 not started", "not_started", nullptr, ojson::object(), kIgnite, false},
        {"mission 7 while mission 3", "active", "tavine.plan_risk", {{"primary_session_id", "p"}}, kIndependent, false},
        {"mission 3 is not guided",
         "active",
         "tavine.plan_risk",
         {{"primary_session_id", "p"}},
         "tavine.plan_risk",
         false},
        {"mission 7, empty slot", "active", kIndependent, {{"primary_session_id", "p"}}, kIndependent, true},
        {"mission 7, slot taken", "active", kIndependent, {{"independent_session_id", "i"}}, kIndependent, false},
        {"mission 1 while mission 7", "active", kIndependent, ojson::object(), kIgnite, false},
        {"unknown mission", "active", kIgnite, ojson::object(), "tavine.unknown", false},
        {"completed", "completed", nullptr, ojson::object(), kIndependent, false},
        {"slot holding a number", "active", kIgnite, {{"primary_session_id", 7}}, kIgnite, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CampaignFixture f;
        // The document has to be written before the service is asked for anything, so that the
        // first read finds it.
        write_text(f.file(), ojson{{"schema_version", 1},
                                   {"status", row.status},
                                   {"current_mission_id", row.current},
                                   {"tracked_context", row.notes}}
                                 .dump());
        EXPECT_EQ(f.service.allows_guided_session(row.mission), row.allowed);
        // Registering needs a mission id, so the row for an ordinary session ends with the check
        // above.
        if (!row.mission) continue;
        const ojson before = f.notes();
        // The answer of register_guided_session() must agree with allows_guided_session() in every
        // row. A caller may ask first, but the claim checks again by itself.
        EXPECT_EQ(f.service.register_guided_session(*row.mission, "new", 77), row.allowed);
        if (!row.allowed) {
            EXPECT_EQ(f.notes(), before) << "a refused claim changes nothing";
            continue;
        }
        const char* slot = *row.mission == kIgnite ? "primary_session_id" : "independent_session_id";
        EXPECT_EQ(f.notes()[slot], "new");
        // Unlike an adoption by a sync, a claim is written at once, so the slot is checked in the
        // file as well as in memory.
        EXPECT_EQ(ojson::parse(read_text(f.file()))["tracked_context"][slot], "new");
        if (*row.mission == kIndependent) EXPECT_EQ(f.notes()["m7_start_bar_count"], 77);
        EXPECT_FALSE(f.service.allows_guided_session(row.mission));
        EXPECT_FALSE(f.service.register_guided_session(*row.mission, "second", 1)) << "the slot is taken now";
        EXPECT_EQ(f.notes()[slot], "new");
    }
}

TEST(CampaignClaims, ConcurrentClaimsOfOneSlotLetOneSessionIn) {
    // One round could let the threads run one after the other by chance, so the race is tried
    // eight times, with a new campaign each time.
    for (int round = 0; round < 8; ++round) {
        CampaignFixture f;
        f.service.start();
        // Both threads wait here until the other has arrived, so that the two claims start as
        // close together as possible.
        std::barrier gate(2);
        std::atomic<int> claimed = 0;
        const auto claim = [&](const std::string& id) {
            gate.arrive_and_wait();
            if (f.service.register_guided_session(kIgnite, id, 10)) ++claimed;
        };
        std::thread a(claim, "a");
        std::thread b(claim, "b");
        // Both threads are joined before anything is checked. They hold references to the gate,
        // the counter and the fixture, which end with this round.
        a.join();
        b.join();
        EXPECT_EQ(claimed.load(), 1);
        EXPECT_TRUE(f.notes()["primary_session_id"] == "a" || f.notes()["primary_session_id"] == "b");
    }
}

TEST(CampaignClaims, DeletionPolicyTellsWhatEachSessionIs) {
    struct Row {
        const char* what;
        const char* status;
        ojson current;
        const char* session;
        const char* expected;
    };
    // Both slots are filled in every row, so the role depends on which slot holds the session, and
    // whether it is finished depends on the mission and the status.
    const ojson notes = {{"primary_session_id", "p"}, {"independent_session_id", "i"}};
    // The primary session is finished once mission 7 is current, and the independent one once the
    // campaign is completed. Only a finished one asks for confirmation, while deletable is true in
    // all five rows.
    const std::vector<Row> rows = {
        {"ordinary", "active", "tavine.plan_risk", "x",
         R"({"is_demo":false,"demo_role":null,"demo_finished":false,"deletable":true,"requires_finished_demo_confirmation":false})"},
        {"primary in mission 3", "active", "tavine.plan_risk", "p",
         R"({"is_demo":true,"demo_role":"primary","demo_finished":false,"deletable":true,"requires_finished_demo_confirmation":false})"},
        {"primary in mission 7", "active", kIndependent, "p",
         R"({"is_demo":true,"demo_role":"primary","demo_finished":true,"deletable":true,"requires_finished_demo_confirmation":true})"},
        {"independent in mission 7", "active", kIndependent, "i",
         R"({"is_demo":true,"demo_role":"independent","demo_finished":false,"deletable":true,"requires_finished_demo_confirmation":false})"},
        {"independent once completed", "completed", nullptr, "i",
         R"({"is_demo":true,"demo_role":"independent","demo_finished":true,"deletable":true,"requires_finished_demo_confirmation":true})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CampaignFixture f;
        write_text(f.file(), ojson{{"schema_version", 1},
                                   {"status", row.status},
                                   {"current_mission_id", row.current},
                                   {"tracked_context", notes}}
                                 .dump());
        EXPECT_EQ(progression::guided_session_policy_json(f.service.guided_session_deletion_policy(row.session)).dump(),
                  row.expected);
    }
    CampaignFixture f;
    // A session in neither slot changes nothing, so the result is false and no file is created.
    EXPECT_FALSE(f.service.forget_completed_guided_session("nobody"));
    EXPECT_FALSE(fs::exists(f.file()));
}

// A primary session deleted during missions 2 to 6: the next session synced takes its place and
// the mission measures from that session again, so its earlier bars and trades never count and
// the campaign still reaches mission 7.
TEST(CampaignGuidedSessions, ADeletedPrimaryIsReplacedByTheNextSessionSynced) {
    for (int order = 2; order <= 6; ++order) {
        SCOPED_TRACE("mission " + std::to_string(order));
        CampaignFixture f;
        Replay p("p");
        f.advance_to(p, order);
        ASSERT_EQ(f.current_order(), order);

        EXPECT_EQ(f.service.guided_session_deletion_policy("p").demo_role, "primary");
        EXPECT_TRUE(f.service.forget_completed_guided_session("p"));
        EXPECT_FALSE(f.notes().contains("primary_session_id"));
        // The slot is already empty, so a repeated call reports that nothing was forgotten.
        EXPECT_FALSE(f.service.forget_completed_guided_session("p"));
        EXPECT_FALSE(f.service.allows_guided_session(std::string(kIgnite))) << "mission 1 is over";

        // An old session with many bars, an indicator and trades of its own.
        Replay r("replacement", 500);
        // The replacement now has 501 bars, two indicators, one open position and one closed
        // trade. If any of it counted, the mission under test could complete without new work.
        r.step().add_indicator().add_indicator().open("r-open").open("r-closed").close("r-closed", 3'000'000);
        const std::string current = f.current();
        // The first sync only takes the slot and sets the baselines. It completes nothing in any
        // of the five missions.
        EXPECT_TRUE(f.service.sync(r.view()).empty());
        EXPECT_EQ(f.notes()["primary_session_id"], "replacement");
        switch (order) {
            case 2:
                // 501 is the replacement's own bar count at adoption. Four more bars make 505, one
                // short of the five needed, so the old baseline is clearly not in use.
                EXPECT_EQ(f.notes()["m2_start_bar_count"], 501);
                EXPECT_TRUE(f.service.sync(r.step(4).view()).empty());
                break;
            case 3:
                EXPECT_TRUE(f.service.sync_risk_preview(r.view(), 0.0).empty());
                break;
            case 4:
            case 5:
                // The open position is known as well as the closed trade. That is why closing
                // r-open afterwards completes nothing: it was opened before the session took the
                // slot.
                EXPECT_EQ(f.notes()["m4_known_ids"], (ojson{"r-closed", "r-open"}));
                EXPECT_TRUE(f.service.sync(r.close("r-open", 4'000'000).view()).empty());
                break;
            case 6:
                // The trade noted for the deleted session goes with it, so there is no reference
                // to show. The replacement's earlier trade is refused for both the debrief and the
                // note.
                EXPECT_FALSE(f.service.payload()["current_mission"].contains("trade_ref"));
                EXPECT_TRUE(f.service.sync_debrief_opened(r.view(), "r-closed", r.close_text("r-closed")).empty());
                EXPECT_TRUE(f.service.sync_note_saved(r.view(), "r-closed").empty());
                break;
        }
        EXPECT_EQ(f.current(), current) << "what the replacement held before does not count";
        // This session has the deleted id and plenty of evidence, but the slot now names another
        // one, so its snapshots are ignored.
        Replay stale("p");
        EXPECT_TRUE(f.service.sync(stale.step(50).add_indicator().view()).empty()) << "the old id no longer matches";

        while (f.current_order() < 7) {
            // From missions 5 and 6 this takes the branches that first open a new position,
            // because the notes about the deleted session's trade are gone.
            f.complete_current_mission(r);
            if (::testing::Test::HasFatalFailure()) return;
        }
        // The adoption itself was not written, so this checks that a later completion carried the
        // new id into the file.
        EXPECT_EQ(ojson::parse(read_text(f.file()))["tracked_context"]["primary_session_id"], "replacement");
    }
}

// Mission 7's notes go with its slot: a session adopted or claimed after the first one was
// deleted is measured from its own state, so trades made before it took the slot never count.
TEST(CampaignGuidedSessions, MissionSevenNotesGoWithItsSlot) {
    CampaignFixture f;
    Replay p("p");
    f.advance_to(p, 7);
    ASSERT_EQ(f.current_order(), 7);
    // Collects the keys by prefix instead of naming them, so an m7_ note added later is covered as
    // well.
    const auto m7_keys = [](const ojson& notes) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : notes.items())
            if (key.starts_with("m7_")) keys.push_back(key);
        return keys;
    };

    Replay first("first", 20);
    ASSERT_TRUE(f.service.register_guided_session(kIndependent, first.id(), 20));
    // This sync has to come before the position is opened. The first sync of a session notes the
    // positions it already holds as known, and a known position is never followed.
    f.service.sync(first.step(3).view());
    f.service.sync(first.open("first-pos").view());
    EXPECT_EQ(f.notes()["m7_followed_position_id"], "first-pos");

    EXPECT_TRUE(f.service.forget_completed_guided_session("first"));
    EXPECT_FALSE(f.notes().contains("independent_session_id"));
    EXPECT_TRUE(m7_keys(f.notes()).empty());
    // The file is checked too: notes left there would come back with the next start of the
    // program.
    EXPECT_TRUE(m7_keys(ojson::parse(read_text(f.file()))["tracked_context"]).empty());

    // Adopted: an old session holding a stopped trade that closed before it took the slot.
    Replay old("old", 500);
    old.open("old-trade").close("old-trade");
    EXPECT_TRUE(f.service.sync(old.view()).empty());
    EXPECT_EQ(f.notes()["independent_session_id"], "old");
    // The session was not claimed, so no bar count was passed in. The baseline comes from the
    // snapshot, which shows 500 bars.
    EXPECT_EQ(f.notes()["m7_start_bar_count"], 500);
    EXPECT_EQ(f.notes()["m7_known_ids"], (ojson{"old-trade"}));
    // The trade has a stop and is closed, so it would serve as evidence if it were not among the
    // known ids.
    EXPECT_TRUE(f.service.sync_note_saved(old.view(), "old-trade").empty());
    const progression::CampaignState state = f.store->load();
    const auto* mission = state.missions.find(kIndependent);
    EXPECT_FALSE(mission->objectives.find("position_closed")->completed);
    EXPECT_FALSE(mission->objectives.find("reflection_saved_independent")->completed);

    // Claimed over notes an older build left behind without a slot.
    EXPECT_TRUE(f.service.forget_completed_guided_session("old"));
    // The callback returns true to report a change. The changed flag is asserted because the claim
    // below proves nothing unless these notes are in place.
    ASSERT_TRUE(f.store
                    ->mutate([](progression::CampaignState& s) {
                        s.tracked_context["m7_known_ids"] = ojson::array();
                        s.tracked_context["m7_followed_position_id"] = "ghost";
                        s.tracked_context["m7_trade_position_id"] = "ghost";
                        s.tracked_context["m7_trade_close_time"] = "2026-03-02T10:00:00+00:00";
                        return true;
                    })
                    .changed);
    Replay claimed("claimed", 60);
    // The trade has the same id as the leftover notes on purpose. If the claim kept them, this
    // earlier trade would pass for the one mission 7 follows.
    claimed.open("ghost").close("ghost");
    ASSERT_TRUE(f.service.register_guided_session(kIndependent, claimed.id(), 60));
    // A claim is given a bar count but no positions, so it can note only the bars. The known ids
    // are filled in by the first sync, which follows below.
    EXPECT_EQ(m7_keys(f.notes()), (std::vector<std::string>{"m7_start_bar_count"}));
    f.service.sync(claimed.view());
    EXPECT_EQ(f.notes()["m7_known_ids"], (ojson{"ghost"}));

    // The claimed session still completes the mission with a trade of its own.
    f.service.sync(claimed.step(10).view());
    f.service.sync_risk_preview(claimed.view(), 0.1);
    f.service.sync(claimed.open("mine").view());
    f.service.sync(claimed.close("mine").view());
    EXPECT_EQ(kinds(f.service.sync_note_saved(claimed.view(), "mine")).back(),
              "campaign_completed:tavine.independent_replay");
}

class SavedSessions : public CampaignSessionSource {
public:
    std::vector<CampaignSavedSession> saved;
    std::map<std::string, CampaignSessionView> live;
    std::set<std::string> failing;
    std::vector<std::string> calls;
    int listings = 0;

    std::vector<CampaignSavedSession> list_saved() override {
        ++listings;
        return saved;
    }
    std::optional<std::vector<CampaignEvent>> sync_live(
        const std::string& session_id,
        const std::function<std::vector<CampaignEvent>(const CampaignSessionView&)>& sync) override {
        // The call is recorded before the failure is raised, so a session that throws still shows
        // up in calls.
        calls.push_back(session_id);
        if (failing.contains(session_id)) throw std::runtime_error("datos ilegibles");
        const auto it = live.find(session_id);
        // An empty optional means the session cannot be found, which is different from an empty
        // list: there the session was synced and gave no events.
        if (it == live.end()) return std::nullopt;
        return sync(it->second);
    }
};

TEST(CampaignResync, MissionOneAdoptsTheEarliestSavedSessionThatProcessedABar) {
    CampaignFixture f;
    SavedSessions sessions;
    // "unplayed" has the lowest time but processed no bar, so it is passed over. The two at 200
    // are the earliest left, and the first in the list wins the tie.
    sessions.saved = {
        {"late", 300, true}, {"unplayed", 100, false}, {"tie-first", 200, true}, {"tie-second", 200, true}};
    // All four are available and have a processed bar when loaded, "unplayed" too, so the choice
    // rests on the saved list alone.
    for (const char* id : {"late", "unplayed", "tie-first", "tie-second"}) sessions.live[id] = Replay(id).step().view();

    EXPECT_TRUE(progression::sync_campaign_from_existing_evidence(f.service, sessions).empty());
    EXPECT_EQ(sessions.listings, 0) << "nothing is read before the campaign starts";

    f.service.start();
    const auto events = progression::sync_campaign_from_existing_evidence(f.service, sessions);
    // Only the chosen session is loaded. The others are not tried, not even to compare them.
    EXPECT_EQ(sessions.calls, (std::vector<std::string>{"tie-first"}));
    EXPECT_EQ(kinds(events).back(), "mission_completed:tavine.ignite");
    EXPECT_EQ(f.notes()["primary_session_id"], "tie-first");

    // From then on only the primary is synced, and the list is not read again.
    sessions.calls.clear();
    EXPECT_TRUE(progression::sync_campaign_from_existing_evidence(f.service, sessions).empty());
    EXPECT_EQ(sessions.calls, (std::vector<std::string>{"tie-first"}));
    EXPECT_EQ(sessions.listings, 1);

    f.service.pause();
    sessions.calls.clear();
    EXPECT_TRUE(progression::sync_campaign_from_existing_evidence(f.service, sessions).empty());
    // A paused campaign loads no session at all, not even the known primary.
    EXPECT_TRUE(sessions.calls.empty());
}

TEST(CampaignResync, SkipsASessionThatCannotBeGotAndStillSyncsMissionSeven) {
    CampaignFixture f;
    Replay p("p");
    f.advance_to(p, 7);
    Replay solo("solo", 10);
    ASSERT_TRUE(f.service.register_guided_session(kIndependent, solo.id(), 10));

    SavedSessions sessions;
    // The primary session throws when it is asked for. The resync has to go on to the session of
    // mission 7 rather than end with that exception.
    sessions.failing = {"p"};
    sessions.live["solo"] = solo.step(10).view();
    // The claim was made at 10 bars and the session now shows 20, so the ten bars complete
    // together with new_session.
    EXPECT_EQ(kinds(progression::sync_campaign_from_existing_evidence(f.service, sessions)),
              (std::vector<std::string>{"objective_completed:tavine.independent_replay:new_session",
                                        "objective_completed:tavine.independent_replay:bars_advanced_10"}));
    EXPECT_EQ(sessions.calls, (std::vector<std::string>{"p", "solo"}));

    sessions.live.erase("solo");  // its file is gone
    sessions.calls.clear();
    // The missing session gives no events and no error. The primary is asked for again as well, so
    // one failure does not exclude a session from the next resync.
    EXPECT_TRUE(progression::sync_campaign_from_existing_evidence(f.service, sessions).empty());
    EXPECT_EQ(sessions.calls, (std::vector<std::string>{"p", "solo"}));
}

TEST(CampaignDocument, DamagedFilesAreCopiedAsideAndTheCampaignStartsAfresh) {
    // Two of the texts fail at the outermost level. The other four are valid JSON with a list,
    // text or number where an object is needed, down to the evidence of a single objective.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"a list", "[]"},
        {"not JSON", "{\"status\": "},
        {"missions a list", R"({"status": "active", "missions": []})"},
        {"notes a text", R"({"status": "active", "tracked_context": "p"})"},
        {"objectives a list", R"({"status": "active", "missions": {"tavine.ignite": {"objectives": []}}})"},
        {"evidence a number",
         R"({"missions": {"tavine.ignite": {"objectives": {"session_started": {"evidence": 3}}}}})"},
    };
    for (const auto& [what, text] : damaged) {
        SCOPED_TRACE(what);
        CampaignFixture f;
        write_text(f.file(), text);
        // Reading the payload is enough to set the damaged file aside. No change to the campaign
        // is needed for that.
        EXPECT_EQ(f.service.payload()["campaign"]["status"], "not_started");
        const auto names = folder_names(f.tmp.path());
        ASSERT_EQ(names.size(), 2u);
        // The time in the name comes from the test clock, still at its start. The copy is compared
        // byte for byte, so the user's damaged data can still be recovered.
        EXPECT_EQ(names[0], "campaign_state.corrupted.20260302T100000Z.json");
        EXPECT_EQ(read_text(f.tmp.path() / names[0]), text);
        EXPECT_EQ(f.service.start()["campaign"]["status"], "active");
        EXPECT_EQ(ojson::parse(read_text(f.file()))["status"], "active");
    }
}

TEST(CampaignDocument, ValuesOfTheWrongKindMatchNothingAndNeverThrow) {
    struct Row {
        const char* what;
        ojson document;
        bool shows_mission;
    };
    // These documents are kept as they are, unlike the damaged ones above: a scalar of the wrong
    // kind matches nothing, and a null map counts as empty.
    const std::vector<Row> rows = {
        {"numeric status", {{"status", 3}, {"current_mission_id", kIgnite}}, true},
        {"unknown mission", {{"status", "active"}, {"current_mission_id", "tavine.gone"}}, false},
        {"numeric mission", {{"status", "active"}, {"current_mission_id", 2}}, false},
        {"null maps", {{"status", "active"}, {"missions", nullptr}, {"tracked_context", nullptr}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CampaignFixture f;
        write_text(f.file(), row.document.dump());
        Replay s("s");
        EXPECT_TRUE(f.service.sync(s.step().view()).empty());
        EXPECT_FALSE(f.service.register_guided_session(kIgnite, "s", 1));
        const ojson payload = f.service.payload();
        // Both sides are dumped because the status may be a number. It is shown as stored and not
        // replaced by a default.
        EXPECT_EQ(payload["campaign"]["status"].dump(), row.document["status"].dump());
        EXPECT_EQ(!payload["current_mission"].is_null(), row.shows_mission);
        // start() acts on a campaign that is not started. A status of 3 is not that, so it stays,
        // just as an active campaign does.
        EXPECT_EQ(f.service.start()["campaign"]["status"], payload["campaign"]["status"]);
        // A single name in the folder shows that no copy was set aside.
        EXPECT_EQ(folder_names(f.tmp.path()), (std::vector<std::string>{"campaign_state.json"}));
    }

    // Baselines of the wrong kind read as 0: mission 2 measures from the start.
    CampaignFixture f;
    write_text(f.file(), ojson{{"status", "active"},
                               {"current_mission_id", "tavine.read_market"},
                               {"tracked_context",
                                {{"primary_session_id", "p"},
                                 {"m2_start_bar_count", "forty"},
                                 {"m2_start_indicator_count", ojson::array()}}}}
                             .dump());
    // With both baselines at 0, the 5 visible bars are already the five needed, without a step,
    // and one indicator is more than none. So one sync completes the mission.
    Replay p("p", 5);
    EXPECT_EQ(kinds(f.service.sync(p.add_indicator().view())),
              (std::vector<std::string>{"objective_completed:tavine.read_market:bars_advanced",
                                        "objective_completed:tavine.read_market:indicator_or_drawing",
                                        "mission_completed:tavine.read_market"}));
}

}  // namespace
}  // namespace corvane::testing
