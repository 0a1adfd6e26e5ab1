// The visual strategy repository on a real folder: serialised writes of one id, damaged files,
// version-1 files read without being rewritten, recovery drafts edited by hand, the workspace
// bound, duplicates.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/strategies/visual/errors.hpp"
#include "corvane_backtester/strategies/visual/package.hpp"
#include "corvane_backtester/strategies/visual/repository.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"
#include "process.hpp"
#include "visual_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::common::ojson;
using namespace corvane::visual;

// Runs the repository against a temporary folder that each test creates for itself, and checks
// both what the calls return and what is left on disk. The current document lies in
// <id>.visual.json, replaced versions go under .history/<id>, and a draft sits in
// .recovery/<id>.draft.json. Tests store a minimal spec, then change it through the repository or
// by writing files directly, and read it back. Revisions start at 1 and rise by one with a stored
// update, which is refused when the expected revision no longer matches. Damaged files are
// compared byte for byte, because reading must not alter them.
TEST(VisualRepository, ConcurrentUpdatesWithOneExpectedRevisionHaveOneWinner) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    repo.create(spec, std::nullopt, std::nullopt);
    // One round could pass by lucky timing; twenty give the four threads more chances to collide.
    for (int round = 0; round < 20; ++round) {
        // Read once before the threads start, so the four writers hold the same expected revision.
        const long long expected = repo.get(spec.id).revision;
        std::atomic<int> wins{0}, conflicts{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The lambda uses the locals of this round by reference, so the threads must be joined
            // before the round ends.
            threads.emplace_back([&] {
                VisualStrategyDocument doc;
                doc.spec = spec;
                try {
                    // An exception other than the conflict would leave the thread function and end
                    // the program through std::terminate.
                    repo.update(doc, expected);
                    ++wins;
                } catch (const VisualStrategyConflictError&) {
                    ++conflicts;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(wins, 1);
        EXPECT_EQ(conflicts, 3);
        EXPECT_EQ(repo.get(spec.id).revision, expected + 1);
    }
    // Each of the 20 winning updates leaves the version it replaced: revisions 1 to 20 are in the
    // history and 21 is the current one.
    EXPECT_EQ(repo.list_versions(spec.id).size(), 20u);
}

TEST(VisualRepository, ConcurrentCreatesOfOneIdNeverOverwrite) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    std::atomic<int> wins{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([&, t] {
            try {
                repo.create(spec, ojson{{"writer", t}}, std::nullopt);
                ++wins;
            } catch (const VisualStrategyAlreadyExistsError&) {
                ++refused;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(refused, 5);
    // The five refused creates must not have counted as updates.
    EXPECT_EQ(repo.get(spec.id).revision, 1);
    // A create makes no history copy, so the folder does not even exist.
    EXPECT_FALSE(fs::exists(dir.path() / ".history"));
}

TEST(VisualRepository, DamagedFilesAreSkippedInListsAndRefusedById) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    repo.create(spec, std::nullopt, std::nullopt);
    corvane::common::write_file_atomic(dir.path() / "broken.visual.json", "{not json");
    // Starts from a sound document and raises its version past the current 2. The file name and
    // the id inside it differ as well.
    ojson future = repo.get(spec.id).to_json();
    future["schema_version"] = 3;
    corvane::common::write_file_atomic(dir.path() / "future.visual.json", future.dump());
    const auto listed = repo.list();
    // ASSERT stops the test here, because listed[0] below would be out of range on an empty list.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, spec.id);
    EXPECT_THROW(repo.get("broken"), VisualStrategyCorruptedError);
    EXPECT_THROW(repo.get("future"), VisualStrategyCorruptedError);
    // An id with path parts gets the not-found error, not the one for damaged files.
    EXPECT_THROW(repo.get("../x"), VisualStrategyNotFoundError);
    EXPECT_EQ(corvane::common::read_file(dir.path() / "broken.visual.json"), "{not json");
}

TEST(VisualRepository, VersionOneFileIsMigratedOnReadAndLeftUnchanged) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    ojson spec = corvane::visual::testing::minimal_spec();
    spec["schema_version"] = 1;
    spec["id"] = "22222222-2222-4222-8222-222222222222";
    // The text is kept so that the file can be compared byte for byte after the reads.
    const std::string bytes = ojson{{"schema_version", 1}, {"revision", 3}, {"strategy_spec_json", spec}}.dump(2);
    const fs::path file = dir.path() / "22222222-2222-4222-8222-222222222222.visual.json";
    corvane::common::write_file_atomic(file, bytes);
    const VisualStrategyDocument doc = repo.get("22222222-2222-4222-8222-222222222222");
    // The upgrade is not an edit, so the revision stays at 3.
    EXPECT_EQ(doc.revision, 3);
    EXPECT_EQ(doc.to_json()["strategy_spec_json"]["schema_version"], 2);
    EXPECT_EQ(repo.list().size(), 1u);
    // Neither get nor list may write the upgraded form back.
    EXPECT_EQ(corvane::common::read_file(file), bytes);
}

TEST(VisualRepository, OversizedWorkspaceAndDeepPackagesAreRefused) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    // The text alone is 1000000 bytes, and the key, quotes and braces take it past the bound. It
    // is also longer than one text may be, yet the size error is the one expected.
    EXPECT_THROW(repo.create(spec, ojson{{"k", std::string(1000000, 'a')}}, std::nullopt),
                 VisualStrategyWorkspaceTooLargeError);
    ojson deep = ojson::object();
    ojson* at = &deep;
    // Each pass puts an empty object under "n" and moves the pointer into it. The pointer stays
    // valid because later insertions happen further down. Seventy levels below the workspace
    // exceed the limit of 64.
    for (int i = 0; i < 70; ++i) at = &((*at)["n"] = ojson::object());
    // The same id can still be created, so the refused create above left no file behind.
    const VisualStrategyDocument stored = repo.create(spec, std::nullopt, std::nullopt);
    ojson package = build_portable_package(stored);
    EXPECT_NO_THROW(parse_portable_package(package));
    package["document"]["workspace_json"] = deep;
    try {
        parse_portable_package(package);
        FAIL();
    } catch (const VisualStrategyPortabilityError& e) {
        // rfind with position 0 tests whether the message starts with the prefix. The package was
        // not resealed, so this also shows that the depth is checked before the checksum.
        EXPECT_EQ(std::string(e.what()).rfind("payload.document.workspace_json.n", 0), 0u) << e.what();
    }
}

// A draft changed on disk after it was saved: each edit gets its message and the file stays as
// it is; an edit that keeps the content (indentation, key order) is no damage.
TEST(VisualRepository, HandEditedRecoveryDrafts) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    repo.create(spec, std::nullopt, std::nullopt);
    const ojson saved = repo.save_recovery(spec.id, 1, spec.json, ojson{{"texto", "hola"}}, ojson{{"nota", "n"}});
    const fs::path file = dir.path() / ".recovery" / (spec.id + ".draft.json");
    // Each edit below starts from these bytes, not from the result of the edit before it.
    const std::string bytes = corvane::common::read_file(file);
    EXPECT_EQ(*repo.get_recovery(spec.id), saved);

    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = bytes;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        // If the search text is missing, the unedited draft comes back and the failed expectation
        // above names the text. The searched strings depend on the spacing with which the draft is
        // written.
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // The JSON of the draft changed, its checksum sealed again over the change.
    const auto resealed = [&](const std::function<void(ojson&)>& change) {
        ojson draft = ojson::parse(bytes);
        change(draft);
        // The sum is taken over the draft without its own "sha256" field, so the old one has to go
        // before the new one is computed.
        draft.erase("sha256");
        draft["sha256"] = payload_checksum(draft);
        return draft.dump(2);
    };
    const std::string integrity = "El borrador de recuperación no supera la comprobación de integridad.";
    const std::string invalid = "El borrador de recuperación contiene datos no válidos; se preservó para inspección.";
    // The first three edits break the seal. The next three are sealed again but carry a wrong
    // format or version and get the same message. The two after them are sealed and labelled
    // correctly, but hold a control character or a forbidden key. The last two are cut-off JSON
    // and a list.
    const std::vector<std::pair<std::string, std::string>> cases{
        {replaced("\"base_revision\": 1", "\"base_revision\": 2"), integrity},
        {replaced("\"hola\"", "\"hole\""), integrity},
        {[&] {
             ojson draft = ojson::parse(bytes);
             draft.erase("sha256");
             return draft.dump(2);
         }(),
         integrity},
        {resealed([](ojson& d) { d["format"] = "otro"; }), integrity},
        {resealed([](ojson& d) { d["format_version"] = 2; }), integrity},
        {resealed([](ojson& d) { d["format_version"] = "1"; }), integrity},
        {resealed([](ojson& d) { d["workspace_json"]["texto"] = "ho\u0001la"; }), invalid},
        {resealed([](ojson& d) { d["strategy_spec_json"]["__proto__"] = 1; }), invalid},
        {bytes.substr(0, bytes.size() - 10), "El borrador de recuperación está dañado; se preservó para inspección."},
        {"[1, 2]", "El borrador de recuperación no es un objeto JSON."},
    };
    for (const auto& [edited, message] : cases) {
        corvane::common::write_file_atomic(file, edited);
        try {
            repo.get_recovery(spec.id);
            // ADD_FAILURE records the failure and goes on to the next edit, where FAIL would leave
            // the test.
            ADD_FAILURE() << "accepted: " << edited.substr(0, 200);
        } catch (const VisualStrategyCorruptedError& error) {
            EXPECT_EQ(error.what(), message);
        }
        // The edited bytes must survive the refusal, since the messages promise that the draft is
        // preserved.
        EXPECT_EQ(corvane::common::read_file(file), edited);
    }

    ojson reordered = ojson::object();
    const ojson parsed = ojson::parse(bytes);
    for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) reordered[it.key()] = it.value();
    corvane::common::write_file_atomic(file, reordered.dump(4, ' ', true));
    // The draft comes back in the reversed key order of the file, and comparing ojson objects
    // takes order into account, so the keys are sorted before the comparison.
    EXPECT_EQ(sorted_keys(*repo.get_recovery(spec.id)), saved);

    // A refused update keeps the draft; a stored one removes it.
    VisualStrategyDocument edit;
    edit.spec = spec;
    // The stored revision is 1, so 7 conflicts.
    EXPECT_THROW(repo.update(edit, 7), VisualStrategyConflictError);
    EXPECT_TRUE(repo.get_recovery(spec.id).has_value());
    repo.update(edit, 1);
    EXPECT_FALSE(repo.get_recovery(spec.id).has_value());
    EXPECT_FALSE(fs::exists(file));
}

// {"w": [...]} written with ", " and ": " and two-byte characters kept: `extra` bytes past
// exactly 1,000,000 UTF-8 bytes (half as many code points), each text within the text bound.
ojson workspace_of_size(int extra) {
    ojson list = ojson::array();
    std::string text;
    // é takes two bytes, so one text is 19996 bytes plus two quotes, 19998 in all; the 49 copies
    // come to 979902.
    for (int i = 0; i < 9998; ++i) text += "é";
    for (int i = 0; i < 49; ++i) list.push_back(text);
    std::string last;
    for (int i = 0; i < 9994; ++i) last += "é";
    // This text takes 19988 + 1 + 2 quotes = 19991 bytes. With 979902 for the others, 98 for the
    // 49 separators and 9 for the outer brackets and key, the total is 1000000. Counted without
    // the spaces it would be 999950, and one extra byte would not be refused.
    list.push_back(last + std::string(1 + extra, 'a'));
    return ojson{{"w", list}};
}

TEST(VisualRepository, WorkspaceOfExactlyTheBoundIsKeptAndOneByteMoreRefused) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    const ojson exact = workspace_of_size(0);
    const ojson over = workspace_of_size(1);

    const VisualStrategyDocument stored = repo.create(spec, exact, std::nullopt);
    EXPECT_EQ(repo.get(spec.id).workspace_json, exact);
    VisualStrategyDocument edit;
    edit.spec = spec;
    edit.workspace_json = exact;
    EXPECT_EQ(repo.update(edit, 1).revision, 2);
    // Null stands in for the spec and the metadata: a draft may hold a workspace alone.
    EXPECT_EQ(repo.save_recovery(spec.id, 2, ojson(), exact, ojson())["workspace_json"], exact);
    EXPECT_EQ(repo.get_recovery(spec.id)->at("workspace_json"), exact);

    const fs::path file = dir.path() / (spec.id + ".visual.json");
    // Taken after the accepted writes, so that the refused ones can be shown to leave no trace.
    const std::string current = corvane::common::read_file(file);
    edit.workspace_json = over;
    // The create case parses a new spec with its own id; with the stored id it could be refused
    // for already existing instead.
    const std::vector<std::pair<const char*, std::function<void()>>> writes{
        {"create",
         [&] { repo.create(parse_strategy_spec(corvane::visual::testing::minimal_spec()), over, std::nullopt); }},
        {"update", [&] { repo.update(edit, 2); }},
        {"draft", [&] { repo.save_recovery(spec.id, 2, ojson(), over, ojson()); }},
    };
    for (const auto& [name, write] : writes) {
        try {
            write();
            ADD_FAILURE() << name << " accepted";
        } catch (const VisualStrategyWorkspaceTooLargeError& error) {
            EXPECT_STREQ(error.what(), "El workspace supera el máximo de 1000000 bytes.") << name;
        }
    }
    EXPECT_EQ(corvane::common::read_file(file), current);
    // The refused draft must not have replaced the accepted one.
    EXPECT_EQ(repo.get_recovery(spec.id)->at("workspace_json"), exact);
    // A second entry would mean that the refused create had left a file.
    EXPECT_EQ(repo.list().size(), 1u);

    // A stored file that carries more is damaged, and stays as it is.
    ojson planted = ojson::parse(current);
    // Written straight to disk, past the check that the repository makes on its own writes.
    planted["workspace_json"] = over;
    const std::string planted_bytes = planted.dump(2);
    corvane::common::write_file_atomic(file, planted_bytes);
    EXPECT_THROW(repo.get(spec.id), VisualStrategyCorruptedError);
    EXPECT_TRUE(repo.list().empty());
    EXPECT_EQ(corvane::common::read_file(file), planted_bytes);
}

// Every "id" value of `from` paired with the one at the same place in `to`.
void pair_ids(const ojson& from, const ojson& to, std::map<std::string, std::string>& pairs) {
    if (from.is_object()) {
        for (auto it = from.begin(); it != from.end(); ++it) {
            // Looking up a missing key in a const object is undefined behaviour, so keys absent
            // from the other side are skipped.
            if (!to.contains(it.key())) continue;
            if (it.key() == "id" && it.value().is_string())
                pairs[it.value().get<std::string>()] = to["id"].get<std::string>();
            // Recursing into a plain value does nothing, as neither branch applies to it.
            pair_ids(it.value(), to[it.key()], pairs);
        }
    } else if (from.is_array()) {
        for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) pair_ids(from[i], to[i], pairs);
    }
}

void rename_texts(ojson& value, const std::map<std::string, std::string>& pairs) {
    if (value.is_string()) {
        // Only a text that equals an old id as a whole is replaced; an id inside a longer text, or
        // used as a key, stays as it is.
        const auto it = pairs.find(value.get<std::string>());
        if (it != pairs.end()) value = it->second;
    } else if (value.is_structured()) {
        // Covers objects and arrays alike, because iterating over an object yields its values.
        for (auto& item : value) rename_texts(item, pairs);
    }
}

TEST(VisualRepository, DuplicateGivesEveryIdANewValueAndKeepsTheReferences) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    const std::string rule_id = spec.json["rules"][0]["id"];
    // The workspace refers to a rule and to an indicator of the spec, while the label matches no
    // id and so has to come through unchanged.
    const ojson workspace{{"blocks", {{{"id", rule_id}, {"indicator", corvane::visual::testing::kRsiId}}}},
                          {"label", "sin cambios"}};
    // The metadata holds the strategy's own id, to show that the renaming reaches it too.
    repo.create(spec, workspace, ojson{{"origin", spec.id}});
    const fs::path source_file = dir.path() / (spec.id + ".visual.json");
    const std::string source_bytes = corvane::common::read_file(source_file);

    const VisualStrategyDocument copy = repo.duplicate(spec.id);
    EXPECT_EQ(copy.revision, 1);
    EXPECT_EQ(copy.spec.name, "Prueba (copia)");
    std::map<std::string, std::string> pairs;
    pair_ids(spec.json, copy.spec.json, pairs);
    // With an empty map the checks below would pass without testing anything.
    ASSERT_GT(pairs.size(), 5u);
    std::set<std::string> fresh;
    for (const auto& [old_id, new_id] : pairs) {
        EXPECT_NE(old_id, new_id);
        fresh.insert(new_id);
    }
    // The set drops repeats, so equal sizes mean that no two old ids received the same new one.
    EXPECT_EQ(fresh.size(), pairs.size());
    EXPECT_EQ(pairs.at(spec.id), copy.spec.id);

    // The copy is the source with its ids renamed everywhere, references and workspace included.
    ojson expected = repo.get(spec.id).to_json();
    // The map was read from the specs alone; applying it to the whole document predicts what the
    // workspace and the metadata should hold.
    rename_texts(expected, pairs);
    expected["strategy_spec_json"]["metadata"]["name"] = "Prueba (copia)";
    // The save time differs between the two documents, so it is left out on both sides. The
    // revision stays in, since both are at 1.
    expected.erase("saved_at_utc");
    ojson answered = repo.get(copy.spec.id).to_json();
    answered.erase("saved_at_utc");
    EXPECT_EQ(answered, expected);
    // The rule of the copy must point at the copy's own indicator, not at the source's.
    EXPECT_EQ(answered["strategy_spec_json"]["rules"][0]["when"]["left"]["indicator_id"],
              answered["strategy_spec_json"]["indicators"][0]["id"]);
    EXPECT_EQ(answered["workspace_json"]["label"], "sin cambios");
    EXPECT_EQ(answered["authoring_metadata"]["origin"], copy.spec.id);

    const VisualStrategyDocument named = repo.duplicate(spec.id, "Otra");
    // A given name is used as it is, without the "(copia)" suffix.
    EXPECT_EQ(named.spec.name, "Otra");
    EXPECT_NE(named.spec.id, copy.spec.id);
    EXPECT_EQ(corvane::common::read_file(source_file), source_bytes);
    EXPECT_EQ(repo.list().size(), 3u);
    EXPECT_THROW(repo.duplicate("44444444-4444-4444-8444-444444444444"), VisualStrategyNotFoundError);
}

TEST(VisualRepository, VersionsDescribeWhatChangedSinceThem) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    repo.create(spec, std::nullopt, std::nullopt);
    const auto store = [&](const ojson& json) {
        VisualStrategyDocument edit;
        edit.spec = parse_strategy_spec(json);
        // No expected revision is passed, so these updates do not depend on the current number.
        return repo.update(edit);
    };
    ojson threshold = spec.json;
    threshold["rules"][0]["when"]["right"]["value"] = 35;
    store(threshold);
    // The create left no version; the single entry is the document that the first update replaced.
    ASSERT_EQ(repo.list_versions(spec.id).size(), 1u);
    EXPECT_EQ(repo.list_versions(spec.id)[0].change_summary, "se modificaron condiciones, acciones o parámetros");

    ojson everything = threshold;
    everything["metadata"]["name"] = "Otra";
    everything["symbol"] = "GBPUSD";
    everything["timeframe"] = {{"unit", "M"}, {"multiple", 15}};
    everything["rules"].push_back(corvane::visual::testing::minimal_spec()["rules"][0]);  // new ids
    ojson second = corvane::visual::testing::minimal_spec()["indicators"][0];
    // The added indicator needs an id of its own so as not to repeat the first one's.
    second["id"] = "22222222-2222-4222-8222-222222222222";
    everything["indicators"].push_back(second);
    store(everything);
    const auto versions = repo.list_versions(spec.id);
    ASSERT_EQ(versions.size(), 2u);
    // The newest version comes first. Ids begin with a fixed-width time stamp, so comparing them
    // as text compares their times.
    EXPECT_GT(versions[0].id, versions[1].id);
    EXPECT_EQ(versions[0].change_summary,
              "nombre: Prueba → Otra; símbolo: EURUSD → GBPUSD; timeframe: H1 → M15; reglas: 1 → 2; indicadores: 1 "
              "→ 2");
    // Name and rule count describe the version as it was stored, not the current document.
    EXPECT_EQ(versions[0].name, "Prueba");
    EXPECT_EQ(versions[0].rule_count, 1);
    // The stamp takes 22 characters: 8 for the date, the T, 12 digits and the Z. A dash and a
    // suffix follow it.
    EXPECT_EQ(versions[0].created_at, versions[0].id.substr(0, 22));

    // The restored version is the current spec again: nothing to describe.
    repo.restore_version(spec.id, versions[1].id);
    // Restoring puts the replaced document into the history as the newest entry, so the version
    // that was at index 1 is now at index 2.
    EXPECT_EQ(repo.list_versions(spec.id)[2].change_summary, "sin cambios semánticos");
}

TEST(VisualRepository, HistoryCopiesAreCheckedWhenRead) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    const StrategySpec other = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    repo.create(spec, std::nullopt, std::nullopt);
    const VisualStrategyDocument stranger = repo.create(other, std::nullopt, std::nullopt);
    const fs::path history = dir.path() / ".history" / spec.id;

    // A copy of another strategy placed in this one's history cannot be read or restored.
    const std::string foreign = "20240101T000000000000Z-abcdef12";
    // The content is a sound document with another id, so the refusal rests on the id not matching
    // this history.
    corvane::common::write_file_atomic(history / (foreign + ".visual.json"), canonical_json(stranger));
    for (const auto& read : std::vector<std::function<void()>>{[&] { repo.get_version(spec.id, foreign); },
                                                               [&] { repo.restore_version(spec.id, foreign); }}) {
        try {
            read();
            ADD_FAILURE() << "accepted";
        } catch (const VisualStrategyCorruptedError& error) {
            EXPECT_STREQ(error.what(), "El respaldo no corresponde a la estrategia solicitada.");
        }
    }
    // The refused restore must not have stored anything.
    EXPECT_EQ(repo.get(spec.id).revision, 1);
    // A well-formed version id with no file behind it is reported as not found, not as damaged.
    EXPECT_THROW(repo.get_version(spec.id, "20240101T000000000000Z-abcdef13"), VisualStrategyNotFoundError);

    // One damaged copy fails the whole list, naming its file.
    corvane::common::write_file_atomic(history / "20240102T000000000000Z-abcdef12.visual.json", "{");
    // Unlike list(), which skips damaged files, the version list stops at one. The foreign copy,
    // with an older stamp, is still in the folder, but the message names the unreadable file.
    try {
        repo.list_versions(spec.id);
        ADD_FAILURE() << "listed";
    } catch (const VisualStrategyCorruptedError& error) {
        EXPECT_STREQ(error.what(),
                     "No se pudo leer la estrategia visual '20240102T000000000000Z-abcdef12.visual.json'; el archivo "
                     "se preservó sin cambios.");
    }
}

}  // namespace
