/*
 * Exercises the symbol catalogue from single specs up to the process-wide cache. Specs start as
 * one valid JSON object that a test alters, then go to the field checks, to the typed spec or,
 * through files in a temporary directory, to the catalogue loader. Two sources meet there: the
 * shipped file, where a fault stops the load, and the learned file, where a faulty entry is
 * skipped with a warning and a shipped name wins. Error texts are compared literally, so a change
 * of wording or number format in the checks has to be made here as well. The last tests cover
 * writes to the learned file and the cache that has to be invalidated before it shows them.
 */
#include "corvane_backtester/config/symbols.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "corvane_backtester/logging/logging_setup.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "process.hpp"

namespace config = corvane::config;
namespace common = corvane::common;
namespace logging = corvane::logging;
namespace fs = std::filesystem;
using config::ojson;

namespace {

// The default spec is consistent, as 100000 × 0.00001 = 1.0, the tick value. Passing another
// value, such as 3.0, is the short way to a spec that fails the tick check and nothing else.
ojson fx_spec(double tick_value = 1.0) {
    ojson spec = ojson::parse(R"({
      "digits": 5, "pip_size": 0.0001, "tick_size": 0.00001, "tick_value": 1.0,
      "contract_size": 100000, "base_currency": "EUR", "quote_currency": "USD",
      "commission_per_lot": 3.5, "spread_typical_points": 8, "swap_long": -6.9,
      "swap_short": 2.1, "sessions": [{"day": "mon-fri", "open_utc": "00:00", "close_utc": "23:59"}]
    })");
    spec["tick_value"] = tick_value;
    return spec;
}

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the code under test opens it. Binary mode keeps the bytes as given, which the
    // comparisons with damaged content rely on.
    std::ofstream(file, std::ios::binary) << text;
}

std::string read_text(const fs::path& file) { return common::read_file(file); }

// Records every record the catalogue's logger writes while it lives.
class LogCapture {
public:
    // Attaches to the logger by name, so it has to exist before the call whose output is wanted.
    // The ring buffer holds the last 64 records; older ones are dropped.
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)),
          logger_(logging::get_logger("corvane_backtester.config.symbols")) {
        // Level, logger name, then message. The search for "warning" in the damaged-file test
        // depends on the level being part of the line.
        sink_->set_pattern("%l %n: %v");
        logger_->sinks().push_back(sink_);
    }
    // The logger is shared and outlives this object, so the sink is taken out again; otherwise it
    // would go on collecting records from later tests.
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string text() const {
        std::string out;
        for (const auto& line : sink_->last_formatted()) out += line;
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

// Returns the message of the expected exception type. An exception of an unrelated type passes
// through and fails the test, and a call that does not throw gives a text that no expected message
// equals.
template <class Error>
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// ---- Checks ---------------------------------------------------------------------------------------

TEST(CheckTickValue, ToleranceAndMessage) {
    // The product is 1.0, so a difference of 5e-10 passes and one of 2e-9 does not. The limit lies
    // between the two.
    ojson spec = fx_spec(1.0000000005);
    EXPECT_NO_THROW(config::check_tick_value("EURUSD", spec));
    spec["tick_value"] = 1.000000002;
    EXPECT_THROW(config::check_tick_value("EURUSD", spec), config::SymbolSpecError);

    // 100000 × 0.001 gives 100, a hundred times the stated tick value. The message must print
    // floating numbers with their decimal part, as 1.0 and 100.0.
    ojson gold = fx_spec(1.0);
    gold["tick_size"] = 0.001;
    EXPECT_EQ(error_of<config::SymbolSpecError>([&] { config::check_tick_value("XAUUSD", gold); }),
              "XAUUSD: tick_value=1.0 no coincide con contract_size×tick_size=100.0 "
              "(contract_size=100000, tick_size=0.001) — revisa config/symbols.json");

    // Integer fields stay integers in the message: 10 × 2 is printed as 20, not 20.0, while the
    // floating tick value beside them keeps its decimal.
    ojson whole = fx_spec(1.0);
    whole["contract_size"] = 10;
    whole["tick_size"] = 2;
    EXPECT_EQ(error_of<config::SymbolSpecError>([&] { config::check_tick_value("X", whole); }),
              "X: tick_value=1.0 no coincide con contract_size×tick_size=20 "
              "(contract_size=10, tick_size=2) — revisa config/symbols.json");

    // Small numbers are printed in exponent form with two exponent digits, 1e-05.
    ojson tiny = fx_spec(1.0);
    tiny["contract_size"] = 1;
    EXPECT_NE(error_of<config::SymbolSpecError>([&] {
                  config::check_tick_value("X", tiny);
              }).find("contract_size×tick_size=1e-05 (contract_size=1, tick_size=1e-05)"),
              std::string::npos);

    // An absent field is reported with a different exception type than a wrong value, and the
    // message names the field.
    ojson missing = fx_spec();
    missing.erase("contract_size");
    const std::string message = error_of<config::SpecFieldError>([&] { config::check_tick_value("EURUSD", missing); });
    EXPECT_NE(message.find("'contract_size'"), std::string::npos) << message;
}

TEST(CheckVolumeFields, RulesInOrder) {
    struct Case {
        const char* extra;  // fields added to a valid spec
        const char* error;  // nullptr when the spec passes
    };
    // Null counts as absent. The multiple check has to tolerate binary rounding: 0.3 / 0.1 comes
    // out slightly below 3 and must pass, while 0.015 / 0.01 = 1.5 and 0.00005 / 0.00002 = 2.5
    // must fail. Numbers given as text are refused, and texts appear in single quotes in the
    // message.
    const std::vector<Case> cases = {
        {R"({})", nullptr},
        {R"({"volume_unit": "contract"})", nullptr},
        {R"({"volume_min": 0.3, "volume_step": 0.1})", nullptr},
        {R"({"volume_min": 1, "volume_step": 1, "volume_max": 50})", nullptr},
        {R"({"volume_min": null, "volume_max": null, "margin_per_contract": null})", nullptr},
        {R"({"volume_unit": "lots"})", "X: volume_unit='lots' debe ser 'lot' o 'contract'"},
        {R"({"volume_min": -1})", "X: volume_min=-1 debe ser un número positivo"},
        {R"({"volume_step": "0.1"})", "X: volume_step='0.1' debe ser un número positivo"},
        {R"({"volume_max": 0.0})", "X: volume_max=0.0 debe ser un número positivo"},
        {R"({"volume_min": 5, "volume_max": 2.5})", "X: volume_min=5 no puede superar volume_max=2.5"},
        {R"({"volume_min": 0.015, "volume_step": 0.01})", "X: volume_min=0.015 no es múltiplo de volume_step=0.01"},
        {R"({"volume_min": 0.00005, "volume_step": 0.00002})",
         "X: volume_min=5e-05 no es múltiplo de volume_step=2e-05"},
        {R"({"margin_per_contract": 0})", "X: margin_per_contract=0 debe ser positivo"},
        {R"({"margin_per_contract": "alto"})", "X: margin_per_contract='alto' debe ser positivo"},
        // The unit is checked before the numbers.
        {R"({"volume_unit": "lots", "volume_min": -1})", "X: volume_unit='lots' debe ser 'lot' o 'contract'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        ojson spec = fx_spec();
        // Lays the extra fields over the valid spec, replacing those of the same name, so the
        // extra text is the sole possible cause of an error.
        spec.update(ojson::parse(c.extra));
        if (c.error == nullptr) {
            EXPECT_NO_THROW(config::check_volume_fields("X", spec));
        } else {
            EXPECT_EQ(error_of<config::SymbolSpecError>([&] { config::check_volume_fields("X", spec); }), c.error);
        }
    }
}

// ---- SymbolSpec -----------------------------------------------------------------------------------

TEST(SymbolSpec, KnownFieldsDefaultsAndMissingOnes) {
    ojson raw = fx_spec();
    raw["swap_triple_day"] = "WEDNESDAY";
    raw["custom_key"] = "kept";
    const config::SymbolSpec spec("EURUSD", raw);
    EXPECT_EQ(spec.digits(), 5);
    EXPECT_DOUBLE_EQ(spec.tick_size(), 0.00001);
    // The spec has no commission currency, broker symbol or description of its own. The first
    // falls back to the quote currency, the second to the symbol and the third to an empty text.
    EXPECT_EQ(spec.commission_currency(), "USD");
    EXPECT_EQ(spec.dukascopy_symbol(), "EURUSD");
    EXPECT_EQ(spec.description(), "");
    EXPECT_EQ(spec.volume_unit(), "lot");
    // Days count from Monday as 0, so Wednesday is 2, and upper case is accepted.
    EXPECT_EQ(spec.swap_triple_weekday(), 2);
    ASSERT_EQ(spec.sessions().size(), 1u);
    EXPECT_EQ(spec.sessions()[0].day, "mon-fri");
    EXPECT_EQ(spec.raw().at("custom_key"), "kept");

    ojson other = raw;
    other["swap_triple_day"] = "someday";
    other.erase("pip_size");
    other["quote_currency"] = 7;
    // Construction succeeds although one field is missing and another has the wrong type. Those
    // faults surface when the accessor is called, so code that reads a spec must expect a throw
    // there. An unknown day name is milder and gives no value.
    const config::SymbolSpec odd("X", other);
    EXPECT_EQ(odd.swap_triple_weekday(), std::nullopt);
    EXPECT_EQ(error_of<config::SpecFieldError>([&] { (void)odd.pip_size(); }), "X: falta el campo 'pip_size'");
    EXPECT_NE(error_of<config::SpecFieldError>([&] { (void)odd.commission_currency(); }).find("'quote_currency'"),
              std::string::npos);
    // The one fault here that construction itself refuses: a spec that is not an object.
    EXPECT_THROW(config::SymbolSpec("X", ojson::array()), config::SpecFieldError);
}

TEST(VolumeLimits, SpecFillsOnlyUntouchedDefaults) {
    ojson raw = fx_spec();
    raw.update(ojson::parse(R"({"volume_min": 1, "volume_step": 1, "volume_max": 50})"));
    const config::SymbolSpec spec("MES", raw);
    // The result lists minimum, maximum and step, in that order, as the distinct numbers show.
    EXPECT_EQ(config::volume_limits(&spec), (config::VolumeLimits{1.0, 50.0, 1.0}));
    EXPECT_EQ(config::volume_limits(&spec, 0.5), (config::VolumeLimits{0.5, 50.0, 1.0}));
    // A value equal to the built-in default counts as untouched, even when passed explicitly: 0.01
    // gives way to the spec's minimum of 1, while 20 and 0.5 differ from the defaults 100 and 0.01
    // and are kept.
    EXPECT_EQ(config::volume_limits(&spec, 0.01, 20.0, 0.5), (config::VolumeLimits{1.0, 20.0, 0.5}));
    EXPECT_EQ(config::volume_limits(nullptr), (config::VolumeLimits{0.01, 100.0, 0.01}));

    const config::SymbolSpec plain("EURUSD", fx_spec());
    EXPECT_EQ(config::volume_limits(&plain), (config::VolumeLimits{0.01, 100.0, 0.01}));
    EXPECT_FALSE(config::is_contract_instrument(&plain));
    EXPECT_FALSE(config::is_contract_instrument(nullptr));
    raw["volume_unit"] = "contract";
    const config::SymbolSpec contract("MES", raw);
    EXPECT_TRUE(config::is_contract_instrument(&contract));
}

// ---- Catalogue ------------------------------------------------------------------------------------

TEST(ShippedCatalogue, EveryShippedSpecPassesItsChecks) {
    // A temporary learned root keeps symbols learned on the machine out of the result, so the
    // shipped file alone is judged.
    const config::SymbolCatalog catalog =
        config::build_catalog(config::shipped_catalog_path(), corvane::testing::TempDir().path());
    ASSERT_GE(catalog.size(), 10u);
    for (const auto& spec : catalog) {
        SCOPED_TRACE(spec.symbol());
        // Field errors appear on access, not on load, so the accessors are called one by one to
        // bring them out.
        EXPECT_NO_THROW({
            (void)spec.digits();
            (void)spec.pip_size();
            (void)spec.quote_currency();
            (void)spec.sessions();
            (void)spec.spread_typical_points();
        });
    }
    EXPECT_TRUE(config::is_contract_instrument(catalog.find("MES")));
    EXPECT_EQ(catalog.at("US500").dukascopy_symbol(), "USA500IDXUSD");
}

class CatalogueFiles : public ::testing::Test {
protected:
    fs::path shipped() const { return dir_.path() / "config" / "symbols.json"; }
    fs::path learned_root() const { return dir_.path() / "learned"; }
    fs::path learned_file() const { return learned_root() / "symbols.json"; }
    // The test framework builds a new fixture object for each test, so files written by one test
    // are not seen by the next.
    corvane::testing::TempDir dir_;
};

TEST_F(CatalogueFiles, ShippedWinsAndInvalidLearnedSpecsAreSkipped) {
    ojson shipped_map = ojson::object();
    shipped_map["EURUSD"] = fx_spec();
    shipped_map["GBPUSD"] = fx_spec();
    write_text(shipped(), shipped_map.dump());

    // Four learned entries for four outcomes: a name already shipped, a tick value of 3.0 against
    // a product of 1.0, a value that is not an object, and a valid spec with an unknown nested
    // field that has to survive.
    ojson learned = ojson::object();
    ojson other_eurusd = fx_spec();
    other_eurusd["description"] = "aprendido";
    learned["EURUSD"] = other_eurusd;
    learned["BADTICK"] = fx_spec(3.0);
    learned["NOTOBJ"] = ojson::array({1, 2});
    ojson fresh = fx_spec();
    fresh["extra"] = {{"kept", true}};
    learned["NEWSYM"] = fresh;
    write_text(learned_file(), learned.dump());

    const LogCapture log;
    const config::SymbolCatalog catalog = config::build_catalog(shipped(), learned_root());
    // Shipped symbols come first, then the accepted learned ones. The two rejected entries leave
    // no trace in the catalogue, so asking for one gives the unknown-symbol error.
    EXPECT_EQ(catalog.symbols(), (std::vector<std::string>{"EURUSD", "GBPUSD", "NEWSYM"}));
    EXPECT_EQ(catalog.at("EURUSD").description(), "");
    EXPECT_EQ(catalog.at("NEWSYM").raw(), fresh);
    EXPECT_EQ(error_of<config::UnknownSymbolError>([&] { (void)catalog.at("BADTICK"); }),
              "Símbolo desconocido: BADTICK");
    const std::string text = log.text();
    EXPECT_NE(text.find("símbolo aprendido 'BADTICK' con spec inválida, se ignora: BADTICK: "
                        "tick_value=3.0 no coincide"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("símbolo aprendido 'NOTOBJ' con spec inválida, se ignora"), std::string::npos) << text;
    EXPECT_EQ(text.find("'EURUSD'"), std::string::npos) << "the shipped symbol is never checked";
}

TEST_F(CatalogueFiles, BrokenShippedFileFailsTheLoad) {
    // Nothing has been written yet, so this is the absent file, an I/O error. Text that does not
    // parse and a root that is not an object are spec errors instead.
    EXPECT_THROW(config::build_catalog(shipped(), learned_root()), common::IoError);
    write_text(shipped(), "{ not json");
    EXPECT_THROW(config::build_catalog(shipped(), learned_root()), config::SymbolSpecError);
    write_text(shipped(), "[1, 2]");
    EXPECT_THROW(config::build_catalog(shipped(), learned_root()), config::SymbolSpecError);
    ojson bad = ojson::object();
    bad["EURUSD"] = fx_spec();
    // One bad shipped symbol stops the whole load, though EURUSD beside it is valid. The same
    // fault in the learned file costs just that entry.
    bad["XAUUSD"] = fx_spec(5.0);
    write_text(shipped(), bad.dump());
    EXPECT_NE(error_of<config::SymbolSpecError>([&] {
                  config::build_catalog(shipped(), learned_root());
              }).find("XAUUSD: tick_value=5.0"),
              std::string::npos);
}

TEST_F(CatalogueFiles, UnreadableLearnedFileReadsAsEmpty) {
    // The absent file comes first; the loop then covers truncated JSON, two valid JSON roots of
    // the wrong kind and bytes that are not UTF-8.
    EXPECT_EQ(config::load_learned_symbols(learned_root()), ojson::object());
    for (const char* text : {"{ not json", "[]", "\"text\"", "\xff\xfe{}"}) {
        write_text(learned_file(), text);
        EXPECT_EQ(config::load_learned_symbols(learned_root()), ojson::object());
        EXPECT_EQ(read_text(learned_file()), text) << "reading never changes the file";
    }
}

TEST_F(CatalogueFiles, LearnedFileIsIndentedWithAsciiEscapesAndEntriesReplacedInPlace) {
    ojson first = fx_spec();
    first["description"] = "Índice de prueba";
    config::learn_symbol("AAA", first, learned_root());
    config::learn_symbol("BBB", fx_spec(), learned_root());
    ojson changed = fx_spec();
    changed["description"] = "cambiado";
    // The second write for AAA must replace its value and leave it ahead of BBB.
    config::learn_symbol("AAA", changed, learned_root());

    const std::string text = read_text(learned_file());
    // Searching backwards from position 0 tests for a prefix. That "digits" follows the symbol
    // shows that fields keep their insertion order; sorted keys would put "base_currency" first.
    EXPECT_EQ(text.rfind("{\n  \"AAA\": {\n    \"digits\": 5,", 0), 0u) << text;
    const ojson stored = ojson::parse(text);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.begin().key(), "AAA");
    EXPECT_EQ(stored["AAA"]["description"], "cambiado");

    config::learn_symbol("AAA", first, learned_root());
    // The letter Í is code point U+00CD, so it must be stored as an escape and the raw letter must
    // not appear in its place.
    EXPECT_NE(read_text(learned_file()).find("\"\\u00cdndice de prueba\""), std::string::npos);
}

TEST_F(CatalogueFiles, DamagedLearnedFileIsCopiedAsideBeforeItIsReplaced) {
    const std::string damaged = "{\"KEEPME\": {\"digits\": 5,";  // truncated by a crash
    write_text(learned_file(), damaged);

    const LogCapture log;
    config::learn_symbol("NEWSYM", fx_spec(), learned_root());

    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(learned_root())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("symbols.corrupted.", 0) == 0) copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    const std::string name = copies[0].filename().string();
    // symbols.corrupted.YYYYMMDDTHHMMSSZ.json
    EXPECT_EQ(name.size(), std::string("symbols.corrupted.20240101T000000Z.json").size()) << name;
    EXPECT_EQ(name.substr(name.size() - 6), "Z.json");
    EXPECT_EQ(read_text(copies[0]), damaged);

    // The new file holds just the newly learned symbol. Nothing is salvaged from the damaged text,
    // which makes the copy the sole place where KEEPME survives.
    EXPECT_EQ(ojson::parse(read_text(learned_file())).size(), 1u);
    EXPECT_NE(log.text().find("warning"), std::string::npos);
    EXPECT_NE(log.text().find(copies[0].string()), std::string::npos) << log.text();

    // A second damage in the same second gets its own copy.
    write_text(learned_file(), "garbage");
    config::learn_symbol("OTHER", fx_spec(), learned_root());
    int count = 0;
    for (const auto& entry : fs::directory_iterator(learned_root())) {
        // The comparison yields 0 or 1, so this counts the names with the prefix. The exact name
        // of the second copy is left open.
        count += entry.path().filename().string().rfind("symbols.corrupted.", 0) == 0;
    }
    EXPECT_EQ(count, 2);
}

TEST_F(CatalogueFiles, ConcurrentLearningLosesNoSymbol) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 10; ++i) {
                // The names are distinct, so 8 threads × 10 symbols must leave 80 entries.
                // Learning reads the file, adds an entry and writes it back; without exclusion
                // between the threads, one could overwrite another's addition and the count would
                // fall short.
                config::learn_symbol("S" + std::to_string(t) + "_" + std::to_string(i), fx_spec(), learned_root());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(config::load_learned_symbols(learned_root()).size(), 80u);
}

// The process-wide cache reads the learned root named by the environment.
TEST_F(CatalogueFiles, CachedCatalogueSeesLearnedSymbolOnlyAfterInvalidate) {
    ::setenv("CORVANE_LEARNED_SYMBOLS_ROOT", learned_root().c_str(), 1);
    // Has to follow the change of the variable: a catalogue cached earlier in this process would
    // otherwise be returned, built from another learned root.
    config::invalidate();
    const auto before = config::load_symbols();
    EXPECT_EQ(config::load_symbols(), before) << "the cached object is returned";
    EXPECT_FALSE(before->contains("ZZZTEST"));
    EXPECT_TRUE(before->contains("EURUSD"));

    ojson spec = fx_spec();
    spec["description"] = "aprendido";
    // Without an explicit root the symbol goes to the one named by the environment, the same that
    // the cache reads. Learning writes the file and leaves the cached catalogue as it is.
    config::learn_symbol("ZZZTEST", spec, std::nullopt);
    EXPECT_FALSE(config::load_symbols()->contains("ZZZTEST"));

    config::invalidate();
    const auto after = config::load_symbols();
    ASSERT_TRUE(after->contains("ZZZTEST"));
    EXPECT_EQ(after->symbols().back(), "ZZZTEST");
    EXPECT_FALSE(before->contains("ZZZTEST")) << "a held catalogue never changes";

    // A learned symbol that the shipped catalogue names is ignored.
    ojson fake = fx_spec();
    fake["description"] = "falso";
    // This spec passes the checks and differs in its description alone, so it is the name that
    // keeps it out.
    config::learn_symbol("EURUSD", fake, std::nullopt);
    config::invalidate();
    EXPECT_NE(config::load_symbols()->at("EURUSD").description(), "falso");

    ::unsetenv("CORVANE_LEARNED_SYMBOLS_ROOT");
    // Drops the catalogue built from this test's directory, so later tests in the process load
    // afresh with the variable gone.
    config::invalidate();
}

}  // namespace
