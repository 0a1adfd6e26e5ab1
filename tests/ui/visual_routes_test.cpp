// The visual builder's catalogue, reference, templates, macros and validation, through the
// served application on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace {

using corvane::common::ojson;
using corvane::testing::TempDir;

// Repeats the indicator id written inside sound_spec(), so the two have to change together. The
// tests use it to provoke a duplicate id and to refer to the RSI.
constexpr const char* kRsiId = "11111111-1111-4111-8111-111111111111";

// A small strategy that validates without issues. Each call parses a new copy, so a test can
// damage its own freely. It has no id at the top level; tests that store it set one.
ojson sound_spec() {
    return ojson::parse(R"({
  "schema_version": 2, "metadata": {"name": "Prueba"}, "symbol": "EURUSD",
  "timeframe": {"unit": "H", "multiple": 1},
  "indicators": [{"id": "11111111-1111-4111-8111-111111111111", "type": "rsi",
                  "source": {"type": "ohlc", "field": "close"},
                  "period": {"type": "literal", "value_type": "bars", "value": 14}}],
  "rules": [{"name": "Entrada", "kind": "entry",
             "when": {"type": "cross", "operator": "crosses_above",
                      "left": {"type": "indicator_ref", "indicator_id": "11111111-1111-4111-8111-111111111111"},
                      "right": {"type": "literal", "value_type": "number", "value": 30}},
             "then": [{"action": "buy",
                       "risk": {"value": {"type": "literal", "value_type": "percent", "value": 1}},
                       "stop_loss": {"mode": "pips", "value": {"type": "literal", "value_type": "pips", "value": 30}}}]}]
})");
}

class VisualRoutes : public ::testing::Test {
protected:
    void SetUp() override { served_.start(corvane::testing::roots_under(dir_.path())); }
    void TearDown() override { served_.stop(); }

    // The status is checked with EXPECT, so parsing goes ahead even after a mismatch. A body that
    // is not JSON then throws, which also fails the test.
    ojson get_json(const std::string& path, long expected = 200) {
        const auto r = served_.get(path);
        EXPECT_EQ(r.status, expected) << path << ": " << r.body;
        return ojson::parse(r.body);
    }
    // Returns the status beside the parsed body and asserts neither, since an answer that lists
    // issues is as much an expected result as a clean one.
    std::pair<long, ojson> validate(const ojson& body) {
        const auto r = served_.post("/api/strategy-tavine/validate", body);
        return {r.status, ojson::parse(r.body)};
    }

    TempDir dir_;
    corvane::testing::ServedApp served_;
};

TEST_F(VisualRoutes, CatalogueReferenceTemplatesAndMacros) {
    const ojson catalog = get_json("/api/strategy-tavine/catalog");
    // This version belongs to the catalogue and is separate from the strategies' schema_version,
    // which is 2 in sound_spec().
    EXPECT_EQ(catalog["schema_version"], 1);
    EXPECT_EQ(catalog["blocks"].size(), 73u);
    const ojson reference = get_json("/api/strategy-tavine/reference");
    // The reference must cover as many blocks as the catalogue, so adding a block means changing
    // both numbers.
    EXPECT_EQ(reference["block_count"], 73);
    EXPECT_EQ(reference["blocks"][0]["formula"], "OHLC bid de la última vela cerrada; offset 0 = Series[-1].");

    const ojson list = get_json("/api/strategy-tavine/templates");
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(
        list[0],
        ojson::parse(R"({"id":"ma_cross","name":"Cruce de medias","description":"Cruza una media rápida con una lenta.",
        "category":"trend","tags":["tendencia","medias","ema","cruce"],"example":"EMA 12 cruza EMA 26."})"));
    // Each listed template is fetched by its id and validated as it comes, so a template that
    // needs completing before it is valid fails here under its own id.
    for (const auto& entry : list) {
        const std::string id = entry["id"].get<std::string>();
        const ojson built = get_json("/api/strategy-tavine/templates/" + id);
        EXPECT_EQ(built["authoring_metadata"], (ojson{{"template_id", id}}));
        const auto [status, answer] = validate(built);  // wrapped in strategy_spec_json
        EXPECT_EQ(status, 200);
        EXPECT_EQ(answer, ojson::parse(R"({"valid":true,"issues":[]})")) << id;
    }
    const auto missing = served_.get("/api/strategy-tavine/templates/nope");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(corvane::testing::detail_of(missing), "plantilla desconocida: nope");

    const ojson macros = get_json("/api/strategy-tavine/macros");
    // Asserted because macros is const and the next line reads element 7: indexing a const array
    // past its end is undefined.
    ASSERT_EQ(macros.size(), 8u);
    EXPECT_EQ(macros[7]["id"], "average_volume_is_rising");
    EXPECT_EQ(served_.get("/api/strategy-tavine/macros").headers["cache-control"], "no-store");
}

TEST_F(VisualRoutes, ValidateAnswersIssuesWithHintsAndRefusesWhatCannotBeMigrated) {
    ojson spec = sound_spec();
    spec["rules"][0]["then"][0].erase("stop_loss");
    // A whole value is not enough: 14.0 is held as a floating-point number, so it is reported as
    // an invalid period although the integer 14 is accepted.
    spec["indicators"][0]["period"]["value"] = 14.0;
    const auto [bare_status, bare] = validate(spec);
    // The route takes a spec either bare or wrapped in strategy_spec_json, and both forms must
    // give the same answer.
    const auto [wrapped_status, wrapped] = validate(ojson{{"strategy_spec_json", spec}});
    // Problems inside a strategy answer 200 with valid set to false. The 422 answers further down
    // are for bodies that cannot be read as a supported strategy at all.
    EXPECT_EQ(bare_status, 200);
    EXPECT_EQ(bare, wrapped);
    EXPECT_EQ(bare["valid"], false);
    EXPECT_EQ(bare["issues"], ojson::parse(R"([
      {"code":"INVALID_PERIOD","path":"indicators[0].period","message":"El período debe ser un número entero de velas mayor o igual a 1.",
       "node_id":null,"hint":"Introduce un número entero de velas mayor o igual a 1."},
      {"code":"MISSING_INPUT","path":"rules[0].then[0].stop_loss","message":"El Stop Loss es obligatorio cuando el tamaño se calcula por riesgo.",
       "node_id":null,"hint":"Completa el campo o conecta un bloque compatible."}])"));

    ojson duplicate = sound_spec();
    // The rule takes the id that the indicator already has. The issue carries that id, and its
    // hint points back to the first use, indicators[0].
    duplicate["rules"][0]["id"] = kRsiId;
    const auto [dup_status, dup] = validate(duplicate);
    EXPECT_EQ(dup["issues"][0]["hint"], "Ya se usó en indicators[0].");
    EXPECT_EQ(dup["issues"][0]["node_id"], kRsiId);

    ojson schema = sound_spec();
    // An unknown member is reported as an issue of the schema, with a general hint.
    schema["colour"] = "rojo";
    const auto [schema_status, schema_answer] = validate(schema);
    EXPECT_EQ(schema_answer["issues"][0]["code"], "INVALID_SCHEMA");
    EXPECT_EQ(schema_answer["issues"][0]["hint"], "Revisa el campo indicado y usa un valor compatible.");

    ojson future = sound_spec();
    // One above the newest supported version, 2. There is no migration downwards, so the request
    // is refused instead of being answered with issues.
    future["schema_version"] = 3;
    const auto newer = served_.post("/api/strategy-tavine/validate", future);
    EXPECT_EQ(newer.status, 422);
    EXPECT_EQ(corvane::testing::detail_of(newer),
              "La estrategia usa schema_version=3, pero esta versión de Corvane solo admite hasta v2. Actualiza la "
              "aplicación "
              "antes de abrirla.");
    // Neither a wrapped null nor a bare array is an object, so both are refused before any
    // validation of rules.
    const auto not_object = served_.post("/api/strategy-tavine/validate", ojson{{"strategy_spec_json", nullptr}});
    EXPECT_EQ(not_object.status, 422);
    EXPECT_EQ(served_.post("/api/strategy-tavine/validate", ojson::array()).status, 422);
    // An older document that carries an execution_policy must still be accepted: it is declared as
    // version 1 and comes back valid with no issues.
    const auto v1 = [&] {
        ojson old = sound_spec();
        old["schema_version"] = 1;
        old["execution_policy"] = ojson{{"max_positions", 4}};
        return validate(old);
    }();
    EXPECT_EQ(v1.second, ojson::parse(R"({"valid":true,"issues":[]})"));
}

}  // namespace

namespace {

// JSON objects compare as sets of members: a stored document comes back with sorted keys.
nlohmann::json plain(const ojson& value) { return nlohmann::json::parse(value.dump()); }

// Takes a full URL, unlike served_.get and served_.post, which take a path; callers therefore put
// served_.base() in front.
corvane::testing::HttpResult put_json(const std::string& url, const ojson& body) {
    return corvane::testing::http_request("PUT", url, body.dump(), {"Content-Type: application/json"});
}

// One strategy through its whole life over HTTP: created, edited with revisions, versioned,
// restored, recovered from a draft, exported into another installation and imported, analysed.
TEST_F(VisualRoutes, StrategyLifecycleOverHttp) {
    const std::string id = "33333333-3333-4333-8333-333333333333";
    // The path goes to the helpers of served_, while the url with the server's address in front
    // goes to put_json.
    const std::string path = "/api/strategy-tavine/strategies/" + id;
    const std::string url = served_.base() + path;
    const auto answer = [](const corvane::testing::HttpResult& r) { return ojson::parse(r.body); };
    // Checks the status together with the exact detail, so a request refused for another reason
    // with the same status still fails.
    const auto refused = [](const corvane::testing::HttpResult& r, long status, const std::string& detail) {
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(corvane::testing::detail_of(r), detail);
    };

    // Create.
    ojson spec = sound_spec();
    spec["id"] = id;
    const ojson workspace{{"blocks", {{"languageVersion", 0}, {"blocks", ojson::array()}}}};
    const auto created = served_.post("/api/strategy-tavine/strategies",
                                      ojson{{"strategy_spec_json", spec},
                                            {"workspace_json", workspace},
                                            {"authoring_metadata", {{"template_id", "rsi_reversal"}}}});
    ASSERT_EQ(created.status, 201) << created.body;
    const ojson first = answer(created);
    EXPECT_EQ(first["schema_version"], 2);
    EXPECT_EQ(first["revision"], 1);
    EXPECT_TRUE(first["saved_at_utc"].is_string());
    EXPECT_EQ(first["strategy_spec_json"]["id"], id);
    EXPECT_EQ(plain(first["workspace_json"]), plain(workspace));
    EXPECT_EQ(first["authoring_metadata"], (ojson{{"template_id", "rsi_reversal"}}));
    EXPECT_EQ(plain(get_json(path)), plain(first));
    // Any spelling of the UUID names the same strategy.
    EXPECT_EQ(plain(get_json("/api/strategy-tavine/strategies/URN:UUID:33333333-3333-4333-8333-333333333333")),
              plain(first));
    EXPECT_EQ(plain(get_json("/api/strategy-tavine/strategies/33333333333343338333333333333333")), plain(first));
    // Creating does not overwrite: a second create with the same id is a conflict, even though the
    // spec is unchanged.
    refused(served_.post("/api/strategy-tavine/strategies", ojson{{"strategy_spec_json", spec}}), 409,
            "Ya existe una estrategia con id=" + id + ".");
    // When the required member is missing, the detail is nothing but its name in quotes.
    refused(served_.post("/api/strategy-tavine/strategies", ojson{{"workspace_json", workspace}}), 422,
            "'strategy_spec_json'");
    // The list gives a summary, not the document, and joins the unit "H" and the multiple 1 into
    // "H1".
    EXPECT_EQ(get_json("/api/strategy-tavine/strategies"),
              ojson::parse(R"([{"id":")" + id + R"(","name":"Prueba","symbol":"EURUSD","timeframe":"H1"}])"));

    // Edit with revisions; every refusal leaves revision 2 in place.
    ojson edited = first["strategy_spec_json"];
    edited["metadata"]["name"] = "Editada";
    const auto updated = put_json(url, ojson{{"strategy_spec_json", edited}, {"expected_revision", 1}});
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(answer(updated)["revision"], 2);
    EXPECT_EQ(answer(updated)["strategy_spec_json"], edited);
    EXPECT_FALSE(answer(updated).contains("workspace_json"));  // not sent: none
    // The same request as the one just accepted. The stored revision is now 2, so an expected 1 is
    // stale and the second save must not win.
    refused(put_json(url, ojson{{"strategy_spec_json", edited}, {"expected_revision", 1}}), 409,
            "La estrategia cambió en otra ventana: esperabas la revisión 1, pero la vigente es 2. Recarga antes de "
            "guardar para no sobrescribirla.");
    // The string "2" would match the current revision if it were converted; it is refused for its
    // type instead.
    refused(put_json(url, ojson{{"strategy_spec_json", edited}, {"expected_revision", "2"}}), 422,
            "expected_revision debe ser entero.");
    // The route's id ends in A and the body's in 3. The mismatch alone is the conflict here, as no
    // expected_revision is sent.
    refused(put_json(served_.base() + "/api/strategy-tavine/strategies/33333333-3333-4333-8333-33333333333A",
                     ojson{{"strategy_spec_json", edited}}),
            409, "El ID de StrategySpec no coincide con la ruta.");
    ojson stranger = sound_spec();
    stranger["id"] = "55555555-5555-4555-8555-555555555555";
    // Route and body agree this time, but nothing is stored under the id: a PUT updates and does
    // not create.
    refused(put_json(served_.base() + "/api/strategy-tavine/strategies/55555555-5555-4555-8555-555555555555",
                     ojson{{"strategy_spec_json", stranger}}),
            404, "No existe la estrategia visual id=55555555-5555-4555-8555-555555555555.");
    EXPECT_EQ(get_json(path)["revision"], 2);

    // Versions and restore.
    const ojson versions = get_json(path + "/versions");
    ASSERT_EQ(versions.size(), 1u);
    const std::string version = versions[0]["id"].get<std::string>();
    // The id is a timestamp of 22 characters, a hyphen and a suffix of 8, which makes 31. In
    // 20240101T000000000000Z-abcdef12 the first 22 end at the Z, and created_at is that same part.
    ASSERT_EQ(version.size(), 31u);
    // The version is the document as it was before the edit, hence the name "Prueba", while
    // change_summary leads from it to the current name.
    EXPECT_EQ(versions[0], (ojson{{"id", version},
                                  {"created_at", version.substr(0, 22)},
                                  {"name", "Prueba"},
                                  {"change_summary", "nombre: Prueba → Editada"},
                                  {"rule_count", 1}}));
    EXPECT_EQ(plain(get_json(path + "/versions/" + version)), plain(first));
    // A name that does not have the form of a version id gets a shorter message than a well-formed
    // id that is not stored; both answer 404.
    refused(served_.get(path + "/versions/nope"), 404, "No existe la versión nope.");
    refused(served_.get(path + "/versions/20240101T000000000000Z-abcdef12"), 404,
            "No existe la versión 20240101T000000000000Z-abcdef12 de la estrategia visual " + id + ".");
    const auto restored = served_.post(path + "/versions/" + version + "/restore", ojson::object());
    ASSERT_EQ(restored.status, 200) << restored.body;
    // Restoring does not turn the counter back: the old content is saved as a new revision, 3, and
    // the replaced document joins the history.
    EXPECT_EQ(answer(restored)["revision"], 3);
    EXPECT_EQ(answer(restored)["strategy_spec_json"], first["strategy_spec_json"]);
    EXPECT_EQ(plain(answer(restored)["workspace_json"]), plain(workspace));
    const ojson history = get_json(path + "/versions");
    ASSERT_EQ(history.size(), 2u);
    // The newest version comes first. The ids start with a timestamp of fixed width, so comparing
    // them as strings compares their times.
    EXPECT_GT(history[0]["id"].get<std::string>(), history[1]["id"].get<std::string>());
    EXPECT_EQ(history[0]["change_summary"], "nombre: Editada → Prueba");
    // Summaries compare each version with the current document, not with the version that followed
    // it. After the restore the current name is "Prueba" again, so the first version shows no
    // change although "Editada" came between them.
    EXPECT_EQ(history[1]["change_summary"], "sin cambios semánticos");

    // Recover from a draft: the editor saves its unsaved work, reads it back after a crash and
    // stores it against the revision the draft started from.
    ojson unsaved = first["strategy_spec_json"];
    unsaved["metadata"]["name"] = "Borrador";
    unsaved["rules"][0]["when"]["right"]["value"] = 35;
    const ojson unsaved_workspace{{"blocks", {{"languageVersion", 0}, {"note", "sin guardar"}}}};
    // The draft names the revision it was started from. It is accepted because that is the current
    // one, 3.
    const auto drafted =
        put_json(url + "/recovery",
                 ojson{{"base_revision", 3}, {"strategy_spec_json", unsaved}, {"workspace_json", unsaved_workspace}});
    ASSERT_EQ(drafted.status, 200) << drafted.body;
    const ojson draft = answer(drafted);
    std::vector<std::string> keys;
    // The members are collected in the order they arrive, so this pins the exact set of keys and
    // also that they come sorted.
    for (auto it = draft.begin(); it != draft.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"authoring_metadata", "base_revision", "format", "format_version",
                                              "saved_at_utc", "sha256", "strategy_id", "strategy_spec_json",
                                              "workspace_json"}));
    EXPECT_EQ(draft["format"], "corvane.visual-recovery");
    EXPECT_EQ(draft["strategy_id"], id);
    // Metadata that was not sent appears as null in a draft, whereas a stored document leaves out
    // the workspace that was not sent.
    EXPECT_TRUE(draft["authoring_metadata"].is_null());
    EXPECT_EQ(draft["sha256"].get<std::string>().size(), 64u);
    // Revision 3 is current, so a draft based on 2 is refused instead of being kept for a document
    // that has moved on.
    refused(put_json(url + "/recovery", ojson{{"base_revision", 2}}), 409,
            "No se guardó el borrador porque parte de una revisión obsoleta.");
    refused(put_json(url + "/recovery", ojson{{"base_revision", "3"}}), 422, "base_revision debe ser entero.");
    EXPECT_EQ(get_json(path)["revision"], 3);  // a draft never touches the document
    const ojson recovered = get_json(path + "/recovery")["draft"];
    EXPECT_EQ(plain(recovered), plain(draft));
    // The draft's base_revision is passed as expected_revision, so recovering follows the same
    // rule as any save: had another window stored something since, this would be a conflict and
    // not an overwrite.
    const auto from_draft = put_json(url, ojson{{"strategy_spec_json", recovered["strategy_spec_json"]},
                                                {"workspace_json", recovered["workspace_json"]},
                                                {"expected_revision", recovered["base_revision"]}});
    ASSERT_EQ(from_draft.status, 200) << from_draft.body;
    EXPECT_EQ(answer(from_draft)["revision"], 4);
    EXPECT_EQ(answer(from_draft)["strategy_spec_json"]["metadata"]["name"], "Borrador");
    EXPECT_EQ(plain(answer(from_draft)["workspace_json"]), plain(unsaved_workspace));
    EXPECT_TRUE(get_json(path + "/recovery")["draft"].is_null());  // stored: the draft is gone
    // The base revision alone is enough for a draft. This one exists only so that there is
    // something to delete.
    ASSERT_EQ(put_json(url + "/recovery", ojson{{"base_revision", 4}}).status, 200);
    const auto cleared = served_.del(path + "/recovery");
    EXPECT_EQ(cleared.status, 204);
    EXPECT_TRUE(cleared.body.empty());
    EXPECT_TRUE(get_json(path + "/recovery")["draft"].is_null());
    const std::string unknown = "/api/strategy-tavine/strategies/66666666-6666-4666-8666-666666666666";
    // For a strategy that does not exist, reading the draft answers null, but deleting it answers
    // 404.
    EXPECT_TRUE(get_json(unknown + "/recovery")["draft"].is_null());
    refused(served_.del(unknown + "/recovery"), 404,
            "No existe la estrategia visual 66666666-6666-4666-8666-666666666666.");

    // Export, and import into another installation; here the id is taken.
    const ojson current = get_json(path);
    const ojson package = get_json(path + "/export");
    EXPECT_EQ(package["format"], "corvane.visual-strategy");
    EXPECT_EQ(plain(package["document"]), plain(current));
    refused(served_.post("/api/strategy-tavine/strategies/import", package), 409,
            "Ya existe una estrategia con id=" + id + ".");
    ojson altered = package;
    // The checksum in the package is left as it was. The id is also still taken, so getting 422
    // and not 409 shows that the checksum is checked before the id.
    altered["document"]["strategy_spec_json"]["metadata"]["name"] = "Alterada";
    refused(served_.post("/api/strategy-tavine/strategies/import", altered), 422,
            "El checksum del paquete no coincide; el archivo está incompleto o fue alterado.");
    {
        TempDir other_dir;
        corvane::testing::ServedApp other;
        // A second server on a folder of its own plays the other installation. It does not have
        // the id, so the package that was refused here is accepted there.
        other.start(corvane::testing::roots_under(other_dir.path()));
        const auto imported = other.post("/api/strategy-tavine/strategies/import", package);
        ASSERT_EQ(imported.status, 201) << imported.body;
        ojson stored = answer(imported);
        EXPECT_EQ(stored["revision"], 1);  // a new strategy there
        EXPECT_EQ(stored["strategy_spec_json"], current["strategy_spec_json"]);
        EXPECT_EQ(plain(stored["workspace_json"]), plain(current["workspace_json"]));
        EXPECT_EQ(plain(answer(other.get(path))), plain(stored));
        other.stop();
    }
    // The document without its package, and so without a checksum, can be imported too. It gets a
    // new id because the original one is taken here.
    ojson bare = package["document"];
    bare["strategy_spec_json"]["id"] = "44444444-4444-4444-8444-444444444444";
    EXPECT_EQ(served_.post("/api/strategy-tavine/strategies/import", bare).status, 201);
    EXPECT_EQ(get_json("/api/strategy-tavine/strategies").size(), 2u);

    // Analyse: the stored spec is sound; bounds that exclude each other are proven; an
    // incomplete spec answers its issues as diagnostics.
    EXPECT_EQ(answer(served_.post("/api/strategy-tavine/analyze", current["strategy_spec_json"])),
              ojson::parse(R"({"valid":true,"diagnostics":[]})"));
    ojson bounded = current["strategy_spec_json"];
    const ojson rsi{{"type", "series_value"}, {"series", {{"type", "indicator_ref"}, {"indicator_id", kRsiId}}}};
    // Builds a comparison of the RSI with a number. With gt 70 and lt 30 joined by "and", no value
    // can satisfy both, which the analysis can prove without any data.
    const auto bound = [&](const char* op, double v) {
        return ojson{{"type", "compare"},
                     {"operator", op},
                     {"left", rsi},
                     {"right", {{"type", "literal"}, {"value_type", "number"}, {"value", v}}}};
    };
    bounded["rules"][0]["when"] = ojson{{"id", "77777777-7777-4777-8777-777777777777"},
                                        {"type", "logic"},
                                        {"operator", "and"},
                                        {"inputs", {bound("gt", 70), bound("lt", 30)}}};
    const auto analysed = served_.post("/api/strategy-tavine/analyze", ojson{{"strategy_spec_json", bounded}});
    ASSERT_EQ(analysed.status, 200) << analysed.body;
    // The spec is still valid, since nothing in it is malformed. The contradiction is reported
    // only as a diagnostic, and its node_id is the id given to the logic node above.
    EXPECT_EQ(answer(analysed), ojson::parse(R"({"valid":true,"diagnostics":[{"severity":"error",
        "code":"STATIC_BOUND_CONTRADICTION","path":"rules[0].when","node_id":"77777777-7777-4777-8777-777777777777",
        "message":"Los límites de esta conjunción no comparten ningún valor posible.",
        "hint":"Revisa los operadores y umbrales aplicados al mismo término.","certainty":"proven"}]})"));
    ojson incomplete = current["strategy_spec_json"];
    incomplete["rules"][0]["then"][0].erase("stop_loss");
    // A validation issue is turned into a diagnostic: its code moves to validation_code, its
    // message is embedded in the new one, and valid becomes false.
    EXPECT_EQ(answer(served_.post("/api/strategy-tavine/analyze", incomplete)), ojson::parse(R"({"valid":false,
        "diagnostics":[{"severity":"error","code":"STATIC_INCOMPLETE_STRATEGY","validation_code":"MISSING_INPUT",
        "path":"rules[0].then[0].stop_loss","node_id":null,
        "message":"La regla está incompleta: El Stop Loss es obligatorio cuando el tamaño se calcula por riesgo.",
        "hint":"Completa el campo indicado antes de ejecutar.","certainty":"proven"}]})"));
    ojson future = current["strategy_spec_json"];
    future["schema_version"] = 3;
    EXPECT_EQ(served_.post("/api/strategy-tavine/analyze", future).status, 422);
}

// A damaged file is left out of the list and answered 422 by every route that reads it, and is
// never rewritten.
TEST_F(VisualRoutes, DamagedStrategyFilesOverHttp) {
    ojson spec = sound_spec();
    spec["id"] = "33333333-3333-4333-8333-333333333333";
    ASSERT_EQ(served_.post("/api/strategy-tavine/strategies", ojson{{"strategy_spec_json", spec}}).status, 201);
    const auto folder = dir_.path() / "visual_strategies";
    // Writes past the server, straight into the folder where it keeps strategies. An ofstream
    // creates no folders, so the folder has to exist by now.
    const auto plant = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    };
    // The text breaks off after a key, so it cannot be parsed. The next file parses but declares
    // version 3, which gives two kinds of damage with different messages.
    plant("broken.visual.json", "{\"schema_version\": 2, \"revision\"");
    plant("future.visual.json", R"({"schema_version": 3, "revision": 1, "strategy_spec_json": {}})");
    EXPECT_EQ(get_json("/api/strategy-tavine/strategies").size(), 1u);

    const std::string unreadable =
        "No se pudo leer la estrategia visual 'broken.visual.json'; el archivo se preservó "
        "sin cambios.";
    const std::string outdated =
        "La estrategia visual 'future.visual.json' no cumple el contrato vigente; el archivo "
        "se preservó sin cambios.";
    const std::string base = "/api/strategy-tavine/strategies/";
    for (const auto& [id, detail] :
         {std::pair{std::string("broken"), unreadable}, std::pair{std::string("future"), outdated}}) {
        // The five requests are sent while the list is being built, before the first check. Two of
        // them concern only the draft, yet they too must refuse when the document cannot be read.
        for (const auto& r : {served_.get(base + id), served_.get(base + id + "/export"),
                              served_.get(base + id + "/versions"), served_.del(base + id + "/recovery"),
                              put_json(served_.base() + base + id + "/recovery", ojson{{"base_revision", 1}})}) {
            EXPECT_EQ(r.status, 422) << id << ": " << r.body;
            EXPECT_EQ(corvane::testing::detail_of(r), detail);
        }
    }
    // An id without a file is 404, so a client can tell a missing strategy from a damaged one.
    EXPECT_EQ(served_.get(base + "nope").status, 404);
    std::ifstream in(folder / "broken.visual.json", std::ios::binary);
    // Compared byte by byte after the reads, the delete and the draft save, to show that none of
    // them touched the file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"schema_version\": 2, \"revision\"");
}

// Saves of one strategy from several windows at once, through the server's workers: of those
// that saw one revision, exactly one is stored.
TEST_F(VisualRoutes, ConcurrentSavesOfOneRevisionHaveOneWinner) {
    const std::string id = "33333333-3333-4333-8333-333333333333";
    ojson spec = sound_spec();
    spec["id"] = id;
    ASSERT_EQ(served_.post("/api/strategy-tavine/strategies", ojson{{"strategy_spec_json", spec}}).status, 201);
    const std::string url = served_.base() + "/api/strategy-tavine/strategies/" + id;
    // Round n starts with revision n stored, so the loop counter doubles as the revision that all
    // four windows claim to have seen.
    for (int round = 1; round <= 5; ++round) {
        std::atomic<int> stored{0}, stale{0}, other{0};
        std::vector<std::thread> windows;
        for (int w = 0; w < 4; ++w) {
            // The loop variable w is copied because it changes while the threads run. The rest is
            // captured by reference and outlives them, as they are joined within the round; each
            // thread edits its own copy of spec.
            windows.emplace_back([&, w] {
                ojson edit = spec;
                edit["metadata"]["name"] = "Ventana " + std::to_string(w);
                const long status =
                    put_json(url, ojson{{"strategy_spec_json", edit}, {"expected_revision", round}}).status;
                (status == 200 ? stored : status == 409 ? stale : other)++;
            });
        }
        for (auto& t : windows) t.join();
        EXPECT_EQ(stored, 1) << "round " << round;
        // Four windows save and one wins, so the other three must be told that their revision is
        // stale. Any other status is counted apart and must not occur.
        EXPECT_EQ(stale, 3) << "round " << round;
        EXPECT_EQ(other, 0) << "round " << round;
        EXPECT_EQ(get_json("/api/strategy-tavine/strategies/" + id)["revision"], round + 1);
    }
    // Creating made revision 1, and each of the five winning saves put the document it replaced
    // into the history; the refused saves left nothing there.
    EXPECT_EQ(get_json("/api/strategy-tavine/strategies/" + id + "/versions").size(), 5u);
}

}  // namespace
