// The four progression stores against real files in a temporary folder: fresh documents, damaged
// and unknown-version files copied aside, values kept as stored, writes only on change, failed
// writes kept in memory, and a file that cannot be read never written over.

#include "corvane_backtester/progression/document_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <barrier>
#include <functional>
#include <thread>

#include "progression_fixture.hpp"

namespace corvane::testing {
namespace {

using progression::AscensionState;
using progression::AscensionStore;
using progression::AwardRecord;
using progression::CampaignState;
using progression::CampaignStore;
using progression::ProgressionProfile;
using progression::ProgressionStore;
using progression::RewardsState;
using progression::RewardsStore;

// The key doubles as award_key and milestone_id, so a test needs one string per award. trade_id is
// not set and comes out as null in the written text. The time matches the start of the test clock
// as seen in the fresh documents below.
AwardRecord sample_award(const std::string& key, long long xp = 20) {
    AwardRecord award;
    award.award_key = key;
    award.milestone_id = key;
    award.branch = "execution";
    award.xp = xp;
    award.session_id = "abc123abc123";
    award.occurred_at_utc = "2026-03-02T10:00:00+00:00";
    award.evidence_type = "session";
    return award;
}

// Holds an award without session_id, trade_id and evidence_type, which the loader must accept. The
// key is pasted in without JSON escaping, so it must hold no quote or backslash.
std::string award_json_text(const std::string& key) {
    return R"({"award_key": ")" + key + R"(", "milestone_id": ")" + key +
           R"(", "branch": "risk", "xp": 40, "occurred_at_utc": "2026-01-01T00:00:00+00:00"})";
}

// Loads the store whose document lives in `file_name`; each store then makes a change that is
// written, so that the test can see the file replaced.
void load_and_change(const std::string& file_name, const fs::path& folder, const progression::Clock& clock) {
    // A new store is built on the folder, so its load has to read what is on disk rather than a
    // document another store already holds.
    if (file_name == progression::kProgressionFileName) {
        ProgressionStore store(folder, clock);
        store.load();
        store.add_award(sample_award("execution.replay_ready"));
    } else if (file_name == progression::kCampaignFileName) {
        CampaignStore store(folder, clock);
        store.load();
        // The comma operator runs the assignment first and then yields true, the answer that makes
        // mutate write. The same form is used in the other branches and tests, with false where no
        // write is wanted.
        store.mutate([](CampaignState& s) { return s.status = "active", true; });
    } else if (file_name == progression::kRewardsFileName) {
        RewardsStore store(folder, clock);
        store.load();
        store.mutate([](RewardsState& s) { return s.equipped["theme"] = "theme.base", true; });
    } else {
        // Every name other than the three above lands here, so a fifth document would need its own
        // branch.
        AscensionStore store(folder, clock);
        store.load();
        store.mutate([](AscensionState& s) { return s.attempts_by_rank["operator"] = 1, true; });
    }
}

// Builds the logger name from the file name: "campaign_state.json" gives the stem "campaign_state"
// and so "corvane_backtester.progression.campaign_store". An unknown stem falls through to the
// ascension logger, so a capture on it would listen to the wrong store.
std::string logger_of(const std::string& file_name) {
    const std::string stem = file_name.substr(0, file_name.find('.'));
    return "corvane_backtester.progression." +
           std::string(stem == "progression"      ? "progression"
                       : stem == "campaign_state" ? "campaign"
                       : stem == "rewards_state"  ? "rewards"
                                                  : "ascension") +
           "_store";
}

TEST(DocumentStore, NoFileGivesTheFreshDocumentAndWritesNothingUntilAChange) {
    TempDir tmp;
    TestClock clock;
    // Two levels that do not exist yet, so the first write has to create the parent folder as
    // well.
    const fs::path folder = tmp.path() / "not" / "yet";
    ProgressionStore store(folder, clock.clock());
    const ProgressionProfile profile = store.load();
    // dump() without an indent gives the compact form, which pins key order and default values in
    // one string, before the indented file form is checked further down.
    EXPECT_EQ(progression::profile_to_json(profile).dump(),
              R"({"schema_version":1,"profile_id":"local","created_at_utc":"2026-03-02T10:00:00+00:00",)"
              R"("updated_at_utc":"2026-03-02T10:00:00+00:00","awards":[]})");
    EXPECT_FALSE(store.has_award("execution.replay_ready"));
    // Neither load nor has_award may create the folder; reading a profile leaves the disk as it
    // was.
    EXPECT_FALSE(fs::exists(folder));

    // Moves the clock 1.5 seconds, so created_at_utc stays at 10:00:00 while updated_at_utc
    // becomes 10:00:01.500000. The fraction shows up when it is not zero, as the whole-second
    // times without one confirm.
    clock.advance_micros(1'500'000);
    EXPECT_TRUE(store.add_award(sample_award("execution.replay_ready")).changed);
    // Two-space indent, keys in the documented order, the update stamped by the store's clock.
    EXPECT_EQ(read_text(folder / "progression.json"), R"({
  "schema_version": 1,
  "profile_id": "local",
  "created_at_utc": "2026-03-02T10:00:00+00:00",
  "updated_at_utc": "2026-03-02T10:00:01.500000+00:00",
  "awards": [
    {
      "award_key": "execution.replay_ready",
      "milestone_id": "execution.replay_ready",
      "branch": "execution",
      "xp": 20,
      "session_id": "abc123abc123",
      "trade_id": null,
      "occurred_at_utc": "2026-03-02T10:00:00+00:00",
      "evidence_type": "session"
    }
  ]
})");
    // A single name in the folder also shows that the write leaves no temporary file behind.
    EXPECT_EQ(folder_names(folder), std::vector<std::string>{"progression.json"});

    // The other three fresh documents, as they are first written.
    CampaignStore campaign(folder, clock.clock());
    // No load comes first, so mutate must obtain the fresh document by itself. The function
    // changes nothing: its answer of true is enough to cause the write.
    campaign.mutate([](CampaignState&) { return true; });
    EXPECT_EQ(read_text(folder / "campaign_state.json"), R"({
  "schema_version": 1,
  "campaign_id": "path_of_the_tavine",
  "status": "not_started",
  "started_at_utc": null,
  "completed_at_utc": null,
  "current_mission_id": null,
  "dismissed": false,
  "updated_at_utc": "2026-03-02T10:00:01.500000+00:00",
  "missions": {},
  "tracked_context": {}
})");
    // In the file the weeks sit one level down, under "weekly", while the state in memory holds
    // them directly as weeks.
    RewardsStore rewards(folder, clock.clock());
    rewards.mutate([](RewardsState&) { return true; });
    EXPECT_EQ(read_text(folder / "rewards_state.json"), R"({
  "schema_version": 1,
  "updated_at_utc": "2026-03-02T10:00:01.500000+00:00",
  "unlocked": {},
  "equipped": {},
  "historical_challenges": {},
  "weekly": {
    "weeks": {}
  }
})");
    AscensionStore ascension(folder, clock.clock());
    ascension.mutate([](AscensionState&) { return true; });
    EXPECT_EQ(read_text(folder / "ascension_state.json"), R"({
  "schema_version": 1,
  "confirmed_rank_key": "apprentice",
  "attempts_by_rank": {},
  "passed_at_utc": {},
  "pending_attempt": null,
  "updated_at_utc": "2026-03-02T10:00:01.500000+00:00"
})");
}

// One broken file and what must follow from it. copy_kind becomes the middle part of the name of
// the copy, and log_part is a fragment that the captured log must contain.
struct DamagedCase {
    const char* file_name;
    // Raw bytes, not checked text: some cases hold invalid UTF-8 or a byte order mark, and the
    // copy is compared with them byte for byte.
    std::string content;
    const char* copy_kind;  // "corrupted", "unknown-version"
    // Only a fragment, because the rest of the message can include parser wording or a path in the
    // temporary folder.
    const char* log_part;
};

// Each case goes through two stores: the first loads the damaged file and must answer with a fresh
// document, the second loads it again and then writes. The copy is compared after both steps.
TEST(DocumentStore, DamagedOrUnknownVersionFilesAreCopiedAsideWithTheirTimesAndReplacedAtTheNextWrite) {
    // The kind depends on what is wrong: text that does not parse or has the wrong shape is
    // "corrupted", and a well-formed object whose schema_version is not 1 is "unknown-version".
    // The number 0, the string "1" and 1.5 all count as unknown. The dash in the expected text
    // follows each store's message: a long one for progression.json, two hyphens for
    // campaign_state.json.
    const std::vector<DamagedCase> cases = {
        {"progression.json", "[1, 2]", "corrupted",
         "progression.json corrupto (la raíz no es un objeto JSON) — se preserva"},
        {"progression.json", "\"texto\"", "corrupted", "— se preserva"},
        {"progression.json", "12", "corrupted", "— se preserva"},
        {"progression.json", "{\"awards\": [", "corrupted", "progression.json corrupto (JSON inválido: "},
        {"progression.json", "{\"profile_id\": \"\xff\"}", "corrupted", "JSON inválido: el texto no es UTF-8 válido"},
        {"progression.json", "\xEF\xBB\xBF{}", "corrupted", "JSON inválido: el texto empieza con una marca"},
        {"progression.json", "{\"awards\": null}", "corrupted", "'awards' no es una lista"},
        {"progression.json", "{\"awards\": {}}", "corrupted", "'awards' no es una lista"},
        {"progression.json", R"({"awards": [{"award_key": "a", "milestone_id": "a", "branch": "risk", "xp": 1}]})",
         "corrupted", "falta la clave obligatoria 'occurred_at_utc' en awards[0]"},
        {"progression.json",
         R"({"awards": [{"award_key": "a", "milestone_id": "a", "branch": "risk", "xp": "doce", "occurred_at_utc": "x"}]})",
         "corrupted", "'xp' de awards[0] no se puede convertir en entero: doce"},
        {"progression.json",
         R"({"awards": [{"award_key": "a", "milestone_id": "a", "branch": "risk", "xp": null, "occurred_at_utc": "x"}]})",
         "corrupted", "no se puede convertir en entero: None"},
        {"progression.json", "{\"awards\": [7]}", "corrupted", "awards[0] no es un objeto"},
        {"progression.json", "{\"schema_version\": 2, \"awards\": []}", "unknown-version",
         "progression.json con versión futura desconocida (schema_version desconocida: 2)"},
        {"progression.json", "{\"schema_version\": 0}", "unknown-version", "schema_version desconocida: 0"},
        {"progression.json", "{\"schema_version\": \"1\"}", "unknown-version", "schema_version desconocida: 1)"},
        {"campaign_state.json", "{\"missions\": []}", "corrupted",
         "campaign_state.json corrupto ('missions' de la campaña no es un objeto) -- se preserva"},
        {"campaign_state.json", "{\"missions\": {\"tavine.ignite\": {\"objectives\": {\"x\": 3}}}}", "corrupted",
         "missions.tavine.ignite.objectives.x no es un objeto"},
        {"campaign_state.json", "{\"tracked_context\": \"x\"}", "corrupted", "-- se preserva"},
        {"campaign_state.json", "nul", "corrupted", "campaign_state.json corrupto (JSON inválido: "},
        {"campaign_state.json", "{\"schema_version\": 3}", "unknown-version",
         "campaign_state.json con versión futura desconocida (schema_version desconocida: 3)"},
        {"rewards_state.json", "{\"unlocked\": {\"theme.base\": {\"evidence\": {}}}}", "corrupted",
         "falta la clave obligatoria 'reward_id' en unlocked.theme.base"},
        {"rewards_state.json", "{\"weekly\": {\"weeks\": []}}", "corrupted", "'weeks' de weekly no es un objeto"},
        {"rewards_state.json", "{\"equipped\": 5}", "corrupted", "rewards_state.json corrupto ("},
        {"ascension_state.json", "{\"pending_attempt\": \"x\"}", "corrupted", "pending_attempt no es un objeto"},
        {"ascension_state.json",
         R"({"pending_attempt": {"attempt_id": "a", "rank_key": "operator", "activity_ids": null, "started_at_utc": "t"}})",
         "corrupted", "'activity_ids' de pending_attempt no es una lista"},
        {"ascension_state.json", R"({"pending_attempt": {"attempt_id": "a", "rank_key": "operator"}})", "corrupted",
         "falta la clave obligatoria 'started_at_utc' en pending_attempt"},
        {"ascension_state.json", "{\"schema_version\": 1.5}", "unknown-version", "schema_version desconocida: 1.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file_name) + ": " + c.content);
        // A new folder per case, since the listing of its names is compared exactly and a leftover
        // from the case before would break it.
        TempDir tmp;
        TestClock clock;
        const fs::path file = tmp.path() / c.file_name;
        write_text(file, c.content);
        // Two days back, so a copy that merely got the current time would be told apart from one
        // that took over the time of the original.
        const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
        fs::last_write_time(file, old_time);

        // The capture has to exist before the store loads, because the message is logged during
        // the load.
        LogCapture log(logger_of(c.file_name));
        // Wrapping the name in std::string makes this a comparison of text, whatever type the
        // constant has.
        if (std::string(c.file_name) == progression::kProgressionFileName) {
            ProgressionStore store(tmp.path(), clock.clock());
            EXPECT_TRUE(store.load().awards.empty());
        } else if (std::string(c.file_name) == progression::kCampaignFileName) {
            CampaignStore store(tmp.path(), clock.clock());
            EXPECT_EQ(store.load().status, "not_started");
        } else if (std::string(c.file_name) == progression::kRewardsFileName) {
            RewardsStore store(tmp.path(), clock.clock());
            EXPECT_TRUE(store.load().unlocked.empty());
        } else {
            AscensionStore store(tmp.path(), clock.clock());
            EXPECT_FALSE(store.load().pending_attempt.has_value());
        }
        EXPECT_NE(log.text().find(c.log_part), std::string::npos) << log.text();
        const std::string stem = std::string(c.file_name).substr(0, std::string(c.file_name).find('.'));
        // The stamp comes from the store's clock, not the system's, which makes the name
        // predictable: progression.json with kind "corrupted" becomes
        // progression.corrupted.20260302T100000Z.json.
        const std::string copy_name = stem + "." + c.copy_kind + ".20260302T100000Z.json";
        EXPECT_NE(log.text().find("preservado como " + (tmp.path() / copy_name).string()), std::string::npos);
        std::vector<std::string> expected_names = {copy_name, c.file_name};
        // The order depends on the kind: "progression.corrupted..." comes before
        // "progression.json", but "progression.unknown-version..." comes after it.
        std::sort(expected_names.begin(), expected_names.end());
        EXPECT_EQ(folder_names(tmp.path()), expected_names);
        EXPECT_EQ(read_text(tmp.path() / copy_name), c.content);
        EXPECT_EQ(fs::last_write_time(tmp.path() / copy_name), old_time);
        // The damaged file stays until the next write replaces it.
        EXPECT_EQ(read_text(file), c.content);

        // The clock has not moved, so this second load of the same damaged file arrives at the
        // same copy name. The folder gains no second copy of a different name, and the change that
        // follows replaces the damaged file.
        load_and_change(c.file_name, tmp.path(), clock.clock());
        const ojson written = ojson::parse(read_text(file));
        // Also holds where the damaged file claimed version 2, 0 or 1.5: the new content starts
        // from the fresh document and takes over nothing from the old one.
        EXPECT_EQ(written["schema_version"], 1);
        // Checked once more after the write, because from here on the copy is the sole place where
        // the old content survives.
        EXPECT_EQ(read_text(tmp.path() / copy_name), c.content);
    }
}

TEST(DocumentStore, ACopyOfTheSameKindInTheSameSecondReplacesTheEarlierOne) {
    TempDir tmp;
    TestClock clock;
    write_text(tmp.path() / "rewards_state.json", "[1]");
    // A separate store for each load makes sure the file is really read, and not answered from a
    // document the first store holds.
    RewardsStore(tmp.path(), clock.clock()).load();
    // The copy's name has whole seconds only. At 10:00:00.4 the stamp is still 100000Z, so both
    // copies aim at one name.
    clock.advance_micros(400'000);
    write_text(tmp.path() / "rewards_state.json", "[2]");
    RewardsStore(tmp.path(), clock.clock()).load();
    EXPECT_EQ(folder_names(tmp.path()),
              (std::vector<std::string>{"rewards_state.corrupted.20260302T100000Z.json", "rewards_state.json"}));
    // The later copy wins and "[1]" is gone. Anyone who needs both copies would have to make the
    // name finer than a second.
    EXPECT_EQ(read_text(tmp.path() / "rewards_state.corrupted.20260302T100000Z.json"), "[2]");
}

TEST(DocumentStore, ValuesAreTakenAsStoredAndNullMapsReadAsEmpty) {
    TempDir tmp;
    TestClock clock;
    // No schema_version: read as 1. Wrong scalar kinds are kept; xp texts convert; null maps are empty.
    write_text(tmp.path() / "campaign_state.json", R"({"status": 5, "dismissed": "sí", "missions": null,
        "tracked_context": null, "current_mission_id": "tavine.ignite", "extra": 1})");
    // The first xp is text with spaces around it and must give 12; the second is 7.9 and must give
    // 7, cut off and not rounded to 8. In contrast, the numeric and null times are taken without
    // conversion.
    write_text(tmp.path() / "progression.json", R"({"profile_id": 7, "awards": [
        {"award_key": "k", "milestone_id": "k", "branch": "risk", "xp": " 12 ", "occurred_at_utc": 3},
        {"award_key": "j", "milestone_id": "j", "branch": "risk", "xp": 7.9, "occurred_at_utc": null}]})");
    // A null schema_version is accepted like an absent one, and null in weeks or evidence stands
    // for an empty object.
    write_text(tmp.path() / "rewards_state.json", R"({"schema_version": null, "weekly": {"weeks": null},
        "unlocked": {"theme.base": {"reward_id": "theme.base", "evidence": null}}})");
    // 1.0 equals 1 and passes, while 1.5 is refused in the damaged cases above. The rank is not
    // checked against known ranks, so "emperor" loads.
    write_text(tmp.path() / "ascension_state.json",
               R"({"schema_version": 1.0, "confirmed_rank_key": "emperor", "attempts_by_rank": null,
                   "pending_attempt": null, "passed_at_utc": {"operator": 1}})");

    CampaignStore campaign(tmp.path(), clock.clock());
    const CampaignState state = campaign.load();
    // status keeps the stored number, so code that reads it cannot assume that it holds text.
    EXPECT_EQ(state.status, 5);
    // Unlike status, this field is turned into a bool: the non-empty text "sí" becomes true, and
    // true is what gets written back below.
    EXPECT_TRUE(state.dismissed);
    EXPECT_TRUE(state.missions.empty());
    EXPECT_EQ(state.tracked_context, ojson::object());
    EXPECT_EQ(state.updated_at_utc, "2026-03-02T10:00:00+00:00");  // default: the time of reading

    ProgressionStore profile_store(tmp.path(), clock.clock());
    const ProgressionProfile profile = profile_store.load();
    // ASSERT ends the test here on a wrong count, so the indexing below cannot run past the end of
    // the list.
    ASSERT_EQ(profile.awards.size(), 2u);
    EXPECT_EQ(profile.awards[0].xp, 12);
    EXPECT_EQ(profile.awards[1].xp, 7);
    EXPECT_EQ(profile.awards[0].occurred_at_utc, 3);
    EXPECT_EQ(profile.awards[0].evidence_type, "unknown");
    EXPECT_EQ(profile.profile_id, 7);

    RewardsStore rewards(tmp.path(), clock.clock());
    const RewardsState r = rewards.load();
    EXPECT_TRUE(r.weeks.empty());
    // find answers with a pointer, null when the key is absent, so this must hold before the
    // pointer is followed in the next lines.
    ASSERT_NE(r.unlocked.find("theme.base"), nullptr);
    EXPECT_EQ(r.unlocked.find("theme.base")->evidence, ojson::object());
    // The stored entry has no unlock time, so it receives the time of reading.
    EXPECT_EQ(r.unlocked.find("theme.base")->unlocked_at_utc, "2026-03-02T10:00:00+00:00");

    AscensionStore ascension(tmp.path(), clock.clock());
    EXPECT_EQ(ascension.load().confirmed_rank_key, "emperor");

    // Nothing was copied aside, and the next change writes the values back as they were read.
    EXPECT_EQ(folder_names(tmp.path()).size(), 4u);
    campaign.mutate([](CampaignState&) { return true; });
    const ojson written = ojson::parse(read_text(tmp.path() / "campaign_state.json"));
    EXPECT_EQ(written["schema_version"], 1);
    EXPECT_EQ(written["status"], 5);
    EXPECT_EQ(written["dismissed"], true);
    EXPECT_EQ(written["missions"], ojson::object());
    // Keys the store does not know are read without complaint but lost at the next write.
    EXPECT_FALSE(written.contains("extra"));
}

TEST(DocumentStore, ARepeatedAwardOrAnUnchangedMutationWritesNothing) {
    TempDir tmp;
    TestClock clock;
    ProgressionStore store(tmp.path(), clock.clock());
    ASSERT_TRUE(store.add_award(sample_award("risk.first_risk_preview")).changed);
    const fs::path file = tmp.path() / "progression.json";
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Setting the file an hour back reveals any write: even one with identical bytes would bring
    // the time forward.
    fs::last_write_time(file, old_time);
    const std::string before = read_text(file);

    clock.advance_seconds(30);
    // Same key but 999 xp instead of 20. Awards are matched by key alone, and the one already
    // stored stays as it is, as the unchanged text of the file confirms.
    const auto repeat = store.add_award(sample_award("risk.first_risk_preview", 999));
    EXPECT_FALSE(repeat.changed);
    EXPECT_EQ(repeat.document.awards.size(), 1u);
    // The clock is 30 seconds further on, yet the stamp stays at 10:00:00: a refused award must
    // not touch the update time.
    EXPECT_EQ(repeat.document.updated_at_utc, "2026-03-02T10:00:00+00:00");
    EXPECT_EQ(fs::last_write_time(file), old_time);
    EXPECT_EQ(read_text(file), before);

    // A function that changes the document but answers false: cached, not written, until the next
    // change that answers true.
    AscensionStore ascension(tmp.path(), clock.clock());
    const auto quiet = ascension.mutate([](AscensionState& s) { return s.attempts_by_rank["operator"] = 4, false; });
    EXPECT_FALSE(quiet.changed);
    EXPECT_EQ(quiet.document.attempts_by_rank["operator"], 4);
    EXPECT_FALSE(fs::exists(tmp.path() / "ascension_state.json"));
    // The write takes the whole cached document, so the 4 set by the earlier quiet change reaches
    // the disk together with this rank.
    ascension.mutate([](AscensionState& s) { return s.confirmed_rank_key = "operator", true; });
    const ojson written = ojson::parse(read_text(tmp.path() / "ascension_state.json"));
    EXPECT_EQ(written["attempts_by_rank"]["operator"], 4);
    EXPECT_EQ(written["confirmed_rank_key"], "operator");
    // The stamp belongs to the change that was written: 10:00:00 plus the 30 seconds added above.
    EXPECT_EQ(written["updated_at_utc"], "2026-03-02T10:00:30+00:00");

    // An error raised by the function reaches the caller and nothing is written.
    const std::string stored = read_text(tmp.path() / "ascension_state.json");
    // The return type must be spelled out: a lambda that only throws would be deduced as returning
    // void, not the bool that mutate uses as its answer.
    EXPECT_THROW(ascension.mutate([](AscensionState&) -> bool { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(read_text(tmp.path() / "ascension_state.json"), stored);
}

TEST(DocumentStore, AFolderThatCannotBeWrittenKeepsEveryChangeInMemory) {
    TempDir tmp;
    TestClock clock;
    write_text(tmp.path() / "blocker", "a file where the folder should be");
    // The parent is a regular file, so creating the folder fails for every user, root included.
    // Removing write permission would not stop root.
    const fs::path folder = tmp.path() / "blocker" / "progression";
    LogCapture log("corvane_backtester.progression.progression_store");
    LogCapture campaign_log("corvane_backtester.progression.campaign_store");

    ProgressionStore store(folder, clock.clock());
    // changed tells whether the document in memory changed, not whether it reached the disk, so a
    // caller cannot take it as proof of saving.
    EXPECT_TRUE(store.add_award(sample_award("execution.replay_ready")).changed);
    EXPECT_TRUE(store.has_award("execution.replay_ready"));
    // load must serve the document in memory. Falling back to a fresh one because there is no file
    // would lose the award.
    EXPECT_EQ(store.load().awards.size(), 1u);
    // The check for repeats works on the document in memory too, so the failed write does not let
    // the same award in twice.
    EXPECT_FALSE(store.add_award(sample_award("execution.replay_ready")).changed);
    EXPECT_NE(log.text().find("error no se pudo persistir progression.json -- award 'execution.replay_ready' solo en "
                              "memoria"),
              std::string::npos)
        << log.text();

    CampaignStore campaign(folder, clock.clock());
    campaign.mutate([](CampaignState& s) { return s.status = "active", true; });
    EXPECT_EQ(campaign.load().status, "active");
    EXPECT_NE(campaign_log.text().find("no se pudo persistir campaign_state.json -- cambio solo en memoria"),
              std::string::npos);
}

// A file that exists but cannot be read, whoever runs the test: a link that points to itself,
// or a folder in the file's place.
struct UnreadableCase {
    const char* name;
    // Puts the obstacle at the given path; it must run before the store is first loaded.
    std::function<void(const fs::path&)> make;
    // The file type the obstacle must still have after a change, as proof that no write replaced
    // it.
    fs::file_type kind;
};

TEST(DocumentStore, AFileThatCouldNotBeReadIsNeverWrittenOver) {
    // The link's target is the bare file name, which resolves in the link's own folder and so
    // leads back to the link. Opening it fails for every user, as does reading a directory as a
    // file.
    const std::vector<UnreadableCase> cases = {
        {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, fs::file_type::symlink},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        TestClock clock;
        const fs::path file = tmp.path() / "progression.json";
        c.make(file);
        LogCapture log("corvane_backtester.progression.progression_store");

        ProgressionStore store(tmp.path(), clock.clock());
        // An unreadable file is not an error for the caller: load returns an empty profile and the
        // reason goes to the log.
        EXPECT_TRUE(store.load().awards.empty());
        EXPECT_NE(log.text().find("warning progression.json no se pudo leer ("), std::string::npos) << log.text();
        EXPECT_NE(log.text().find(") -- perfil en memoria"), std::string::npos);

        // The change is served from memory; the file is left alone and nothing is copied.
        const auto outcome = store.add_award(sample_award("execution.replay_ready"));
        EXPECT_TRUE(outcome.changed);
        EXPECT_TRUE(store.has_award("execution.replay_ready"));
        // symlink_status examines the link itself. Following it would run into the loop instead of
        // showing whether the link is still there.
        EXPECT_EQ(fs::symlink_status(file).type(), c.kind);
        EXPECT_EQ(folder_names(tmp.path()), std::vector<std::string>{"progression.json"});
        EXPECT_NE(log.text().find("no se pudo persistir progression.json -- award 'execution.replay_ready' solo en "
                                  "memoria"),
                  std::string::npos);

        // Once the file reads, its content is the trader's: it replaces what was made meanwhile.
        fs::remove(file);
        write_text(file, "{\"awards\": [" + award_json_text("risk.first_risk_preview") + "]}");
        // The same store is asked again. After a failed read it must go back to the disk instead
        // of staying with the document in memory.
        const ProgressionProfile profile = store.load();
        ASSERT_EQ(profile.awards.size(), 1u);
        EXPECT_EQ(profile.awards[0].award_key, "risk.first_risk_preview");
        EXPECT_NE(log.text().find("se descartan los cambios hechos solo en memoria"), std::string::npos);

        // Counts as new again, since the award made meanwhile was dropped with the memory-only
        // document. This time it is written, after the one that came from the file: two entries in
        // that order.
        EXPECT_TRUE(store.add_award(sample_award("execution.replay_ready")).changed);
        const ojson written = ojson::parse(read_text(file));
        ASSERT_EQ(written["awards"].size(), 2u);
        EXPECT_EQ(written["awards"][0]["award_key"], "risk.first_risk_preview");
        EXPECT_EQ(written["awards"][1]["award_key"], "execution.replay_ready");
    }
}

TEST(DocumentStore, APassingReadFailureHealsBeforeAnyChange) {
    TempDir tmp;
    TestClock clock;
    const fs::path file = tmp.path() / "ascension_state.json";
    // The link points to its own name, so the first load fails and yields the fresh rank
    // "apprentice".
    fs::create_symlink(file.filename(), file);
    AscensionStore store(tmp.path(), clock.clock());
    EXPECT_EQ(store.load().confirmed_rank_key, "apprentice");

    fs::remove(file);
    write_text(file, R"({"confirmed_rank_key": "operator", "attempts_by_rank": {"operator": 1}})");
    // No change was made between the two loads, so here there is nothing to discard: the store
    // just takes up the file's content.
    EXPECT_EQ(store.load().confirmed_rank_key, "operator");
    // The change must build on the document read again. Had the store kept the fresh one, the
    // write would lose the operator attempt and put the rank back to "apprentice".
    store.mutate([](AscensionState& s) { return s.attempts_by_rank["analyst"] = 1, true; });
    const ojson written = ojson::parse(read_text(file));
    EXPECT_EQ(written["confirmed_rank_key"], "operator");
    EXPECT_EQ(written["attempts_by_rank"], (ojson{{"operator", 1}, {"analyst", 1}}));

    // A file that vanished while unreadable leaves nothing to protect: the change is written.
    TempDir other;
    const fs::path gone = other.path() / "rewards_state.json";
    fs::create_directory(gone);
    RewardsStore rewards(other.path(), clock.clock());
    rewards.load();
    fs::remove(gone);
    // No load comes between the removal and this call, so mutate itself must look at the disk
    // again. It finds no file and may write; staying in the unreadable state would keep the change
    // in memory.
    rewards.mutate([](RewardsState& s) { return s.equipped["theme"] = "theme.base", true; });
    EXPECT_EQ(ojson::parse(read_text(gone))["equipped"]["theme"], "theme.base");
}

TEST(DocumentStore, ConcurrentAttemptsAtOneAwardAddItOnceAndMutationsNest) {
    TempDir tmp;
    TestClock clock;
    ProgressionStore store(tmp.path(), clock.clock());
    constexpr int kThreads = 8;
    // Holds the threads until all eight have arrived, so that their calls overlap as much as
    // possible instead of running one after another.
    std::barrier start(kThreads);
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (store.add_award(sample_award("execution.first_trade_opened")).changed) ++added;
        });
    // All threads must be done before the counter and the file are read.
    for (auto& t : threads) t.join();
    // Exactly one thread may see changed as true, which requires the check for the key and the
    // insertion to be one indivisible step.
    EXPECT_EQ(added.load(), 1);
    EXPECT_EQ(ojson::parse(read_text(tmp.path() / "progression.json"))["awards"].size(), 1u);

    // A mutate inside the function of another, on the same thread, does not block itself.
    CampaignStore campaign(tmp.path(), clock.clock());
    // Both functions work on one document: the inner change must survive although the inner call
    // answers false, and the outer call then writes. The store's lock has to allow a second entry
    // by the same thread, or this call would hang.
    const auto outer = campaign.mutate([&](CampaignState& s) {
        campaign.mutate([](CampaignState& inner) { return inner.tracked_context["primary_session_id"] = "a", false; });
        return s.status = "active", true;
    });
    EXPECT_EQ(outer.document.tracked_context["primary_session_id"], "a");
    EXPECT_EQ(ojson::parse(read_text(tmp.path() / "campaign_state.json"))["status"], "active");
}

TEST(DocumentStore, EachStoreResolvesItsOwnFolder) {
    TempDir tmp;
    // The variables are set before any store is built without a folder, because such a store takes
    // its folder from them.
    ScopedEnv p("CORVANE_PROGRESSION_ROOT", (tmp.path() / "p").string());
    ScopedEnv c("CORVANE_CAMPAIGN_ROOT", (tmp.path() / "c").string());
    ScopedEnv r("CORVANE_REWARDS_ROOT", (tmp.path() / "r").string());
    ScopedEnv a("CORVANE_ASCENSION_ROOT", "");
    EXPECT_EQ(ProgressionStore().progression_root(), tmp.path() / "p");
    EXPECT_EQ(CampaignStore().campaign_root(), tmp.path() / "c");
    EXPECT_EQ(RewardsStore().rewards_root(), tmp.path() / "r");
    EXPECT_EQ(AscensionStore(tmp.path() / "given").ascension_root(), tmp.path() / "given");
    // An empty variable does not count: the development folder of the checkout.
    EXPECT_EQ(AscensionStore().ascension_root().filename(), "progression_data");
    // Building a store and asking for its folder creates nothing on disk.
    EXPECT_FALSE(fs::exists(tmp.path() / "p"));
}

}  // namespace
}  // namespace corvane::testing
