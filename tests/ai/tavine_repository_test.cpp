// The Tavine Lab's files on a real folder: ids checked before any path, the exact text forms,
// damaged files refused and left as they are, the listing that survives one broken campaign,
// and the holdout ledger that refuses to be extended when it is damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "corvane_backtester/ai/tavine/errors.hpp"
#include "corvane_backtester/ai/tavine/repository.hpp"
#include "corvane_backtester/common/digest.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "error_of.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::ai::tavine;
using corvane::common::ojson;
using corvane::testing::error_of;

std::string slurp(const fs::path& file) { return corvane::common::read_file(file); }
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

class TavineRepository : public ::testing::Test {
protected:
    corvane::testing::TempDir dir;
    TavineLabRepository repo{dir.path()};

    ojson new_campaign(const std::string& mission = "Misión: tendencia en EURUSD") {
        return repo.create_campaign(ojson{{"mission", mission},
                                          {"base_strategy_spec", {{"id", "s"}, {"rules", ojson::array()}}},
                                          {"protocol", {{"budget", {{"max_ai_calls", 5}}}, {"gates", ojson::object()}}},
                                          {"catalog_fingerprint", "sha256:abc"}});
    }

    ojson candidate_of(const std::string& campaign_id, const std::string& hypothesis = "h") {
        return ojson{{"candidate_id", new_lab_id(CANDIDATE_ID_PREFIX)},
                     {"campaign_id", campaign_id},
                     {"parent_candidate_ids", ojson::array()},
                     {"generation", 0},
                     {"strategy_spec", {{"id", "s"}, {"name", "Estrategia ñ"}}},
                     {"hypothesis", hypothesis},
                     {"proposal", {{"kind", "base"}, {"hypothesis", hypothesis}}},
                     {"evaluations", ojson::array()}};
    }
};

TEST_F(TavineRepository, IdsThatAreNotOfTheirFormTouchNoFile) {
    for (const std::string& bad :
         std::vector<std::string>{"Camp_0123456789abcdef", "camp-1", "camp.1", "camp_1/../x", "", "../camp_1"}) {
        const std::string message = "Campaña Tavine Lab desconocida: " + bad + ".";
        EXPECT_EQ(error_of<TavineLabNotFoundError>([&] { (void)repo.campaign(bad); }), message);
        EXPECT_EQ(error_of<TavineLabNotFoundError>([&] { repo.append_event(bad, "x", ojson::object()); }), message);
        EXPECT_EQ(error_of<TavineLabNotFoundError>([&] { (void)repo.events(bad); }), message);
        EXPECT_EQ(error_of<TavineLabNotFoundError>([&] { (void)repo.candidates(bad); }), message);
        ojson record{{"campaign_id", bad}};
        EXPECT_EQ(error_of<TavineLabNotFoundError>([&] { repo.save_campaign(record); }), message);
        EXPECT_EQ(error_of<TavineLabNotFoundError>([&] {
                      repo.save_candidate(ojson{{"campaign_id", bad}, {"candidate_id", "cand_0123456789abcdef"}});
                  }),
                  message);
    }
    EXPECT_FALSE(fs::exists(repo.root()));

    // A folder that a probe would find under a malformed id proves that none is probed.
    const std::string fifteen = "cand_0123456789abcde";
    put(repo.root() / "campaigns" / "camp_0123456789abcdef" / "candidates" / fifteen / "candidate.json", "{}");
    for (const std::string& bad :
         std::vector<std::string>{fifteen, std::string("cand_0123456789ABCDEF"), std::string("cand_01234567/9abcdef"),
                                  std::string("cand_..23456789abcdef"), std::string("cand_0123456789abcdef0")}) {
        EXPECT_EQ(error_of<TavineLabNotFoundError>([&] { (void)repo.candidate(bad); }),
                  "Candidata Tavine Lab desconocida: " + bad + ".");
    }
    // A well-formed id held by no campaign, with and without a campaigns folder.
    EXPECT_EQ(error_of<TavineLabNotFoundError>([&] { (void)repo.candidate("cand_00000000000000aa"); }),
              "Candidata Tavine Lab desconocida: cand_00000000000000aa.");
    EXPECT_EQ(error_of<TavineLabNotFoundError>(
                  [&] { (void)TavineLabRepository(dir.path() / "other").candidate("cand_00000000000000aa"); }),
              "Candidata Tavine Lab desconocida: cand_00000000000000aa.");
    // Well formed but absent: the campaign read says so, its log is simply empty.
    EXPECT_EQ(error_of<TavineLabNotFoundError>([&] { (void)repo.campaign("camp_ffffffffffffffff"); }),
              "La campaña o candidata solicitada no existe.");
    EXPECT_TRUE(repo.events("camp_ffffffffffffffff").empty());
}

TEST_F(TavineRepository, ACampaignIsWrittenInTheLabFormAndReadBack) {
    const ojson created = new_campaign();
    const std::string id = created["campaign_id"].get<std::string>();
    EXPECT_TRUE(corvane::common::is_prefixed_hex_id(id, "camp_", 16));
    EXPECT_EQ(created["state"], "DRAFT");
    EXPECT_EQ(created["created_at_utc"], created["updated_at_utc"]);
    EXPECT_FALSE(created.contains("started_at_utc"));
    EXPECT_FALSE(created.contains("ai_interventions"));
    EXPECT_EQ(created["protocol_fingerprint"], json_hash(created["protocol"]));
    EXPECT_EQ(created["generation"], 0);
    EXPECT_EQ(created["holdout_consumed"], false);
    EXPECT_EQ(created["tavine_lab_format_version"], 1);

    const fs::path file = repo.root() / "campaigns" / id / "campaign.json";
    const std::string text = slurp(file);
    EXPECT_EQ(text, lab_file_text(created));
    EXPECT_EQ(text.rfind("{\n  \"base_strategy_spec\": {", 0), 0u);
    EXPECT_NE(text.find("\"mission\": \"Misión: tendencia en EURUSD\""), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
    EXPECT_EQ(repo.campaign(id), ojson::parse(text));

    // The first line of the log, byte for byte but the instant.
    const std::string log = slurp(repo.root() / "campaigns" / id / "events.jsonl");
    const std::string at = created["created_at_utc"].get<std::string>().substr(0, 4);
    ASSERT_EQ(log.rfind("{\"at_utc\": \"", 0), 0u);
    const std::size_t after_instant = log.find("\", \"payload\"");
    ASSERT_NE(after_instant, std::string::npos);
    EXPECT_EQ(log.substr(after_instant), "\", \"payload\": {\"state\": \"DRAFT\"}, \"type\": \"campaign_created\"}\n");
    const auto events = repo.events(id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "campaign_created");

    // A save stamps the record passed in and never moves the creation instant.
    ojson record = repo.campaign(id);
    record["updated_at_utc"] = "2000-01-01T00:00:00+00:00";
    record["state"] = "EXPLORING";
    repo.save_campaign(record);
    EXPECT_NE(record["updated_at_utc"], "2000-01-01T00:00:00+00:00");
    const ojson read = repo.campaign(id);
    EXPECT_EQ(read["updated_at_utc"], record["updated_at_utc"]);
    EXPECT_EQ(read["created_at_utc"], created["created_at_utc"]);
    EXPECT_EQ(read["state"], "EXPLORING");
}

TEST(TavineFormats, HashesAndLinesAreWrittenByteForByte) {
    // Sorted by code point at every level, no blanks, non-ASCII kept, floats as Python writes them.
    const ojson value = ojson::parse(R"({"b": [1, 2.5, {"z": 1, "a": "ñ"}], "a": null, "É": 1.0})");
    const std::string canonical = R"({"a":null,"b":[1,2.5,{"a":"ñ","z":1}],"É":1.0})";
    EXPECT_EQ(json_hash(value), "sha256:" + corvane::common::sha256_hex(canonical));
    EXPECT_EQ(lab_file_text(value),
              "{\n  \"a\": null,\n  \"b\": [\n    1,\n    2.5,\n    {\n      \"a\": \"ñ\",\n"
              "      \"z\": 1\n    }\n  ],\n  \"É\": 1.0\n}\n");
    EXPECT_EQ(event_line("2024-01-01T00:00:00+00:00", "x", ojson{{"z", {{"b", 1}, {"a", 2}}}, {"a", "é"}}),
              R"({"at_utc": "2024-01-01T00:00:00+00:00", "payload": {"a": "é", "z": {"a": 2, "b": 1}}, "type": "x"})"
              "\n");
    const std::string now = lab_now();
    EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
    EXPECT_TRUE(corvane::common::is_prefixed_hex_id(new_lab_id(EVALUATION_ID_PREFIX), "eval_", 16));
    EXPECT_TRUE(corvane::common::is_prefixed_hex_id(new_lab_id(PROPOSAL_ID_PREFIX), "prop_", 16));
}

TEST_F(TavineRepository, DamagedFilesAreRefusedByNameAndLeftAsTheyAre) {
    const std::string id = new_campaign()["campaign_id"].get<std::string>();
    const fs::path file = repo.root() / "campaigns" / id / "campaign.json";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"[1, 2]", "'campaign.json' no contiene un objeto JSON válido."},
        {"\"texto\"", "'campaign.json' no contiene un objeto JSON válido."},
        {"{\"campaign_id\": ", "No se pudo leer 'campaign.json' sin arriesgar datos existentes."},
        {"", "No se pudo leer 'campaign.json' sin arriesgar datos existentes."},
        {"{\"a\": \"\xff\"}", "No se pudo leer 'campaign.json' sin arriesgar datos existentes."},
    };
    for (const auto& c : cases) {
        put(file, c.text);
        EXPECT_EQ(error_of<TavineLabFileError>([&] { (void)repo.campaign(id); }), c.message) << c.text;
        EXPECT_EQ(error_of<TavineLabFileError>([&] { (void)repo.candidates(id); }), c.message) << c.text;
        EXPECT_EQ(slurp(file), c.text);
    }

    // One line of the log that is not JSON makes the whole log unreadable; nothing is rewritten.
    const fs::path log = repo.root() / "campaigns" / id / "events.jsonl";
    repo.append_event(id, "campaign_paused", ojson::object());
    std::ofstream(log, std::ios::app) << "{\"at_utc\": \n";
    repo.append_event(id, "campaign_resumed", ojson::object());
    const std::string before = slurp(log);
    EXPECT_EQ(error_of<TavineLabFileError>([&] { (void)repo.events(id); }),
              "El historial de eventos de la campaña es ilegible.");
    EXPECT_EQ(slurp(log), before);
}

TEST_F(TavineRepository, EventLinesFromManyWritersStayWhole) {
    const std::string id = new_campaign()["campaign_id"].get<std::string>();
    const std::string long_text(20000, 'x');  // well past a pipe buffer, still one write
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i)
                repo.append_event(id, "evaluation_recorded", ojson{{"writer", t}, {"i", i}, {"text", long_text}});
        });
    }
    for (auto& w : writers) w.join();
    const auto events = repo.events(id);
    ASSERT_EQ(events.size(), 1u + 6 * 40);
    std::set<std::pair<int, int>> seen;
    for (std::size_t k = 1; k < events.size(); ++k) {
        EXPECT_EQ(events[k]["payload"]["text"], long_text);
        seen.emplace(events[k]["payload"]["writer"].get<int>(), events[k]["payload"]["i"].get<int>());
    }
    EXPECT_EQ(seen.size(), 240u);
}

TEST_F(TavineRepository, CandidatesAreFoundByIdAndTheirCopiesAlwaysAgree) {
    ojson first = new_campaign();
    ojson second = new_campaign();
    const std::string a = first["campaign_id"], b = second["campaign_id"];
    ojson c1 = candidate_of(a, "primera"), c2 = candidate_of(a, "segunda"), other = candidate_of(b, "ajena");
    for (ojson* c : {&c1, &c2, &other}) repo.save_candidate(*c);
    first["candidate_ids"] = {c2["candidate_id"], c1["candidate_id"]};
    repo.save_campaign(first);

    EXPECT_EQ(repo.candidate(other["candidate_id"].get<std::string>()), ojson::parse(lab_file_text(other)));
    const auto listed = repo.candidates(a);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["hypothesis"], "segunda");
    EXPECT_EQ(listed[1]["hypothesis"], "primera");

    // After every save the two copies equal what candidate.json holds.
    const fs::path folder = repo.root() / "campaigns" / a / "candidates" / c1["candidate_id"].get<std::string>();
    for (int round = 0; round < 2; ++round) {
        const ojson stored = ojson::parse(slurp(folder / "candidate.json"));
        EXPECT_EQ(slurp(folder / "strategy_spec.json"), lab_file_text(stored["strategy_spec"]));
        EXPECT_EQ(slurp(folder / "proposal.json"), lab_file_text(stored["proposal"]));
        c1["strategy_spec"]["name"] = "Cambiada";
        c1["proposal"]["hypothesis"] = "otra";
        repo.save_candidate(c1);
    }
    EXPECT_EQ(repo.candidate(c1["candidate_id"].get<std::string>())["strategy_spec"]["name"], "Cambiada");

    // A candidate listed by the campaign but gone from disk is reported, not skipped.
    first["candidate_ids"].push_back("cand_00000000000000ff");
    repo.save_campaign(first);
    EXPECT_EQ(error_of<TavineLabNotFoundError>([&] { (void)repo.candidates(a); }),
              "Candidata Tavine Lab desconocida: cand_00000000000000ff.");
}

TEST_F(TavineRepository, TheListingIsNewestFirstAndSurvivesBrokenCampaigns) {
    EXPECT_TRUE(repo.list_campaigns().empty());
    ojson older = new_campaign("antigua");
    ojson newer = new_campaign("nueva");
    // Creation instants decide, not the order of the folders or of the saves.
    older["created_at_utc"] = "2024-01-01T00:00:00+00:00";
    newer["created_at_utc"] = "2024-06-01T00:00:00.500000+00:00";
    repo.save_campaign(newer);
    repo.save_campaign(older);

    const fs::path campaigns = repo.root() / "campaigns";
    put(campaigns / "camp_broken000000001" / "campaign.json", "{\"created_at_utc\": ");
    put(campaigns / "camp_broken000000002" / "campaign.json", "[]");
    put(campaigns / "camp_broken000000003" / "campaign.json", "{\"created_at_utc\": 5}");
    fs::create_directories(campaigns / "camp_broken000000004");  // no campaign.json at all
    put(campaigns / "other" / "campaign.json", "{\"created_at_utc\": \"2030-01-01T00:00:00+00:00\"}");

    const auto listed = repo.list_campaigns();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["mission"], "nueva");
    EXPECT_EQ(listed[1]["mission"], "antigua");
    EXPECT_EQ(slurp(campaigns / "camp_broken000000001" / "campaign.json"), "{\"created_at_utc\": ");
}

TEST_F(TavineRepository, TheLedgerGrowsByWholeEntriesAndADamagedOneIsNeverExtended) {
    EXPECT_TRUE(repo.holdout_ledger().empty());
    const ojson first{{"campaign_id", "camp_0000000000000001"},
                      {"candidate_id", "cand_0000000000000001"},
                      {"dataset_slice", {{"slice_id", "holdout-2024"}, {"start", "2024-01-01"}}},
                      {"confirmed_by", "Ana Núñez"},
                      {"result", "certified"}};
    const ojson second{
        {"campaign_id", "camp_0000000000000002"}, {"candidate_id", "cand_0000000000000002"}, {"result", "rejected"}};
    repo.append_holdout_ledger(first);
    repo.append_holdout_ledger(second);
    const auto entries = repo.holdout_ledger();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(corvane::common::dump_tight(entries[0]), corvane::common::dump_tight(ojson::parse(lab_file_text(first))));
    EXPECT_EQ(entries[1]["result"], "rejected");
    const fs::path file = repo.root() / "holdout_ledger.json";
    EXPECT_EQ(slurp(file).rfind("{\n  \"entries\": [\n", 0), 0u);

    const struct {
        std::string text;
        std::string message;
    } damaged[] = {
        {"{\"entries\": {}}", "El ledger de holdout no contiene una lista válida."},
        {"{\"entries\": [1]}", "El ledger de holdout no contiene una lista válida."},
        {"{\"other\": []}", "El ledger de holdout no contiene una lista válida."},
        {"[]", "'holdout_ledger.json' no contiene un objeto JSON válido."},
        {"{\"entries\": [", "No se pudo leer 'holdout_ledger.json' sin arriesgar datos existentes."},
    };
    for (const auto& d : damaged) {
        put(file, d.text);
        EXPECT_EQ(error_of<TavineLabFileError>([&] { (void)repo.holdout_ledger(); }), d.message) << d.text;
        EXPECT_EQ(error_of<TavineLabFileError>([&] { repo.append_holdout_ledger(second); }), d.message) << d.text;
        EXPECT_EQ(slurp(file), d.text);
    }
    // Nothing but the ledger itself was left beside it (no temporary file of a refused append).
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(repo.root())) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST_F(TavineRepository, LedgerAppendsFromManyThreadsLoseNoEntry) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            TavineLabRepository own(dir.path());  // each request builds nothing shared but the lock
            for (int i = 0; i < 5; ++i) own.append_holdout_ledger(ojson{{"writer", t}, {"i", i}});
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(repo.holdout_ledger().size(), 20u);
}

}  // namespace
