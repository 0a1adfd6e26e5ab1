// Comparison and MetaTrader export of stored visual runs over HTTP: run folders written by the
// results store, the served application on loopback, a real client.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/strategies/visual/diagnostics.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/mql_generator.hpp"
#include "corvane_backtester/ui/visual/visual_toolkit.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::detail_of;
using corvane::testing::HttpResult;

// Wraps a number as a literal node. The same shape serves the indicator's period, the two
// thresholds, the risk and the stop distance, all tagged as "number".
ojson lit(double v) { return {{"type", "literal"}, {"value_type", "number"}, {"value", v}}; }

// Buy when the RSI of the close crosses 30, close all when it crosses 70.
ojson rsi_spec(const std::string& indicator_type = "rsi") {
    // The id is fixed because both rules refer to the indicator by it and the refused export
    // expects it back as node_id.
    const std::string rsi = "a3000000-0000-4000-8000-000000000003";
    ojson indicator = {
        {"id", rsi}, {"type", indicator_type}, {"source", {{"type", "ohlc"}, {"field", "close"}}}, {"period", lit(14)}};
    // Only this type gets a band. The id and the rules stay the same, so changing the type alone
    // yields a strategy that uses an untranslated indicator in three places: its definition and
    // the left side of both rules.
    if (indicator_type == "bollinger_band") indicator["band"] = "lower";
    const ojson ref = {{"type", "indicator_ref"}, {"indicator_id", rsi}};
    ojson spec = {{"schema_version", 2},
                  {"id", "3f2a9c0d-41be-4a11-8a11-aaaaaaaaaaaa"},
                  {"metadata", {{"name", "RSI Rebote"}}},
                  {"symbol", "EURUSD"},
                  {"timeframe", {{"unit", "H"}, {"multiple", 1}}}};
    spec["indicators"] = ojson::array({indicator});
    // The lists are spelled as ojson::array because nlohmann's JSON turns a braced list made up
    // only of pairs that start with a string into an object.
    spec["rules"] = ojson::array(
        {{{"id", "c1000000-0000-4000-8000-000000000001"},
          {"name", "Entrada"},
          {"kind", "entry"},
          {"when",
           {{"id", "d1000000-0000-4000-8000-000000000001"},
            {"type", "cross"},
            {"operator", "crosses_above"},
            {"left", ref},
            {"right", lit(30)}}},
          {"then", ojson::array({{{"id", "e1000000-0000-4000-8000-000000000001"},
                                  {"action", "buy"},
                                  {"risk", {{"value", lit(1)}}},
                                  {"stop_loss", {{"mode", "pips"}, {"value", lit(30)}}}}})}},
         {{"id", "c2000000-0000-4000-8000-000000000002"},
          {"name", "Salida"},
          {"kind", "exit"},
          {"when",
           {{"id", "d2000000-0000-4000-8000-000000000002"},
            {"type", "cross"},
            {"operator", "crosses_above"},
            {"left", ref},
            {"right", lit(70)}}},
          {"then", ojson::array({{{"id", "e2000000-0000-4000-8000-000000000002"}, {"action", "close"}}})}}});
    // The result is the model's own form of the document rather than the literal above, so what
    // the tests store, fingerprint and compare has already passed through StrategySpec.
    return corvane::visual::StrategySpec::from_json(spec).json;
}

// The toolkit the server builds, with the fingerprint read from the model itself: that one
// operation belongs to the strategy compiler's side of the toolkit.
class ServedToolkit final : public corvane::ui::VisualStrategyToolkit {
public:
    explicit ServedToolkit(std::shared_ptr<corvane::visual::VisualStrategyRepository> repository)
        : inner_(std::move(repository)) {}
    std::vector<ojson> catalogue_entries() const override { return inner_.catalogue_entries(); }
    corvane::ui::StrategyResolution resolve(std::string_view name) const override { return inner_.resolve(name); }
    // The spec is parsed again before it is hashed. A spec that the model refuses is rethrown as a
    // conflict with the same message, so callers see ConflictError where the model raised
    // UnprocessableError.
    std::string fingerprint(const ojson& spec) const override {
        try {
            return corvane::visual::strategy_fingerprint(corvane::visual::StrategySpec::from_json(spec));
        } catch (const corvane::common::UnprocessableError& refused) {
            throw corvane::common::ConflictError(refused.what());
        }
    }
    // Like the other operations apart from fingerprint, this one is handed to inner_ unchanged, so
    // the routes are tested against the real MQL checks and generator.
    ojson mql_compatibility(const ojson& spec, std::string_view target) const override {
        return inner_.mql_compatibility(spec, target);
    }
    corvane::ui::MqlArtifact export_mql(const ojson& spec, std::string_view target, std::string_view run_id,
                                        std::string_view fingerprint) const override {
        return inner_.export_mql(spec, target, run_id, fingerprint);
    }
    ojson compare(const fs::path& root, std::string_view left, std::string_view right) const override {
        return inner_.compare(root, left, right);
    }

private:
    corvane::ui::VisualToolkit inner_;
};

class VisualExportRoutes : public ::testing::Test {
protected:
    // Starts the server on roots under dir_. The runs do not go through it: store() writes them
    // straight to disk, and the routes then find them there.
    void SetUp() override { served_.start(corvane::testing::roots_under(dir_.path())); }
    void TearDown() override { served_.stop(); }

    // Must name the folder that roots_under gives the server as its results root, or the stored
    // runs would be unknown to the routes.
    fs::path results_root() const { return dir_.path() / "results"; }

    // A stored run of a visual strategy as the backtest job writes it.
    void store(const std::string& run_id, const ojson& spec, const std::string& symbol = "EURUSD") {
        corvane::engine::RunManifest m;
        m.run_id = run_id;
        m.strategy_name = "RSI Rebote";
        m.symbol = symbol;
        m.timeframe = "H1";
        m.mode = "m1";
        // Range, mode, currency and balance are the same for each stored run, so the symbol is the
        // only base setting in which two of them can differ.
        m.start = corvane::common::from_civil({2024, 1, 8, 0, 0, 0, 0});
        m.end = corvane::common::from_civil({2024, 1, 11, 0, 0, 0, 0});
        m.account_currency = "USD";
        m.initial_balance = 10000.0;
        m.created_at = m.end;
        m.strategy_origin = "visual";
        m.strategy_id = spec["id"].get<std::string>();
        m.strategy_version = 2;
        m.strategy_revision = "current";
        // Taken from the very spec that is saved with the run, so a stored run starts out
        // consistent; the export test breaks that later by editing the spec file.
        m.strategy_fingerprint = corvane::visual::strategy_fingerprint(spec);
        // One record with one executed buy and one fill is the least that gives a comparison
        // something to count: one order per run, and fills taken from broker_events. The journal,
        // the equity curve and the metrics stay empty.
        std::vector<corvane::engine::VisualTraceRecord> trace(1);
        trace[0].timestamp_utc = m.start;
        trace[0].actions = ojson::array({{{"id", "e1000000-0000-4000-8000-000000000001"},
                                          {"action", "buy"},
                                          {"executed", true},
                                          {"rejected", false}}});
        trace[0].broker_events = ojson::array({{{"event", "fill"}}});
        const std::vector<corvane::engine::EquityPoint> curve;
        corvane::engine::save_run(results_root(), m, corvane::engine::TradeJournal(), curve, corvane::engine::Metrics(),
                                  trace, spec);
    }

    // Serves the MetaTrader routes with the fingerprint of the model (see ServedToolkit).
    void serve_export() {
        auto& state = served_.app().state();
        // The current set is copied, the copy gets the new backtest manager, and only then is it
        // published. The set in use is never altered in place, so a reader cannot meet it half
        // changed.
        auto set = std::make_shared<corvane::ui::ManagerSet>(*state.managers.get());
        // The roots and the repository come from the copied set, so the replacement reads the same
        // folders that store() writes to.
        set->backtest_manager =
            std::make_shared<corvane::ui::BacktestManager>(set->data_root, set->results_root, set->user_strategies_root,
                                                           std::make_shared<ServedToolkit>(set->visual_repository));
        state.managers.set(set);
    }

    HttpResult get(const std::string& path) const { return served_.get(path); }

    corvane::testing::TempDir dir_;
    corvane::testing::ServedApp served_;
};

TEST_F(VisualExportRoutes, TwoStoredRunsCompareAndUnlikeRunsAreAConflict) {
    const ojson spec = rsi_spec();
    store("aaaaaaaaaaaa", spec);
    store("bbbbbbbbbbbb", spec);
    // The same strategy on another symbol: it has the same id and fingerprint as the other two, so
    // only the base configuration can make the comparison fail.
    store("cccccccccccc", spec, "GBPUSD");

    auto r =
        served_.post("/api/backtests/compare", {{"left_run_id", "aaaaaaaaaaaa"}, {"right_run_id", "bbbbbbbbbbbb"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson comparison = ojson::parse(r.body);
    EXPECT_EQ(comparison["strategy_id"], spec["id"]);
    // One order on each side comes from the single executed buy that store() puts in the trace.
    // The traces are identical, which is why action_differences is empty.
    EXPECT_EQ(comparison["orders"], (ojson{{"left", 1}, {"right", 1}}));
    EXPECT_EQ(comparison["fills"]["source"], "broker_events");
    EXPECT_EQ(comparison["action_differences"], ojson::array());
    // The comparison is also kept on disk under its own id, and the file must hold the same
    // document as the answer.
    const fs::path file = results_root() / "comparisons" / (comparison["comparison_id"].get<std::string>() + ".json");
    EXPECT_EQ(ojson::parse(corvane::common::read_file(file)), comparison);

    r = served_.post("/api/backtests/compare", {{"left_run_id", "aaaaaaaaaaaa"}, {"right_run_id", "cccccccccccc"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(detail_of(r),
              "Los backtests deben usar exactamente el mismo rango y configuración base; difieren: symbol.");
    // This id was never stored. A missing run answers 404 and names the id, whereas runs that
    // exist but do not match answer 409.
    r = served_.post("/api/backtests/compare", {{"left_run_id", "aaaaaaaaaaaa"}, {"right_run_id", "dddddddddddd"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "backtest desconocido: dddddddddddd");
}

TEST_F(VisualExportRoutes, ATestedSpecIsCheckedAndDownloadedAsAnAdvisor) {
    // The manager has to be replaced before the first export request, as that request needs a
    // fingerprint computed from the model to compare with the stored one.
    serve_export();
    const ojson spec = rsi_spec();
    store("aaaaaaaaaaaa", spec);
    const std::string fingerprint = corvane::visual::strategy_fingerprint(spec);

    auto r = get("/api/backtests/aaaaaaaaaaaa/mql/compatibility");
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson payload = ojson::parse(r.body);
    EXPECT_EQ(payload["source_run_id"], "aaaaaaaaaaaa");
    EXPECT_EQ(payload["strategy_revision"], "current");
    EXPECT_EQ(payload["strategy_fingerprint"], fingerprint);
    for (const char* target : {"mql4", "mql5"}) {
        EXPECT_EQ(payload["targets"][target]["target"], target);
        EXPECT_EQ(payload["targets"][target]["compatible"], true);
        EXPECT_EQ(payload["targets"][target]["strategy_name"], "RSI Rebote");
    }

    for (const auto& [target, extension] : {std::pair{"mql4", "mq4"}, std::pair{"mql5", "mq5"}}) {
        r = get(std::string("/api/backtests/aaaaaaaaaaaa/mql/") + target);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
        // The file name is built from the strategy's name, the run id and the target's extension,
        // with the space replaced: "RSI Rebote" for mql4 gives RSI_Rebote_aaaaaaaaaaaa.mq4.
        EXPECT_EQ(r.headers["content-disposition"],
                  std::string("attachment; filename=\"RSI_Rebote_aaaaaaaaaaaa.") + extension + "\"");
        // The expected text is generated here from the same spec, target, run id and fingerprint,
        // so the test pins that the route passes them on and adds nothing of its own.
        EXPECT_EQ(r.body, corvane::visual::render_mql_advisor(corvane::visual::StrategySpec::from_json(spec),
                                                              *corvane::visual::mql_target_of(target), "aaaaaaaaaaaa",
                                                              fingerprint));
    }

    // A spec edited after its run no longer matches the fingerprint stored with it.
    ojson edited = spec;
    edited["metadata"]["name"] = "Otra";
    // Written straight to the run's folder, past the server. The manifest keeps the old
    // fingerprint, and a changed name is enough for both routes to refuse the run.
    corvane::common::write_file_atomic(results_root() / "aaaaaaaaaaaa" / "strategy_spec.json", edited.dump(2));
    for (const char* path : {"/mql/compatibility", "/mql/mql5"}) {
        r = get(std::string("/api/backtests/aaaaaaaaaaaa") + path);
        EXPECT_EQ(r.status, 409) << path;
        EXPECT_EQ(detail_of(r), "El snapshot del resultado no coincide con su fingerprint persistido.") << path;
    }
}

TEST_F(VisualExportRoutes, ARefusedExportAnswersEveryIssueAsAnObject) {
    serve_export();
    store("bbbbbbbbbbbb", rsi_spec("bollinger_band"));

    // Asking about compatibility succeeds and reports false for the target; only the download of
    // the same run is refused with 422.
    auto r = get("/api/backtests/bbbbbbbbbbbb/mql/compatibility");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ojson::parse(r.body)["targets"]["mql4"]["compatible"], false);

    r = get("/api/backtests/bbbbbbbbbbbb/mql/mql4");
    ASSERT_EQ(r.status, 422) << r.body;
    const ojson detail = ojson::parse(r.body)["detail"];
    EXPECT_EQ(detail["code"], "MQL_EXPORT_UNSUPPORTED");
    // One issue for the indicator itself and one for each rule that refers to it. The size is
    // asserted because the checks below index into the list.
    ASSERT_EQ(detail["issues"].size(), 3u);
    EXPECT_EQ(detail["issues"][0], (ojson{{"code", "MQL_UNSUPPORTED_INDICATOR"},
                                          {"path", "indicators[0]"},
                                          {"message", "bollinger_band aún no tiene una traducción MQL verificada."},
                                          {"node_id", "a3000000-0000-4000-8000-000000000003"},
                                          {"hint", nullptr}}));
    EXPECT_EQ(detail["issues"][1]["path"], "rules[0].when.left");
    EXPECT_EQ(detail["issues"][2]["path"], "rules[1].when.left");
}

}  // namespace
