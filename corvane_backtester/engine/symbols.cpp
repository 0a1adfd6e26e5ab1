/*
 * Gives symbol names small integer ids through one process-wide table, and builds the engine's
 * instrument specs from configuration. Ids follow the order of first interning and entries are
 * never removed, so an issued id keeps its meaning for the life of the process. Spec lookup works
 * by name and does not touch the table.
 */
#include "corvane_backtester/engine/symbols.hpp"

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "corvane_backtester/engine/errors.hpp"

namespace corvane::engine {

namespace {

struct InternTable {
    std::shared_mutex mutex;
    std::deque<std::string> names{std::string()};  // deque: references survive growth
    // Keys of added names view the strings in `names`, so those must never be altered or removed.
    // The empty name holds id 0.
    std::unordered_map<std::string_view, SymbolId> ids{{std::string_view(), 0}};
};

InternTable& table() {
    static InternTable t;
    return t;
}

}  // namespace

SymbolId intern_symbol(std::string_view name) {
    InternTable& t = table();
    {
        std::shared_lock lock(t.mutex);
        auto it = t.ids.find(name);
        if (it != t.ids.end()) return it->second;
    }
    std::unique_lock lock(t.mutex);
    // Another thread may have added the name between the two locks; without this second look it
    // would get two ids.
    auto it = t.ids.find(name);
    if (it != t.ids.end()) return it->second;
    // Taken before the append, so the id equals the name's index: the first added name gets 1.
    const auto id = static_cast<SymbolId>(t.names.size());
    t.names.emplace_back(name);
    // Keyed by the stored copy, since the caller's text may not outlive the call.
    t.ids.emplace(std::string_view(t.names.back()), id);
    return id;
}

std::optional<SymbolId> find_symbol(std::string_view name) {
    InternTable& t = table();
    std::shared_lock lock(t.mutex);
    auto it = t.ids.find(name);
    if (it == t.ids.end()) return std::nullopt;
    return it->second;
}

const std::string& symbol_name(SymbolId id) {
    InternTable& t = table();
    std::shared_lock lock(t.mutex);
    // Throws std::out_of_range for an id never issued.
    return t.names.at(id);
}

InstrumentSpec instrument_spec(const config::SymbolSpec& spec) {
    InstrumentSpec s;
    s.pip_size = spec.pip_size();
    s.tick_size = spec.tick_size();
    s.tick_value = spec.tick_value();
    s.contract_size = spec.contract_size();
    s.quote_currency = spec.quote_currency();
    s.commission_currency = spec.commission_currency();
    // Optional keys that are absent leave the InstrumentSpec member at its own default.
    if (spec.has("commission_per_lot")) s.commission_per_lot = spec.commission_per_lot();
    if (spec.has("spread_typical_points")) s.spread_typical_points = spec.spread_typical_points();
    if (spec.has("swap_long")) s.swap_long = spec.swap_long();
    if (spec.has("swap_short")) s.swap_short = spec.swap_short();
    s.triple_swap_weekday = spec.swap_triple_weekday().value_or(-1);
    s.margin_per_contract = spec.margin_per_contract();
    return s;
}

InstrumentSpec find_instrument_spec(const SymbolSpecMap* symbols, std::string_view name) {
    // A non-empty map is the sole source: a name it lacks throws, with no fallback to the
    // catalogue.
    if (symbols && !symbols->empty()) {
        auto it = symbols->find(name);
        if (it != symbols->end()) return instrument_spec(it->second);
    } else {
        const auto catalogue = config::load_symbols();
        if (const config::SymbolSpec* found = catalogue->find(name)) return instrument_spec(*found);
    }
    throw SymbolNotFoundError("símbolo desconocido: " + std::string(name));
}

}  // namespace corvane::engine
