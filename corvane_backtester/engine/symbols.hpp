#pragma once

// Instrument names and specifications as the engine sees them.
//
// Symbols are interned once into small integer ids so that the per-event path compares and
// indexes integers instead of hashing text. The intern table is process-wide (ids are shared by
// every simulation, on any thread) and only ever grows.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/common/json.hpp"

namespace corvane::engine {

using SymbolId = std::uint32_t;

// Id of a name, interning it on first use. Thread-safe.
SymbolId intern_symbol(std::string_view name);

// Id of a name already interned, without adding it.
std::optional<SymbolId> find_symbol(std::string_view name);

// The name of an id; the reference stays valid for the life of the process.
const std::string& symbol_name(SymbolId id);

// An interned instrument name. Converts from text implicitly so records read naturally
// (`Order{.symbol = "EURUSD", ...}`); comparing two symbols compares their ids.
class Symbol {
public:
    Symbol() = default;
    Symbol(std::string_view name) : id_(intern_symbol(name)) {}  // NOLINT(implicit)
    Symbol(const char* name) : id_(intern_symbol(name)) {}       // NOLINT(implicit)
    Symbol(const std::string& name) : id_(intern_symbol(name)) {}  // NOLINT(implicit)
    static Symbol from_id(SymbolId id) {
        Symbol s;
        s.id_ = id;
        return s;
    }

    SymbolId id() const { return id_; }
    const std::string& name() const { return symbol_name(id_); }
    bool empty() const { return id_ == 0; }

    friend bool operator==(const Symbol& a, const Symbol& b) { return a.id_ == b.id_; }
    friend bool operator==(const Symbol& a, std::string_view b) { return a.name() == b; }
    friend bool operator==(const Symbol& a, const char* b) { return a.name() == b; }
    friend bool operator==(const Symbol& a, const std::string& b) { return a.name() == b; }

private:
    SymbolId id_ = 0;  // 0 is the empty name
};

// The engine's reading of one instrument specification. Field names follow the catalogue's keys;
// only what the engine reads is kept.
struct SymbolSpec {
    int digits = 5;
    double pip_size = 0.0;
    double tick_size = 0.0;
    double tick_value = 0.0;
    double contract_size = 0.0;
    std::string base_currency;
    std::string quote_currency;
    double commission_per_lot = 0.0;
    std::optional<std::string> commission_currency;
    double spread_typical_points = 0.0;
    double swap_long = 0.0;
    double swap_short = 0.0;
    std::optional<std::string> swap_triple_day;
    std::optional<std::string> volume_unit;
    std::optional<double> volume_min;
    std::optional<double> volume_step;
    std::optional<double> volume_max;
    std::optional<double> margin_per_contract;

    bool operator==(const SymbolSpec&) const = default;
};

using SymbolSpecMap = std::map<std::string, SymbolSpec, std::less<>>;

// Reads one catalogue entry. The price and money fields the engine computes with (pip_size,
// tick_size, tick_value, contract_size, quote_currency) are required; a missing one or a value
// of the wrong type fails with InvalidArgumentError naming the key.
SymbolSpec symbol_spec_from_json(std::string_view symbol, const common::ojson& entry);

// Reads a whole catalogue object (symbol -> entry).
SymbolSpecMap symbol_specs_from_json(const common::ojson& catalogue);

// The process-wide catalogue used when an object was given no specifications of its own. The
// market-data layer installs its loader here; without one the catalogue is empty and every
// lookup fails as an unknown symbol.
using CatalogueProvider = std::function<std::shared_ptr<const SymbolSpecMap>()>;
void set_catalogue_provider(CatalogueProvider provider);
std::shared_ptr<const SymbolSpecMap> process_catalogue();

// Weekday index (Monday = 0) of an English weekday name in any case, or -1.
int weekday_index(std::string_view name);

}  // namespace corvane::engine
