#pragma once

// Instrument names and specs as the engine sees them.
//
// Symbols are interned once into small integer ids so that the per-event path compares and
// indexes integers instead of hashing text. The intern table is process-wide (ids are shared by
// every simulation, on any thread) and only ever grows.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/config/symbols.hpp"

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
    Symbol(std::string_view name) : id_(intern_symbol(name)) {}    // NOLINT(implicit)
    Symbol(const char* name) : id_(intern_symbol(name)) {}         // NOLINT(implicit)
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

// Specs handed to one owner (account, broker, risk manager, price stream): symbol ->
// catalogue spec, usually the catalogue copied with a run's overrides.
using SymbolSpecMap = std::map<std::string, config::SymbolSpec, std::less<>>;

// What the per-event path reads of an instrument, copied once out of its catalogue
// spec so that prices become money through plain member reads.
struct InstrumentSpec {
    double pip_size = 0.0;
    double tick_size = 0.0;
    double tick_value = 0.0;
    double contract_size = 0.0;
    std::string quote_currency;
    std::string commission_currency;  // the quote currency when the catalogue names none
    double commission_per_lot = 0.0;
    double spread_typical_points = 0.0;
    double swap_long = 0.0;
    double swap_short = 0.0;
    int triple_swap_weekday = -1;  // Monday = 0; -1 when none
    std::optional<double> margin_per_contract;

    bool operator==(const InstrumentSpec&) const = default;
};

// The price and money fields (pip_size, tick_size, tick_value, contract_size, quote_currency)
// are required; commission, spread and swaps count as 0 when absent. A missing required field
// or a value of the wrong type fails with the catalogue's config::SpecFieldError.
InstrumentSpec instrument_spec(const config::SymbolSpec& spec);

// The spec of a symbol from `symbols` when given and not empty, else from the
// process catalogue (config::load_symbols()). SymbolNotFoundError "símbolo desconocido: {name}".
InstrumentSpec find_instrument_spec(const SymbolSpecMap* symbols, std::string_view name);
inline InstrumentSpec find_instrument_spec(const std::optional<SymbolSpecMap>& symbols, std::string_view name) {
    return find_instrument_spec(symbols ? &*symbols : nullptr, name);
}

}  // namespace corvane::engine
