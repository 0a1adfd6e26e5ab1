/*
 * Builds the catalogue of trading symbols from two JSON files, the shipped one and one of learned
 * specs, and keeps the result in a process-wide cache. build_catalog checks the specs, wraps them
 * in SymbolSpec objects and hands the list to SymbolCatalog; a bad shipped spec stops the build, a
 * bad learned one is logged and skipped. load_symbols returns the cached object and builds it on a
 * miss. learn_symbol rewrites the learned file but leaves the cache alone, so a catalogue already
 * cached shows the new spec only after invalidate() and a rebuild.
 */
#include "corvane_backtester/config/symbols.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoggerName = "corvane_backtester.config.symbols";
constexpr std::string_view kLearnedFileName = "symbols.json";

std::shared_ptr<spdlog::logger> logger() { return logging::get_logger(std::string(kLoggerName)); }

// A JSON value as a Python message shows it: numbers as they stand (12, 0.0001, 1e-05), text
// between single quotes.
std::string value_text(const ojson& v) {
    // is_number_integer() is true for unsigned values too, so the unsigned case is split off
    // first: 18446744073709551615 read as int64 would print as a negative number.
    if (v.is_number_integer()) {
        return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                      : common::py_repr(static_cast<long long>(v.get<std::int64_t>()));
    }
    if (v.is_number_float()) return common::py_repr(v.get<double>());
    if (v.is_string()) return common::py_repr_str(v.get_ref<const std::string&>());
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    return common::dump_compact(v);
}

// JSON true and false do not count as numbers, unlike Python, where bool is an int.
bool is_number(const ojson& v) { return v.is_number(); }

// A key holding null still yields a pointer, to the null value; nullptr means the key is absent.
// The pointer refers into spec and is good only while spec lives unchanged.
const ojson* member(const ojson& spec, std::string_view key) {
    const auto it = spec.find(key);
    return it == spec.end() ? nullptr : &*it;
}

// Treats an explicit null like an absent key. Optional fields go through here, required ones
// through member(), so that a null there is reported as a bad value and not as a missing field.
const ojson* present(const ojson& spec, std::string_view key) {
    const ojson* v = member(spec, key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

std::string symbol_prefix(std::string_view symbol) { return std::string(symbol) + ": "; }

[[noreturn]] void throw_missing(std::string_view symbol, std::string_view key) {
    throw SpecFieldError(symbol_prefix(symbol) + "falta el campo '" + std::string(key) + "'");
}

[[noreturn]] void throw_not_number(std::string_view symbol, std::string_view key, const ojson& v) {
    throw SpecFieldError(symbol_prefix(symbol) + std::string(key) + "=" + value_text(v) + " debe ser un número");
}

// Separates the two failures: an absent key says the field is missing, while null or text says the
// value must be a number. The reference returned points into spec.
const ojson& required_number(std::string_view symbol, const ojson& spec, std::string_view key) {
    const ojson* v = member(spec, key);
    if (v == nullptr) throw_missing(symbol, key);
    if (!is_number(*v)) throw_not_number(symbol, key, *v);
    return *v;
}

void require_object(std::string_view symbol, const ojson& spec) {
    if (!spec.is_object()) {
        throw SpecFieldError(symbol_prefix(symbol) + "la especificación no es un objeto JSON");
    }
}

// Index with Monday = 0, the same numbering as common::weekday(), so the two can be compared
// directly. Case is ignored: "Wednesday" gives 2. An unknown name gives nullopt.
std::optional<int> weekday_of(std::string_view name) {
    static constexpr std::string_view kDays[] = {"monday", "tuesday",  "wednesday", "thursday",
                                                 "friday", "saturday", "sunday"};
    const std::string lower = common::to_lower_ascii(name);
    for (int i = 0; i < 7; ++i) {
        if (lower == kDays[i]) return i;
    }
    return std::nullopt;
}

}  // namespace

// ---- SymbolSpec ---------------------------------------------------------------------------------

SymbolSpec::SymbolSpec(std::string symbol, ojson raw) : symbol_(std::move(symbol)) {
    // Checked before the move, as the lambdas below look up keys in raw_. This is the one
    // complaint the constructor makes about the spec's shape; a missing or mistyped field is noted
    // in its Field and thrown later by the getter, so code that never asks for the field is not
    // disturbed.
    require_object(symbol_, raw);
    raw_ = std::move(raw);

    auto read_number = [this](std::string_view key, Field<double>& f) {
        const ojson* v = member(raw_, key);
        if (v == nullptr) return;
        if (is_number(*v)) {
            f.value = v->get<double>();
        } else {
            // Null lands here as well: "digits": null is a wrong type, not a missing field, and
            // the message will show None.
            f.wrong_type = true;
        }
    };
    auto read_text = [this](std::string_view key, Field<std::string>& f) {
        const ojson* v = member(raw_, key);
        if (v == nullptr) return;
        if (v->is_string()) {
            f.value = v->get<std::string>();
        } else {
            f.wrong_type = true;
        }
    };
    // For optional fields a wrong type is dropped silently and looks the same as an absent key.
    // For the volume limits and the margin, check_volume_fields is what reports such values, so it
    // has to run on the raw JSON.
    auto optional_number = [this](std::string_view key) -> std::optional<double> {
        const ojson* v = present(raw_, key);
        if (v == nullptr || !is_number(*v)) return std::nullopt;
        return v->get<double>();
    };
    auto optional_text = [this](std::string_view key) -> std::optional<std::string> {
        const ojson* v = present(raw_, key);
        if (v == nullptr || !v->is_string()) return std::nullopt;
        return v->get<std::string>();
    };

    read_number("digits", digits_);
    read_number("pip_size", pip_size_);
    read_number("tick_size", tick_size_);
    read_number("tick_value", tick_value_);
    read_number("contract_size", contract_size_);
    read_number("commission_per_lot", commission_per_lot_);
    read_number("spread_typical_points", spread_typical_points_);
    read_number("swap_long", swap_long_);
    read_number("swap_short", swap_short_);
    read_text("base_currency", base_currency_);
    read_text("quote_currency", quote_currency_);
    read_text("commission_currency", commission_currency_);
    // wrong_type is set only when the key exists, so member() cannot return nullptr here.
    if (commission_currency_.wrong_type && member(raw_, "commission_currency")->is_null()) {
        commission_currency_.wrong_type = false;  // null means "the quote currency"
    }

    // All or nothing: one entry without text for day, open_utc and close_utc discards the whole
    // list and marks the field as wrong, so a partial timetable is never served. An empty array is
    // accepted and gives an empty list.
    if (const ojson* s = member(raw_, "sessions")) {
        std::vector<TradingSession> sessions;
        bool ok = s->is_array();
        if (ok) {
            for (const ojson& w : *s) {
                const ojson* day = w.is_object() ? member(w, "day") : nullptr;
                const ojson* open = w.is_object() ? member(w, "open_utc") : nullptr;
                const ojson* close = w.is_object() ? member(w, "close_utc") : nullptr;
                if (day == nullptr || open == nullptr || close == nullptr || !day->is_string() || !open->is_string() ||
                    !close->is_string()) {
                    ok = false;
                    break;
                }
                sessions.push_back({day->get<std::string>(), open->get<std::string>(), close->get<std::string>()});
            }
        }
        if (ok) {
            sessions_.value = std::move(sessions);
        } else {
            sessions_.wrong_type = true;
        }
    }

    // An unrecognised day name assigns nullopt; without the key the member keeps its declared
    // default.
    if (auto day = optional_text("swap_triple_day")) swap_triple_weekday_ = weekday_of(*day);
    if (auto unit = optional_text("volume_unit")) volume_unit_ = *unit;
    volume_min_ = optional_number("volume_min");
    volume_step_ = optional_number("volume_step");
    volume_max_ = optional_number("volume_max");
    margin_per_contract_ = optional_number("margin_per_contract");
    // Without a name of its own for this source, the symbol itself is used.
    dukascopy_symbol_ = optional_text("dukascopy_symbol").value_or(symbol_);
    description_ = optional_text("description").value_or("");
    asset_class_ = optional_text("asset_class").value_or("");
}

bool SymbolSpec::has(std::string_view key) const { return present(raw_, key) != nullptr; }

// With wrong_type set, the key must exist in raw_, because the message quotes its value through an
// unchecked pointer. Callers keep to this by passing true only after the key was found.
void SymbolSpec::fail_field(std::string_view key, bool wrong_type) const {
    if (!wrong_type) throw_missing(symbol_, key);
    throw SpecFieldError(symbol_prefix(symbol_) + "el campo '" + std::string(key) +
                         "' tiene un valor no válido: " + value_text(*member(raw_, key)));
}

double SymbolSpec::required(const Field<double>& f, std::string_view key) const {
    if (!f.value) fail_field(key, f.wrong_type);
    return *f.value;
}

const std::string& SymbolSpec::required(const Field<std::string>& f, std::string_view key) const {
    if (!f.value) fail_field(key, f.wrong_type);
    return *f.value;
}

int SymbolSpec::digits() const {
    const double d = required(digits_, "digits");
    // A JSON number may carry a fraction, so the cast is allowed only for whole values from 0 to
    // 18: 5.0 becomes 5, while 2.5, -1 and 19 are reported as invalid.
    if (d != std::floor(d) || d < 0 || d > 18) fail_field("digits", true);
    return static_cast<int>(d);
}

// Falls back to the quote currency when the key is absent or null. That getter can throw in turn,
// and the error then names quote_currency.
const std::string& SymbolSpec::commission_currency() const {
    if (commission_currency_.value) return *commission_currency_.value;
    if (commission_currency_.wrong_type) fail_field("commission_currency", true);
    return quote_currency();
}

const std::vector<TradingSession>& SymbolSpec::sessions() const {
    if (!sessions_.value) fail_field("sessions", sessions_.wrong_type);
    return *sessions_.value;
}

// ---- SymbolCatalog ------------------------------------------------------------------------------

SymbolCatalog::SymbolCatalog(std::vector<SymbolSpec> specs) : specs_(std::move(specs)) {
    // The index holds positions in specs_, not pointers, so it stays right when the catalogue is
    // copied or moved. emplace ignores a key it already has: with a repeated symbol, find()
    // returns the first spec.
    index_.reserve(specs_.size());
    for (std::size_t i = 0; i < specs_.size(); ++i) index_.emplace(specs_[i].symbol(), i);
}

// The pointer belongs to the catalogue. Callers of load_symbols() must hold the shared_ptr while
// they use it, since invalidate() may drop the cache's own reference.
const SymbolSpec* SymbolCatalog::find(std::string_view symbol) const {
    const auto it = index_.find(std::string(symbol));
    return it == index_.end() ? nullptr : &specs_[it->second];
}

const SymbolSpec& SymbolCatalog::at(std::string_view symbol) const {
    if (const SymbolSpec* spec = find(symbol)) return *spec;
    throw UnknownSymbolError("Símbolo desconocido: " + std::string(symbol));
}

std::vector<std::string> SymbolCatalog::symbols() const {
    std::vector<std::string> out;
    out.reserve(specs_.size());
    for (const auto& s : specs_) out.push_back(s.symbol());
    return out;
}

ojson SymbolCatalog::to_json() const {
    ojson out = ojson::object();
    for (const auto& s : specs_) out[s.symbol()] = s.raw();
    return out;
}

// ---- Checks -------------------------------------------------------------------------------------

void check_tick_value(std::string_view symbol, const ojson& spec) {
    require_object(symbol, spec);
    const ojson& contract = required_number(symbol, spec, "contract_size");
    const ojson& tick_size = required_number(symbol, spec, "tick_size");
    const ojson& tick_value = required_number(symbol, spec, "tick_value");

    // The rule is tick_value = contract_size × tick_size. With a contract of 100000 and a tick of
    // 0.0001 the expected value is 10; the absolute tolerance of 1e-9 below absorbs binary
    // rounding of the product.
    const double expected = contract.get<double>() * tick_size.get<double>();
    std::string expected_text;
    long long whole_product = 0;
    // Affects the message only; the comparison uses the double. If the integer product overflows
    // long long, the text falls back to the double as well.
    if (contract.is_number_integer() && tick_size.is_number_integer() &&
        !__builtin_mul_overflow(contract.get<long long>(), tick_size.get<long long>(), &whole_product)) {
        expected_text = common::py_repr(whole_product);  // int x int stays an int
    } else {
        expected_text = common::py_repr(expected);
    }
    if (std::fabs(tick_value.get<double>() - expected) > 1e-9) {
        throw SymbolSpecError(symbol_prefix(symbol) + "tick_value=" + value_text(tick_value) +
                              " no coincide con contract_size×tick_size=" + expected_text +
                              " (contract_size=" + value_text(contract) + ", tick_size=" + value_text(tick_size) +
                              ") — revisa config/symbols.json");
    }
}

void check_volume_fields(std::string_view symbol, const ojson& spec) {
    require_object(symbol, spec);
    const std::string prefix = symbol_prefix(symbol);

    // Looked up with member(), so an explicit null is refused here, whereas null in the limits
    // below counts as not given.
    if (const ojson* unit = member(spec, "volume_unit")) {
        const bool valid = unit->is_string() && (unit->get_ref<const std::string&>() == "lot" ||
                                                 unit->get_ref<const std::string&>() == "contract");
        if (!valid) {
            throw SymbolSpecError(prefix + "volume_unit=" + value_text(*unit) + " debe ser 'lot' o 'contract'");
        }
    }

    for (std::string_view name : {"volume_min", "volume_step", "volume_max"}) {
        const ojson* v = present(spec, name);
        if (v == nullptr) continue;
        // Written as a negated comparison so that NaN fails too. After this loop the limits
        // present are known to be positive numbers, which the get<double>() calls and the division
        // below rely on.
        if (!is_number(*v) || !(v->get<double>() > 0)) {
            throw SymbolSpecError(prefix + std::string(name) + "=" + value_text(*v) + " debe ser un número positivo");
        }
    }

    const ojson* vmin = present(spec, "volume_min");
    const ojson* vmax = present(spec, "volume_max");
    const ojson* vstep = present(spec, "volume_step");
    if (vmin != nullptr && vmax != nullptr && vmin->get<double>() > vmax->get<double>()) {
        throw SymbolSpecError(prefix + "volume_min=" + value_text(*vmin) +
                              " no puede superar volume_max=" + value_text(*vmax));
    }
    // The quotient must be within 1e-6 of a whole number, because decimal steps are not exact in
    // binary: 0.3 / 0.1 comes out just under 3 and passes, while 0.015 / 0.01 is 1.5, half a step
    // from 2, and fails.
    if (vmin != nullptr && vstep != nullptr) {
        const double q = vmin->get<double>() / vstep->get<double>();
        // nearbyint rounds halves to even under the default rounding mode.
        if (std::fabs(q - std::nearbyint(q)) > 1e-6) {
            throw SymbolSpecError(prefix + "volume_min=" + value_text(*vmin) +
                                  " no es múltiplo de volume_step=" + value_text(*vstep));
        }
    }

    if (const ojson* margin = present(spec, "margin_per_contract")) {
        if (!is_number(*margin) || !(margin->get<double>() > 0)) {
            throw SymbolSpecError(prefix + "margin_per_contract=" + value_text(*margin) + " debe ser positivo");
        }
    }
}

void check_spec(std::string_view symbol, const ojson& spec) {
    check_tick_value(symbol, spec);
    check_volume_fields(symbol, spec);
}

// ---- Loading ------------------------------------------------------------------------------------

fs::path shipped_catalog_path() { return paths::package_resource_dir() / "config" / "symbols.json"; }

namespace {

// Absent and damaged are kept apart because learn_symbol may simply create an absent file but must
// first copy a damaged one aside. In both cases symbols stays an empty object, so readers can loop
// over it without a special case.
enum class LearnedState { absent, ok, damaged };

struct LearnedFile {
    LearnedState state = LearnedState::absent;
    ojson symbols = ojson::object();
    std::string problem;  // why it is damaged
};

LearnedFile read_learned_file(const fs::path& file) {
    LearnedFile out;
    std::error_code ec;
    // Only a clear "does not exist" counts as absent. If the query itself fails, the read below is
    // tried, and its failure makes the file damaged; otherwise learn_symbol could take an
    // unreachable file for a missing one and write over it.
    if (!fs::exists(file, ec)) {
        if (!ec) return out;
    }
    std::string text;
    try {
        text = common::read_file(file);
    } catch (const common::IoError& e) {
        out.state = LearnedState::damaged;
        out.problem = e.what();
        return out;
    }
    // With exceptions off, a syntax error gives a discarded value, which has to be tested before
    // anything else is asked of it.
    ojson parsed = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        out.state = LearnedState::damaged;
        out.problem = "no es JSON válido";
        return out;
    }
    if (!parsed.is_object()) {
        out.state = LearnedState::damaged;
        out.problem = "no contiene un objeto JSON";
        return out;
    }
    out.state = LearnedState::ok;
    out.symbols = std::move(parsed);
    return out;
}

// Guards the read, change and write of the learned file in learn_symbol. It is separate from
// build_mutex, so learning a symbol does not wait for a catalogue build.
std::mutex& learned_file_mutex() {
    static std::mutex m;
    return m;
}

// The cached catalogue is replaced as a whole, so a reader holding the old one keeps a
// consistent object.
std::atomic<std::shared_ptr<const SymbolCatalog>>& cached_catalog() {
    static std::atomic<std::shared_ptr<const SymbolCatalog>> cache;
    return cache;
}

// Serialises builds and invalidations of the cache; readers that find a cached catalogue never
// take it.
std::mutex& build_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// The two sources are held to different standards. An unreadable or invalid shipped file throws,
// and so does a single bad spec in it; trouble in the learned file costs only the entries
// concerned, or all of them when the file cannot be parsed.
SymbolCatalog build_catalog(const fs::path& shipped_file, const fs::path& learned_root) {
    const std::string text = [&] {
        try {
            return common::read_file(shipped_file);
        } catch (const common::IoError& e) {
            throw common::IoError("no se pudo leer el catálogo de símbolos " + shipped_file.string() + ": " + e.what());
        }
    }();
    ojson shipped = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
    if (shipped.is_discarded()) {
        throw SymbolSpecError("el catálogo de símbolos " + shipped_file.string() + " no es JSON válido");
    }
    if (!shipped.is_object()) {
        throw SymbolSpecError("el catálogo de símbolos " + shipped_file.string() + " no contiene un objeto JSON");
    }

    std::vector<SymbolSpec> specs;
    specs.reserve(shipped.size());
    for (auto it = shipped.begin(); it != shipped.end(); ++it) {
        check_spec(it.key(), it.value());
        specs.emplace_back(it.key(), it.value());
    }
    // Built from a copy of the list, which goes on growing below; it serves to recognise shipped
    // names.
    const SymbolCatalog shipped_only(specs);

    const LearnedFile learned = read_learned_file(learned_root / kLearnedFileName);
    if (learned.state == LearnedState::damaged) {
        logger()->warn("archivo de símbolos aprendidos ilegible ({}), se ignora: {}",
                       (learned_root / kLearnedFileName).string(), learned.problem);
    }
    for (auto it = learned.symbols.begin(); it != learned.symbols.end(); ++it) {
        if (shipped_only.contains(it.key())) continue;  // the shipped one always wins
        // The check comes before emplace_back, so a rejected spec never enters the list, and the
        // loop carries on with the next symbol.
        try {
            check_spec(it.key(), it.value());
            specs.emplace_back(it.key(), it.value());
        } catch (const common::BadInputError& e) {
            logger()->warn("símbolo aprendido '{}' con spec inválida, se ignora: {}", it.key(), e.what());
        }
    }
    return SymbolCatalog(std::move(specs));
}

std::shared_ptr<const SymbolCatalog> load_symbols() {
    if (auto cached = cached_catalog().load(std::memory_order_acquire)) return cached;
    const std::lock_guard<std::mutex> lock(build_mutex());
    // Looked up again under the lock: another thread may have finished the build while this one
    // waited, and the work would be done twice. If build_catalog throws, nothing is stored and the
    // next call tries again.
    if (auto cached = cached_catalog().load(std::memory_order_acquire)) return cached;
    auto built =
        std::make_shared<const SymbolCatalog>(build_catalog(shipped_catalog_path(), resolve_learned_symbols_root()));
    cached_catalog().store(built, std::memory_order_release);
    return built;
}

void invalidate() {
    // Waits for a build in progress. Without the lock, that build could store its catalogue, made
    // from older files, after the reset and so undo it.
    const std::lock_guard<std::mutex> lock(build_mutex());
    cached_catalog().store(nullptr, std::memory_order_release);
}

// ---- Learned specs ---------------------------------------------------------------------

ojson load_learned_symbols(const std::optional<fs::path>& root) {
    const fs::path file = resolve_learned_symbols_root(root) / kLearnedFileName;
    LearnedFile learned = read_learned_file(file);
    if (learned.state == LearnedState::damaged) {
        logger()->warn("archivo de símbolos aprendidos ilegible ({}), se ignora: {}", file.string(), learned.problem);
    }
    // A member of a local variable is not moved implicitly on return, so the explicit move is what
    // avoids a deep copy.
    return std::move(learned.symbols);
}

namespace {

// `symbols.corrupted.<stamp>.json`, with a counter when that name is taken.
fs::path corrupted_copy_path(const fs::path& file) {
    const std::string stamp = common::utc_stamp_compact(common::now_utc());
    const fs::path dir = file.parent_path();
    const std::string stem = file.stem().string();
    fs::path candidate = dir / (stem + ".corrupted." + stamp + ".json");
    // The stamp has a resolution of one second, so a second copy within that second gets "-1", the
    // next "-2".
    for (int i = 1; fs::exists(candidate); ++i) {
        candidate = dir / (stem + ".corrupted." + stamp + "-" + std::to_string(i) + ".json");
    }
    return candidate;
}

}  // namespace

// Adds the spec, or replaces the one stored under that symbol, as given; build_catalog checks it
// when it merges the file. A name that is also in the shipped catalogue is stored here but passed
// over in the merge.
void learn_symbol(std::string_view symbol, const ojson& spec, const std::optional<fs::path>& root) {
    const fs::path dir = resolve_learned_symbols_root(root);
    const fs::path file = dir / kLearnedFileName;
    // Held from the read to the write. Two threads that both read the old file would otherwise
    // each write it back with only their own symbol added.
    const std::lock_guard<std::mutex> lock(learned_file_mutex());

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        throw common::IoError("no se pudo crear la carpeta de símbolos aprendidos " + dir.string() + ": " +
                              ec.message());
    }

    LearnedFile current = read_learned_file(file);
    if (current.state == LearnedState::damaged) {
        const fs::path copy = corrupted_copy_path(file);
        // copy_options::none makes the copy fail if the name has been taken since it was chosen,
        // so an earlier copy is not overwritten. On any failure the function throws before the
        // damaged file is touched.
        fs::copy_file(file, copy, fs::copy_options::none, ec);
        if (ec) {
            throw common::IoError("el archivo de símbolos aprendidos " + file.string() +
                                  " está dañado y no se pudo guardar una copia en " + copy.string() + " (" +
                                  ec.message() + "); no se reemplaza para no perder su contenido");
        }
        logger()->warn("archivo de símbolos aprendidos dañado ({}): {}; copia guardada en {}", file.string(),
                       current.problem, copy.string());
    }
    // After a damaged read this object is empty, so the new file holds just this symbol and the
    // former content remains in the copy.
    current.symbols[std::string(symbol)] = spec;
    // build_catalog and load_learned_symbols read this file without the mutex, so it has to be
    // replaced in one go; a plain rewrite could be read half done and taken for damaged.
    common::write_file_atomic(file, common::dump_pretty(current.symbols, /*ensure_ascii=*/true));
}

// ---- Volume -------------------------------------------------------------------------------------

VolumeLimits volume_limits(const SymbolSpec* spec, double min_lot, double max_lot, double lot_step) {
    VolumeLimits out{min_lot, max_lot, lot_step};
    if (spec == nullptr) return out;
    if (min_lot == DEFAULT_MIN_LOT && spec->volume_min()) out.min = *spec->volume_min();
    if (max_lot == DEFAULT_MAX_LOT && spec->volume_max()) out.max = *spec->volume_max();
    if (lot_step == DEFAULT_LOT_STEP && spec->volume_step()) out.step = *spec->volume_step();
    return out;
}

// A null or empty spec counts as not a contract, so callers can pass the result of find()
// directly.
bool is_contract_instrument(const SymbolSpec* spec) { return spec != nullptr && !spec->empty() && spec->is_contract(); }

}  // namespace corvane::config
