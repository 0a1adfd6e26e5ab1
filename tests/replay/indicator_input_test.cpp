// Parameters are checked against the catalogue before any computation, and no table crashes a
// computation: empty, one row, a constant series, every parameter at its bounds.

#include <gtest/gtest.h>

#include <limits>

#include "indicator_tables.hpp"

namespace corvane::replay_testing {
namespace {

using ui::replay::compute_indicator;
using ui::replay::indicator_catalog;
using ui::replay::IndicatorParamError;
using ui::replay::UnknownIndicatorError;
using ui::replay::validate_indicator_params;

// Feeds the parameter checks and the computations with bad, partial and extreme input. The first
// test sends its refusals down two routes, the validator alone and the computation alone, and
// expects the same text from both. The second fixes how overrides join the defaults and what the
// computation does with a map that skipped that step. The last walks the catalogue itself, so a
// new entry is covered without being named here; tables come from the shared helpers and the tests
// depend on no order.
struct BadInput {
    const char* what;
    const char* key;
    ojson params;
    // The whole text of e.what(), compared for equality, so a change of wording or of number
    // format in the library has to be repeated here.
    const char* message;
};

TEST(IndicatorInput, BadParametersAreRefusedBeforeComputing) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The received value is echoed in its JSON form: 0 and 0.0 stay distinct and 1e300 reads
    // 1e+300. Infinity and NaN have no JSON number, and their messages carry no value.
    const std::vector<BadInput> cases = {
        {"clave desconocida", "zigzag", ojson::object(), "indicador desconocido: zigzag"},
        {"parámetro desconocido", "sma", {{"periodo", 20}}, "parámetro desconocido para el indicador 'sma': periodo"},
        {"texto", "sma", {{"period", "20"}}, "el parámetro 'period' del indicador 'sma' debe ser un número, no \"20\""},
        {"booleano",
         "psar",
         {{"maximum", true}},
         "el parámetro 'maximum' del indicador 'psar' debe ser un número, no true"},
        {"nulo", "ema", {{"period", nullptr}}, "el parámetro 'period' del indicador 'ema' debe ser un número, no null"},
        {"infinito",
         "bollinger",
         {{"std_dev", inf}},
         "el parámetro 'std_dev' del indicador 'bollinger' debe ser un número finito"},
        {"NaN",
         "sq_kama",
         {{"period", nan}},
         "el parámetro 'period' del indicador 'sq_kama' debe ser un número finito"},
        {"período no entero",
         "sq_kama",
         {{"period", 2.9}},
         "el parámetro 'period' del indicador 'sq_kama' debe ser un número entero (recibido 2.9)"},
        {"minutos no enteros",
         "sq_sessionohlc",
         {{"start_minutes", 60.5}},
         "el parámetro 'start_minutes' del indicador 'sq_sessionohlc' debe ser un número entero (recibido 60.5)"},
        {"por debajo",
         "sq_kama",
         {{"period", 0}},
         "el parámetro 'period' del indicador 'sq_kama' debe estar entre 1 y 500 (recibido 0)"},
        {"sesiones atrás negativas",
         "sq_sessionohlc",
         {{"days_ago", -1}},
         "el parámetro 'days_ago' del indicador 'sq_sessionohlc' debe estar entre 0 y 10 (recibido -1)"},
        {"por encima",
         "sq_stochastic",
         {{"slowing", 1e300}},
         "el parámetro 'slowing' del indicador 'sq_stochastic' debe estar entre 1 y 200 (recibido 1e+300)"},
        {"real fuera de rango",
         "psar",
         {{"acceleration", 0.0}},
         "el parámetro 'acceleration' del indicador 'psar' debe estar entre 0.01 y 1.0 (recibido 0.0)"},
        {"selector fuera de rango",
         "sq_highest",
         {{"price_mode", 9}},
         "el parámetro 'price_mode' del indicador 'sq_highest' debe estar entre 0 y 6 (recibido 9)"},
        {"no es un objeto", "sma", ojson::array({20}), "los parámetros del indicador 'sma' deben ser un objeto"},
    };
    const BarTable t = wave_table(30);
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.what);
        // Pass 0 asks the validator; pass 1 goes straight to compute_indicator, which must refuse
        // the same input without relying on a caller having validated it.
        for (int via = 0; via < 2; ++via) {
            try {
                if (via == 0) {
                    validate_indicator_params(c.key, c.params);
                } else {
                    // An unknown key yields a null pointer here, so "zigzag" goes on with an empty
                    // object and the refusal has to come from compute_indicator.
                    ojson merged = ui::replay::find_indicator(c.key)
                                       ? ui::replay::find_indicator(c.key)->default_params()
                                       : ojson::object();
                    if (c.params.is_object()) {
                        // Overrides are laid over a full set of defaults because compute_indicator
                        // also refuses missing parameters. With {"periodo": 20} alone, the absent
                        // 'period' could be reported in place of the unknown name.
                        for (auto it = c.params.begin(); it != c.params.end(); ++it) merged[it.key()] = it.value();
                    } else {
                        merged = c.params;
                    }
                    compute_indicator(c.key, t, merged);
                }
                // Reached only when nothing was thrown. The failure is not fatal, so the remaining
                // cases still run.
                ADD_FAILURE() << "aceptado";
            } catch (const UnknownIndicatorError& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            } catch (const IndicatorParamError& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
    }
}

TEST(IndicatorInput, DefaultsAreMergedWithKindsKeptAndMissingOnesNamed) {
    // Comparing the dumped text checks kinds as well as values: the override stays 30 and the
    // untouched default stays 2.0, not 2.
    const ojson merged = validate_indicator_params("bollinger", {{"period", 30}});
    EXPECT_EQ(merged.dump(), R"({"period":30,"std_dev":2.0})");
    // Null overrides count as none, and vwap declares no parameters, hence an empty object.
    EXPECT_EQ(validate_indicator_params("vwap", nullptr).dump(), "{}");
    // The one undeclared parameter a computation reads is accepted where it is read.
    EXPECT_NO_THROW(validate_indicator_params("sq_stochastic", {{"price_mode_close_close", 1}}));
    EXPECT_THROW(validate_indicator_params("stochastic", {{"price_mode_close_close", 1}}), IndicatorParamError);
    // The map is used as given: a missing parameter is an error, a missing selector takes its default.
    try {
        // Called without run(), which would fill in the default period and hide the error.
        compute_indicator("sma", wave_table(5), ojson::object());
        ADD_FAILURE();
    } catch (const IndicatorParamError& e) {
        EXPECT_STREQ(e.what(), "falta el parámetro 'period' del indicador 'sma'");
    }
    const BarTable t = wave_table(20);
    expect_series(output(compute_indicator("sq_highest", t, {{"period", 3}}), "value"),
                  output(run("sq_highest", t, {{"period", 3}, {"price_mode", 1}}), "value"));
    // A TA-Lib refusal inside the catalogue's bounds is an error of the parameters.
    EXPECT_THROW(run("sq_bullspower", t, {{"period", 1}}), IndicatorParamError);
    EXPECT_THROW(run("sq_bearspower", t, {{"period", 1}}), IndicatorParamError);
}

// Every entry with its defaults and with each parameter at its min and at its max, over tables
// that hold nothing, one row, a constant series, a short and a longer wave: lists of the table's
// length, no infinity, nothing thrown but a library's refusal of the parameters.
TEST(IndicatorInput, EveryEntryComputesOnEmptyOneRowConstantAndShortTables) {
    std::vector<BarTable> tables = {BarTable{}, wave_table(1), wave_table(4), wave_table(90)};
    BarTable flat;
    // Zero range and zero volume together: a computation that divides by either without a guard
    // would show up below as an infinity.
    for (int i = 0; i < 60; ++i) flat.push_back(at(2024, 1, 8) + i * common::kMicrosPerHour, 1, 1, 1, 1, 0);
    tables.push_back(flat);
    for (const auto& spec : indicator_catalog()) {
        std::vector<ojson> variants = {spec.default_params()};
        for (const auto& p : spec.params) {
            // One parameter moves at a time while the others keep their defaults. Bollinger, with
            // two parameters, gives 1 + 2 × 2 = 5 variants, so 25 computations over the five
            // tables.
            for (const ojson* bound : {&p.min, &p.max}) {
                ojson v = spec.default_params();
                v[p.name] = *bound;
                variants.push_back(v);
            }
        }
        for (const ojson& params : variants) {
            for (const BarTable& t : tables) {
                SCOPED_TRACE(spec.key + " " + params.dump() + " filas " + std::to_string(t.size()));
                IndicatorResult r;
                try {
                    r = compute_indicator(spec.key, t, params);
                } catch (const IndicatorParamError& e) {
                    // Only the derived lengths that TA-Lib refuses (Hull, the powers at 1).
                    EXPECT_NE(std::string(e.what()).find("TA-Lib"), std::string::npos) << e.what();
                    // After a refusal r is still empty, so the size checks below must be skipped.
                    continue;
                }
                ASSERT_EQ(r.size(), spec.outputs.size());
                for (const auto& s : r) {
                    ASSERT_EQ(s.values.size(), t.size());
                    // NaN passes on purpose, being the marker for a missing value; only infinities
                    // fail.
                    for (double v : s.values) ASSERT_FALSE(std::isinf(v));
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvane::replay_testing
