// The block catalogue and reference, the templates and the macros.

#include <gtest/gtest.h>

#include <set>

#include "corvane_backtester/strategies/visual/catalog.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/templates.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace corvane::visual {
namespace {

using common::ojson;

const ojson* block(const ojson& payload, const std::string& id) {
    for (const auto& b : payload["blocks"]) {
        if (b["id"] == id) return &b;
    }
    return nullptr;
}

TEST(VisualCatalog, BlocksInOrderWithGeneratedSearchAndReference) {
    const ojson catalog = catalog_payload();
    const ojson reference = technical_reference_payload();
    ASSERT_EQ(catalog["blocks"].size(), 73u);
    EXPECT_EQ(reference["block_count"], 73);
    for (std::size_t i = 0; i < 73; ++i) EXPECT_EQ(catalog["blocks"][i]["id"], reference["blocks"][i]["id"]);
    EXPECT_EQ(catalog["blocks"][0]["id"], "source.ohlc");
    EXPECT_EQ(catalog["blocks"][6]["id"], "indicator.moving_average");
    EXPECT_EQ(catalog["blocks"][72]["id"], "protection.stop_take");
    EXPECT_EQ(catalog_payload(), catalog);

    const ojson& rsi = *block(catalog, "indicator.rsi");
    EXPECT_EQ(rsi["label_key"], "strategy_tavine.blocks.indicator.rsi.label");
    EXPECT_EQ(rsi["search"]["tags"], ojson::parse(R"(["indicator rsi","indicators","main","period","series"])"));
    EXPECT_EQ(rsi["search"]["description"], "Bloque causal de indicators: indicator rsi.");
    EXPECT_EQ(rsi["search"]["formula"], "period");
    EXPECT_EQ(rsi["chart"]["reference_lines"], ojson::parse("[30,70]"));
    EXPECT_EQ(*block(reference, "indicator.rsi"), (*block(reference, "indicator.rsi")));
    EXPECT_EQ((*block(reference, "indicator.rsi"))["units"],
              ojson::parse(R"(["Bars","OscillatorSeries","PriceSeries"])"));

    const ojson& logic_not = *block(reference, "logic.not");
    EXPECT_EQ(logic_not["units"], ojson::parse(R"(["sin unidad"])"));
    EXPECT_EQ(logic_not["limitations"].size(), 1u);
    const ojson& close = *block(reference, "action.close");
    EXPECT_EQ(close["units"], ojson::parse(R"(["sin unidad"])"));
    EXPECT_EQ(
        close["limitations"],
        ojson::parse(
            R"(["Solo usa datos visibles hasta la vela cerrada evaluada.","La ejecución final depende del mismo Strategy/SimBroker."])"));

    const ojson& market = *block(catalog, "source.market_level");
    EXPECT_EQ(market["outputs"][0]["label_key"], "strategy_tavine.port.price");
    EXPECT_EQ(market["parameters"][2]["label_key"], "strategy_tavine.param.offset");
    EXPECT_EQ((*block(catalog, "action.close_partial"))["parameters"][1]["label_key"], "strategy_tavine.port.value");
    EXPECT_EQ((*block(catalog, "condition.constant"))["parameters"][0]["default"], true);
    const ojson& bollinger = *block(catalog, "indicator.bollinger_band");
    EXPECT_EQ(bollinger["parameters"][1]["default"].dump(), "2.0");
    EXPECT_TRUE(bollinger["parameters"][1]["maximum"].is_null());

    EXPECT_FALSE(ports_compatible("PriceSeries", "PriceDistanceSeries"));
    EXPECT_TRUE(ports_compatible("Bars", "Bars"));
}

TEST(VisualTemplates, EveryTemplateValidatesRoundTripsAndGetsFreshIds) {
    ASSERT_EQ(template_catalog().size(), 9u);
    EXPECT_EQ(template_catalog()[0]["id"], "ma_cross");
    EXPECT_FALSE(template_catalog()[0].contains("macros"));
    for (const auto& t : templates()) {
        const ojson first = build_template(t.id);
        const ojson second = build_template(t.id);
        EXPECT_NE(first["id"], second["id"]) << t.id;
        EXPECT_NE(first["rules"][0]["id"], second["rules"][0]["id"]) << t.id;
        const StrategySpec parsed = parse_strategy_spec(ojson::parse(canonical_json(first)));
        EXPECT_TRUE(validate_strategy_spec(parsed).empty()) << t.id;
        EXPECT_EQ(canonical_json(parsed), canonical_json(first)) << t.id;
        EXPECT_EQ(first["metadata"]["name"], t.name);
    }
    const ojson ma = build_template("ma_cross");
    EXPECT_EQ(ma["rules"][0]["when"]["left"]["indicator_id"], ma["indicators"][0]["id"]);
    EXPECT_EQ(ma["rules"][0]["when"]["right"]["indicator_id"], ma["indicators"][1]["id"]);
    EXPECT_EQ(ma["money_management"], ojson::parse(R"({"mode":"percent_equity","value":1.0})"));
    EXPECT_TRUE(ma["execution_policy"].contains("trading_weekdays"));
    EXPECT_FALSE(ma["execution_policy"].contains("max_entries_per_day"));
    const ojson session = build_template("named_session_filter");
    EXPECT_EQ(session["rules"].size(), 1u);
    EXPECT_TRUE(session["indicators"].empty());
    try {
        build_template("nope");
        ADD_FAILURE();
    } catch (const VisualLookupError& error) {
        EXPECT_EQ(std::string(error.what()), "plantilla desconocida: nope");
    }
}

TEST(VisualMacros, ExpandIntoOnePrimitiveCondition) {
    ASSERT_EQ(macro_catalog().size(), 8u);
    const ojson k{{"type", "indicator_ref"}, {"indicator_id", "a"}};
    const ojson d{{"type", "indicator_ref"}, {"indicator_id", "b"}};
    ojson crossed =
        expand_macro("stochastic_k_crosses_d", {{"id", "x"}, {"k", k}, {"d", d}, {"operator", "crosses_below"}});
    EXPECT_EQ(crossed["type"], "cross");
    EXPECT_EQ(crossed["operator"], "crosses_below");
    EXPECT_EQ(crossed["left"], k);
    EXPECT_EQ(
        expand_macro("adx_is_above_level", {{"id", "x"}, {"adx", k}, {"level", d}, {"operator", "lt"}})["operator"],
        "gt");
    EXPECT_EQ(expand_macro("average_volume_is_rising", {{"id", "x"}, {"average_volume", k}, {"lookback", d}})["type"],
              "trend");
    try {
        expand_macro("nada", {});
        ADD_FAILURE();
    } catch (const VisualLookupError& error) {
        EXPECT_EQ(std::string(error.what()), "Macro desconocida: nada");
    }
    EXPECT_THROW(expand_macro("rsi_crosses_above_level", {{"id", "x"}}), VisualLookupError);
}

}  // namespace
}  // namespace corvane::visual
