#pragma once

// The instrument catalogue: the shipped `config/symbols.json` (read-only, the authority for
// every symbol it names) merged with the specs learned at run time in
// `{learned symbols root}/symbols.json`, which may only add symbols.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace corvane::config {

using common::ojson;

// An inconsistent spec (tick value, volume fields); an invalid value (400).
class SymbolSpecError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

// A field that a reader needs is missing or holds a value of the wrong type.
class SpecFieldError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

// A symbol without a spec in the catalogue: "Símbolo desconocido: {symbol}".
class UnknownSymbolError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

inline constexpr double DEFAULT_MIN_LOT = 0.01;
inline constexpr double DEFAULT_MAX_LOT = 100.0;
inline constexpr double DEFAULT_LOT_STEP = 0.01;

struct TradingSession {
    std::string day;       // "mon-fri", "mon-sat", "mon-sun" or one weekday, as written
    std::string open_utc;  // "HH:MM"
    std::string close_utc;
};

// One instrument's spec. It keeps the object it was read from (every key it came
// with) and reads the known fields once, so lookups on the simulation's hot path are plain
// member reads. A getter of a field that the reader requires throws SpecFieldError when the
// field is missing or of the wrong type.
class SymbolSpec {
public:
    SymbolSpec() = default;
    // raw must be a JSON object, else SpecFieldError.
    SymbolSpec(std::string symbol, ojson raw);

    const std::string& symbol() const { return symbol_; }
    const ojson& raw() const { return raw_; }
    bool empty() const { return raw_.empty(); }
    // Present and not null.
    bool has(std::string_view key) const;

    int digits() const;
    double pip_size() const { return required(pip_size_, "pip_size"); }
    double tick_size() const { return required(tick_size_, "tick_size"); }
    double tick_value() const { return required(tick_value_, "tick_value"); }
    double contract_size() const { return required(contract_size_, "contract_size"); }
    const std::string& base_currency() const { return required(base_currency_, "base_currency"); }
    const std::string& quote_currency() const { return required(quote_currency_, "quote_currency"); }
    double commission_per_lot() const { return required(commission_per_lot_, "commission_per_lot"); }
    // The quote currency when absent.
    const std::string& commission_currency() const;
    double spread_typical_points() const { return required(spread_typical_points_, "spread_typical_points"); }
    double swap_long() const { return required(swap_long_, "swap_long"); }
    double swap_short() const { return required(swap_short_, "swap_short"); }
    // Monday = 0 ... Sunday = 6 for an English weekday name in any case; nullopt otherwise.
    std::optional<int> swap_triple_weekday() const { return swap_triple_weekday_; }
    const std::vector<TradingSession>& sessions() const;
    // "lot" when absent.
    const std::string& volume_unit() const { return volume_unit_; }
    bool is_contract() const { return volume_unit_ == "contract"; }
    std::optional<double> volume_min() const { return volume_min_; }
    std::optional<double> volume_step() const { return volume_step_; }
    std::optional<double> volume_max() const { return volume_max_; }
    std::optional<double> margin_per_contract() const { return margin_per_contract_; }
    // The symbol itself when absent.
    const std::string& dukascopy_symbol() const { return dukascopy_symbol_; }
    // Empty when absent.
    const std::string& description() const { return description_; }
    const std::string& asset_class() const { return asset_class_; }

private:
    // A field as read: absent, present with a usable value, or present with a wrong one.
    template <class T>
    struct Field {
        std::optional<T> value;
        bool wrong_type = false;
    };
    double required(const Field<double>& f, std::string_view key) const;
    const std::string& required(const Field<std::string>& f, std::string_view key) const;
    [[noreturn]] void fail_field(std::string_view key, bool wrong_type) const;

    std::string symbol_;
    ojson raw_ = ojson::object();
    Field<double> digits_, pip_size_, tick_size_, tick_value_, contract_size_;
    Field<double> commission_per_lot_, spread_typical_points_, swap_long_, swap_short_;
    Field<std::string> base_currency_, quote_currency_, commission_currency_;
    Field<std::vector<TradingSession>> sessions_;
    std::optional<int> swap_triple_weekday_;
    std::string volume_unit_ = "lot";
    std::optional<double> volume_min_, volume_step_, volume_max_, margin_per_contract_;
    std::string dukascopy_symbol_, description_, asset_class_;
};

// The merged catalogue: shipped symbols in file order, then the learned additions.
class SymbolCatalog {
public:
    SymbolCatalog() = default;
    explicit SymbolCatalog(std::vector<SymbolSpec> specs);

    const SymbolSpec* find(std::string_view symbol) const;
    bool contains(std::string_view symbol) const { return find(symbol) != nullptr; }
    // UnknownSymbolError "Símbolo desconocido: {symbol}" when absent.
    const SymbolSpec& at(std::string_view symbol) const;

    std::size_t size() const { return specs_.size(); }
    bool empty() const { return specs_.empty(); }
    std::vector<SymbolSpec>::const_iterator begin() const { return specs_.begin(); }
    std::vector<SymbolSpec>::const_iterator end() const { return specs_.end(); }
    std::vector<std::string> symbols() const;
    // symbol -> spec object, in catalogue order.
    ojson to_json() const;

private:
    std::vector<SymbolSpec> specs_;
    std::unordered_map<std::string, std::size_t> index_;
};

// ---- Checks -----------------------------------------------------------------------------------

// |tick_value - contract_size * tick_size| must not exceed 1e-9; SymbolSpecError otherwise,
// SpecFieldError for a missing or non-numeric field.
void check_tick_value(std::string_view symbol, const ojson& spec);
// volume_unit, volume_min/step/max, their order and multiple, margin_per_contract.
void check_volume_fields(std::string_view symbol, const ojson& spec);
// Both checks, tick value first; SpecFieldError when spec is not an object.
void check_spec(std::string_view symbol, const ojson& spec);

// ---- Loading ----------------------------------------------------------------------------------

// `config/symbols.json` in the shipped package folder.
std::filesystem::path shipped_catalog_path();

// Reads and merges the two files without caching. The shipped file missing or unreadable is an
// IoError, invalid JSON or a top level that is not an object a SymbolSpecError; an inconsistent
// shipped spec fails with its error. Invalid learned specs are skipped with a
// warning.
SymbolCatalog build_catalog(const std::filesystem::path& shipped_file, const std::filesystem::path& learned_root);

// The process-wide catalogue, built on first use from the shipped file and the learned root of
// that moment and kept until invalidate(). Never touches the disk once built; a failed load
// caches nothing. The object is shared: callers that need changed values copy it.
std::shared_ptr<const SymbolCatalog> load_symbols();

// Drops the cached catalogue; the next load_symbols() reads both files again.
void invalidate();

// ---- Learned specs ---------------------------------------------------------------------

using paths::resolve_learned_symbols_root;

// symbol -> spec from `{root}/symbols.json`; an empty object when the file is absent,
// unreadable, not JSON or not a JSON object.
ojson load_learned_symbols(const std::optional<std::filesystem::path>& root = std::nullopt);

// Stores or replaces one learned spec exactly as given. A damaged learned file is
// first copied aside as `symbols.corrupted.<UTC stamp>.json` (and a warning logged), so the
// symbols it held are never silently lost; when that copy fails, nothing is replaced and an
// IoError is thrown. Updates are serialised within the process; the write is atomic.
void learn_symbol(std::string_view symbol, const ojson& spec,
                  const std::optional<std::filesystem::path>& root = std::nullopt);

// ---- Volume -------------------------------------------------------------------------------------

struct VolumeLimits {
    double min = DEFAULT_MIN_LOT;
    double max = DEFAULT_MAX_LOT;
    double step = DEFAULT_LOT_STEP;
    bool operator==(const VolumeLimits&) const = default;
};

// Each argument still equal to its global default is replaced by the spec's own
// volume_min / volume_max / volume_step when it defines one; an argument the trader changed
// always wins. A null spec counts as an empty one.
VolumeLimits volume_limits(const SymbolSpec* spec, double min_lot = DEFAULT_MIN_LOT, double max_lot = DEFAULT_MAX_LOT,
                           double lot_step = DEFAULT_LOT_STEP);

// A present, non-empty spec whose volume_unit is "contract".
bool is_contract_instrument(const SymbolSpec* spec);

}  // namespace corvane::config
