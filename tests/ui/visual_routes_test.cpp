// The visual builder's catalogue, reference, templates, macros and validation, through the
// served application on loopback.

#include <gtest/gtest.h>

#include <string>

#include "corvane_backtester/common/json.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace {

using corvane::common::ojson;
using corvane::testing::TempDir;

constexpr const char* kRsiId = "11111111-1111-4111-8111-111111111111";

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

    ojson get_json(const std::string& path, long expected = 200) {
        const auto r = served_.get(path);
        EXPECT_EQ(r.status, expected) << path << ": " << r.body;
        return ojson::parse(r.body);
    }
    std::pair<long, ojson> validate(const ojson& body) {
        const auto r = served_.post("/api/strategy-tavine/validate", body);
        return {r.status, ojson::parse(r.body)};
    }

    TempDir dir_;
    corvane::testing::ServedApp served_;
};

TEST_F(VisualRoutes, CatalogueReferenceTemplatesAndMacros) {
    const ojson catalog = get_json("/api/strategy-tavine/catalog");
    EXPECT_EQ(catalog["schema_version"], 1);
    EXPECT_EQ(catalog["blocks"].size(), 73u);
    const ojson reference = get_json("/api/strategy-tavine/reference");
    EXPECT_EQ(reference["block_count"], 73);
    EXPECT_EQ(reference["blocks"][0]["formula"], "OHLC bid de la última vela cerrada; offset 0 = Series[-1].");

    const ojson list = get_json("/api/strategy-tavine/templates");
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(
        list[0],
        ojson::parse(R"({"id":"ma_cross","name":"Cruce de medias","description":"Cruza una media rápida con una lenta.",
        "category":"trend","tags":["tendencia","medias","ema","cruce"],"example":"EMA 12 cruza EMA 26."})"));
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
    ASSERT_EQ(macros.size(), 8u);
    EXPECT_EQ(macros[7]["id"], "average_volume_is_rising");
    EXPECT_EQ(served_.get("/api/strategy-tavine/macros").headers["cache-control"], "no-store");
}

TEST_F(VisualRoutes, ValidateAnswersIssuesWithHintsAndRefusesWhatCannotBeMigrated) {
    ojson spec = sound_spec();
    spec["rules"][0]["then"][0].erase("stop_loss");
    spec["indicators"][0]["period"]["value"] = 14.0;
    const auto [bare_status, bare] = validate(spec);
    const auto [wrapped_status, wrapped] = validate(ojson{{"strategy_spec_json", spec}});
    EXPECT_EQ(bare_status, 200);
    EXPECT_EQ(bare, wrapped);
    EXPECT_EQ(bare["valid"], false);
    EXPECT_EQ(bare["issues"], ojson::parse(R"([
      {"code":"INVALID_PERIOD","path":"indicators[0].period","message":"El período debe ser un número entero de velas mayor o igual a 1.",
       "node_id":null,"hint":"Introduce un número entero de velas mayor o igual a 1."},
      {"code":"MISSING_INPUT","path":"rules[0].then[0].stop_loss","message":"El Stop Loss es obligatorio cuando el tamaño se calcula por riesgo.",
       "node_id":null,"hint":"Completa el campo o conecta un bloque compatible."}])"));

    ojson duplicate = sound_spec();
    duplicate["rules"][0]["id"] = kRsiId;
    const auto [dup_status, dup] = validate(duplicate);
    EXPECT_EQ(dup["issues"][0]["hint"], "Ya se usó en indicators[0].");
    EXPECT_EQ(dup["issues"][0]["node_id"], kRsiId);

    ojson schema = sound_spec();
    schema["colour"] = "rojo";
    const auto [schema_status, schema_answer] = validate(schema);
    EXPECT_EQ(schema_answer["issues"][0]["code"], "INVALID_SCHEMA");
    EXPECT_EQ(schema_answer["issues"][0]["hint"], "Revisa el campo indicado y usa un valor compatible.");

    ojson future = sound_spec();
    future["schema_version"] = 3;
    const auto newer = served_.post("/api/strategy-tavine/validate", future);
    EXPECT_EQ(newer.status, 422);
    EXPECT_EQ(corvane::testing::detail_of(newer),
              "La estrategia usa schema_version=3, pero esta versión de Corvane solo admite hasta v2. Actualiza la "
              "aplicación "
              "antes de abrirla.");
    const auto not_object = served_.post("/api/strategy-tavine/validate", ojson{{"strategy_spec_json", nullptr}});
    EXPECT_EQ(not_object.status, 422);
    EXPECT_EQ(served_.post("/api/strategy-tavine/validate", ojson::array()).status, 422);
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

corvane::testing::HttpResult put_json(const std::string& url, const ojson& body) {
    return corvane::testing::http_request("PUT", url, body.dump(), {"Content-Type: application/json"});
}

TEST_F(VisualRoutes, StrategyLifecycleOverHttp) {
    const std::string base = served_.base() + "/api/strategy-tavine/strategies";
    ojson spec = sound_spec();
    spec["id"] = "33333333-3333-4333-8333-333333333333";
    const auto created = served_.post("/api/strategy-tavine/strategies", ojson{{"strategy_spec_json", spec}});
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(served_.post("/api/strategy-tavine/strategies", ojson{{"strategy_spec_json", spec}}).status, 409);
    const std::string id = "33333333-3333-4333-8333-333333333333";

    spec["metadata"]["name"] = "Editada";
    auto updated = put_json(base + "/" + id, ojson{{"strategy_spec_json", spec}, {"expected_revision", 1}});
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(ojson::parse(updated.body)["revision"], 2);
    EXPECT_EQ(put_json(base + "/" + id, ojson{{"strategy_spec_json", spec}, {"expected_revision", 1}}).status, 409);
    EXPECT_EQ(put_json(base + "/" + id, ojson{{"strategy_spec_json", spec}, {"expected_revision", "2"}}).status, 422);
    EXPECT_EQ(put_json(base + "/33333333-3333-4333-8333-33333333333A", ojson{{"strategy_spec_json", spec}}).status,
              409);

    const ojson versions = get_json("/api/strategy-tavine/strategies/" + id + "/versions");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0]["change_summary"], "nombre: Prueba → Editada");
    const std::string version = versions[0]["id"].get<std::string>();
    const auto restored =
        served_.post("/api/strategy-tavine/strategies/" + id + "/versions/" + version + "/restore", ojson::object());
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(ojson::parse(restored.body)["revision"], 3);
    EXPECT_EQ(served_.get("/api/strategy-tavine/strategies/" + id + "/versions/nope").status, 404);

    const auto draft =
        put_json(base + "/" + id + "/recovery", ojson{{"base_revision", 3}, {"workspace_json", {{"a", 1}}}});
    ASSERT_EQ(draft.status, 200) << draft.body;
    EXPECT_EQ(get_json("/api/strategy-tavine/strategies/" + id + "/recovery")["draft"]["base_revision"], 3);
    EXPECT_EQ(put_json(base + "/" + id + "/recovery", ojson{{"base_revision", 2}}).status, 409);
    EXPECT_EQ(served_.del("/api/strategy-tavine/strategies/" + id + "/recovery").status, 204);
    EXPECT_TRUE(get_json("/api/strategy-tavine/strategies/" + id + "/recovery")["draft"].is_null());

    const ojson package = get_json("/api/strategy-tavine/strategies/" + id + "/export");
    EXPECT_EQ(served_.post("/api/strategy-tavine/strategies/import", package).status, 409);
    ojson moved = package;
    moved["document"]["strategy_spec_json"]["id"] = "44444444-4444-4444-8444-444444444444";
    EXPECT_EQ(served_.post("/api/strategy-tavine/strategies/import", moved).status, 422);  // checksum
    moved["document_sha256"] = ojson();
    moved.erase("format");
    moved = moved["document"];
    EXPECT_EQ(served_.post("/api/strategy-tavine/strategies/import", moved).status, 201);
    EXPECT_EQ(get_json("/api/strategy-tavine/strategies").size(), 2u);

    ojson contradiction = sound_spec();
    contradiction["rules"][0]["when"] = ojson::parse(R"({"type":"logic","operator":"and","inputs":[
        {"type":"constant","value":false},{"type":"constant","value":true}]})");
    const auto analysed = served_.post("/api/strategy-tavine/analyze", contradiction);
    ASSERT_EQ(analysed.status, 200) << analysed.body;
    EXPECT_EQ(ojson::parse(analysed.body)["diagnostics"][0]["code"], "STATIC_UNREACHABLE_RULE");
}

}  // namespace
