#include "corvane_backtester/engine/symbols.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/engine/errors.hpp"

namespace corvane::engine {

namespace {

struct InternTable {
    std::shared_mutex mutex;
    std::deque<std::string> names{std::string()};  // deque: references survive growth
    std::unordered_map<std::string_view, SymbolId> ids{{std::string_view(), 0}};
};

InternTable& table() {
    static InternTable t;
    return t;
}

struct CatalogueHolder {
    std::mutex mutex;
    CatalogueProvider provider;
};

CatalogueHolder& catalogue_holder() {
    static CatalogueHolder h;
    return h;
}

const common::ojson& require_key(std::string_view symbol, const common::ojson& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) {
        throw InvalidArgumentError(std::string(symbol) + ": falta el campo '" + key + "' en la especificación");
    }
    return *it;
}

double number_field(std::string_view symbol, const common::ojson& value, const char* key) {
    if (!value.is_number()) {
        throw InvalidArgumentError(std::string(symbol) + ": el campo '" + key + "' debe ser un número");
    }
    return value.get<double>();
}

double required_number(std::string_view symbol, const common::ojson& entry, const char* key) {
    return number_field(symbol, require_key(symbol, entry, key), key);
}

std::optional<double> optional_number(std::string_view symbol, const common::ojson& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    return number_field(symbol, *it, key);
}

std::optional<std::string> optional_text(const common::ojson& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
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
    auto it = t.ids.find(name);
    if (it != t.ids.end()) return it->second;
    const auto id = static_cast<SymbolId>(t.names.size());
    t.names.emplace_back(name);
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
    return t.names.at(id);
}

SymbolSpec symbol_spec_from_json(std::string_view symbol, const common::ojson& entry) {
    if (!entry.is_object()) {
        throw InvalidArgumentError(std::string(symbol) + ": la especificación debe ser un objeto");
    }
    SymbolSpec s;
    if (auto it = entry.find("digits"); it != entry.end() && it->is_number_integer()) s.digits = it->get<int>();
    s.pip_size = required_number(symbol, entry, "pip_size");
    s.tick_size = required_number(symbol, entry, "tick_size");
    s.tick_value = required_number(symbol, entry, "tick_value");
    s.contract_size = required_number(symbol, entry, "contract_size");
    const auto& quote = require_key(symbol, entry, "quote_currency");
    if (!quote.is_string()) {
        throw InvalidArgumentError(std::string(symbol) + ": el campo 'quote_currency' debe ser texto");
    }
    s.quote_currency = quote.get<std::string>();
    s.base_currency = optional_text(entry, "base_currency").value_or("");
    s.commission_per_lot = optional_number(symbol, entry, "commission_per_lot").value_or(0.0);
    s.commission_currency = optional_text(entry, "commission_currency");
    s.spread_typical_points = optional_number(symbol, entry, "spread_typical_points").value_or(0.0);
    s.swap_long = optional_number(symbol, entry, "swap_long").value_or(0.0);
    s.swap_short = optional_number(symbol, entry, "swap_short").value_or(0.0);
    s.swap_triple_day = optional_text(entry, "swap_triple_day");
    s.volume_unit = optional_text(entry, "volume_unit");
    s.volume_min = optional_number(symbol, entry, "volume_min");
    s.volume_step = optional_number(symbol, entry, "volume_step");
    s.volume_max = optional_number(symbol, entry, "volume_max");
    s.margin_per_contract = optional_number(symbol, entry, "margin_per_contract");
    return s;
}

SymbolSpecMap symbol_specs_from_json(const common::ojson& catalogue) {
    SymbolSpecMap out;
    if (!catalogue.is_object()) return out;
    for (auto it = catalogue.begin(); it != catalogue.end(); ++it) {
        out.emplace(it.key(), symbol_spec_from_json(it.key(), it.value()));
    }
    return out;
}

void set_catalogue_provider(CatalogueProvider provider) {
    CatalogueHolder& h = catalogue_holder();
    std::lock_guard lock(h.mutex);
    h.provider = std::move(provider);
}

std::shared_ptr<const SymbolSpecMap> process_catalogue() {
    CatalogueProvider provider;
    {
        CatalogueHolder& h = catalogue_holder();
        std::lock_guard lock(h.mutex);
        provider = h.provider;
    }
    if (provider) {
        if (auto map = provider()) return map;
    }
    static const auto empty = std::make_shared<const SymbolSpecMap>();
    return empty;
}

int weekday_index(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kNames = {"monday", "tuesday", "wednesday", "thursday",
                                                               "friday", "saturday", "sunday"};
    const std::string lower = common::to_lower_ascii(name);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (lower == kNames[i]) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace corvane::engine
