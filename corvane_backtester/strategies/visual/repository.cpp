/*
 * Stores visual strategies as JSON files under one root folder, with one current file per id plus
 * subfolders for earlier versions and unsaved drafts. Reads pass through one path that parses,
 * migrates in memory, validates and reports damage without touching the file. Writers take a
 * per-id mutex, compare against the current revision where it matters, and replace files through
 * atomic writes. An update archives the old bytes first, then writes the new document, then drops
 * the draft, and that order must be kept. Restoring a version is an ordinary update, and
 * duplicating a strategy is an ordinary create with fresh ids.
 */
#include "corvane_backtester/strategies/visual/repository.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/visual/errors.hpp"
#include "corvane_backtester/strategies/visual/migration.hpp"
#include "corvane_backtester/strategies/visual/package.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace corvane::visual {

namespace fs = std::filesystem;
using common::ojson;

namespace {

// Used for both current and history files, so the listings can strip it to get an id. Drafts end
// differently.
constexpr std::string_view kDocumentSuffix = ".visual.json";
constexpr std::size_t kMaxIdLength = 128;
// Bounds of a stored file's JSON while it is parsed: far above any document the model accepts
// (spec depth 128 plus the document level, workspace 64 levels), so only damaged or planted files
// hit them, and the walks after the parse stay bounded.
constexpr std::size_t kMaxStoredJsonDepth = 256;
constexpr std::size_t kMaxStoredObjectKeys = 10000;

auto repository_log() { return logging::get_logger("corvane_backtester.strategies.visual.repository"); }

std::string not_found(std::string_view id) { return "No existe la estrategia visual " + std::string(id) + "."; }
std::string not_found_by_id(std::string_view id) {
    return "No existe la estrategia visual id=" + std::string(id) + ".";
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_file(const fs::path& file) {
    std::error_code ec;
    // The error_code overload turns an unreadable path into false instead of an exception, so
    // callers treat it as absent.
    return fs::is_regular_file(file, ec);
}

void remove_if_present(const fs::path& file) {
    std::error_code ec;
    // A missing file or a failed delete is ignored, so use this just for files whose survival does
    // no harm, such as drafts.
    fs::remove(file, ec);
}

std::string now_instant() {
    const std::string written = common::iso_utc(common::now_utc());
    // Puts the time in the normalised form the document model uses, and falls back to the text as
    // written if normalising gives nothing.
    return normalise_instant(written).value_or(written);
}

// "%Y%m%dT%H%M%S%fZ-" and 8 random hex digits: text order is time order.
std::string new_version_id() {
    const common::CivilDateTime t = common::to_civil(common::now_utc());
    char stamp[32];
    // Writes 23 characters: 8 for the date, T, 6 for the time, 6 for microseconds, Z and a dash.
    // With the 8 hex digits that makes the 31 that is_version_id expects, so change both together.
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d%06dZ-", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.microsecond);
    // The random tail separates two versions made in the same microsecond; between those two, text
    // order is arbitrary.
    return stamp + common::random_hex(8);
}

// One mutex per strategy id for the whole process, shared by every repository over the same
// root (the first-run wizard rebuilds the application's instance while requests still hold the
// old one). Entries live while someone holds them.
std::shared_ptr<std::mutex> id_lock(const fs::path& root, const std::string& id) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;
    std::error_code ec;
    fs::path absolute = fs::absolute(root, ec);
    // Absolute and normalised, so "data" and "./data" give the same mutex. Checked ids hold no
    // newline, so the last one in the key marks where the id starts.
    const std::string key = (ec ? root : absolute).lexically_normal().string() + '\n' + id;
    std::lock_guard guard(registry_mutex);
    // Sweeps out dead entries once the map passes 1024, before the slot is looked up, so the
    // reference taken below is not erased under it.
    if (registry.size() > 1024) std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = registry[key];
    // An expired entry gives null here and gets a new mutex; a live one gives the mutex that other
    // holders already share.
    std::shared_ptr<std::mutex> held = slot.lock();
    if (!held) {
        held = std::make_shared<std::mutex>();
        slot = held;
    }
    // The registry mutex is released on return and the caller locks the id's mutex afterwards, so
    // a wait on one strategy does not hold up work on others.
    return held;
}

// Holds one strategy's mutex for a scope. The mutex is not recursive, so a method that has a guard
// must not call another that takes one for the same id; that is why update_locked exists apart
// from update.
class IdGuard {
public:
    IdGuard(const fs::path& root, const std::string& id) : mutex_(id_lock(root, id)), lock_(*mutex_) {}

private:
    // Declared before `lock_` so that it is destroyed after it: the unlock happens while the mutex
    // is still alive.
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
};

void check_workspace(const std::optional<ojson>& workspace) {
    if (!workspace) return;
    check_workspace_size(*workspace);
    validate_passive_json(*workspace, "workspace_json");
}

void check_metadata(const std::optional<ojson>& metadata) {
    if (metadata) validate_passive_json(*metadata, "authoring_metadata");
}

// The document formed by the model, so that a workspace or metadata that is no object is refused
// as the stored form would be.
VisualStrategyDocument form_document(const StrategySpec& spec, long long revision, const std::string& saved_at,
                                     const std::optional<ojson>& workspace, const std::optional<ojson>& metadata) {
    ojson form = ojson::object();
    form["schema_version"] = SCHEMA_VERSION;
    form["revision"] = revision;
    form["saved_at_utc"] = saved_at;
    form["strategy_spec_json"] = spec.json;
    // A JSON null counts as absent, so the stored form has no key for it rather than a null.
    if (workspace && !workspace->is_null()) form["workspace_json"] = *workspace;
    if (metadata && !metadata->is_null()) form["authoring_metadata"] = *metadata;
    try {
        return VisualStrategyDocument::from_json(form);
    } catch (const StrategySchemaError& error) {
        // Turns the model's schema faults into the same error type that spec validation raises, so
        // that callers handle one kind.
        throw StrategySpecValidationError(schema_fault_issues(error.faults()));
    }
}

std::string describe_changes(const VisualStrategyDocument& version, const VisualStrategyDocument& current) {
    std::vector<std::string> parts;
    // A missing key, or one that is not a list, counts as zero, so the summary never fails on it.
    const auto count = [](const StrategySpec& spec, const char* key) {
        const auto it = spec.json.find(key);
        return it != spec.json.end() && it->is_array() ? it->size() : std::size_t{0};
    };
    const StrategySpec& old_spec = version.spec;
    const StrategySpec& new_spec = current.spec;
    if (old_spec.name != new_spec.name) parts.push_back("nombre: " + old_spec.name + " → " + new_spec.name);
    if (old_spec.symbol != new_spec.symbol) parts.push_back("símbolo: " + old_spec.symbol + " → " + new_spec.symbol);
    if (old_spec.timeframe.label() != new_spec.timeframe.label())
        parts.push_back("timeframe: " + old_spec.timeframe.label() + " → " + new_spec.timeframe.label());
    // Compares counts only: going from 2 rules to 3 gives "reglas: 2 → 3", while an edited rule
    // with the same count falls through to the check below.
    if (count(old_spec, "rules") != count(new_spec, "rules"))
        parts.push_back("reglas: " + std::to_string(count(old_spec, "rules")) + " → " +
                        std::to_string(count(new_spec, "rules")));
    if (count(old_spec, "indicators") != count(new_spec, "indicators"))
        parts.push_back("indicadores: " + std::to_string(count(old_spec, "indicators")) + " → " +
                        std::to_string(count(new_spec, "indicators")));
    if (parts.empty()) {
        // Reached when name, symbol, timeframe and both counts match. The canonical text of the
        // specs decides, so a change in the workspace alone reads as no semantic change.
        return canonical_json(old_spec) == canonical_json(new_spec)
                   ? "sin cambios semánticos"
                   : "se modificaron condiciones, acciones o parámetros";
    }
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
    return out;
}

// Every text value of an "id" key anywhere in the value.
void collect_ids(const ojson& value, std::set<std::string>& ids) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "id" && it.value().is_string()) ids.insert(it.value().get<std::string>());
            // Recurses below an "id" key as well, so ids nested at any depth are found.
            collect_ids(it.value(), ids);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) collect_ids(item, ids);
    }
}

void replace_ids(ojson& value, const std::map<std::string, std::string>& renamed) {
    if (value.is_string()) {
        const auto it = renamed.find(value.get<std::string>());
        // Replaces a string value equal to an old id under any key, so references such as
        // `indicator_id` follow the rename. Object keys are left alone.
        if (it != renamed.end()) value = it->second;
    } else if (value.is_structured()) {
        for (auto& item : value) replace_ids(item, renamed);
    }
}

}  // namespace

std::optional<std::string> normalise_strategy_id(std::string_view id) {
    // Tried first, so that different spellings of one UUID lead to the same file and the same
    // mutex.
    if (auto uuid = normalise_uuid(id)) return uuid;
    if (id.empty() || id.size() > kMaxIdLength) return std::nullopt;
    for (const char c : id) {
        // The set has no dot and no path separator, because the id becomes a file name and a
        // folder name below the root. Widening it would affect both.
        const bool plain =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) return std::nullopt;
    }
    return std::string(id);
}

bool is_version_id(std::string_view v) {
    // The length test comes first, which makes the fixed indexes valid. Only the shape is checked:
    // digits at 0 to 20 except the T at 8, so a month of 99 would pass.
    if (v.size() != 31 || v[8] != 'T' || v[21] != 'Z' || v[22] != '-') return false;
    for (std::size_t i = 0; i < 21; ++i)
        if (i != 8 && (v[i] < '0' || v[i] > '9')) return false;
    return common::is_hex_id(v.substr(23), 8);
}

// Neither creates nor checks the folder; with a missing root, list() returns nothing.
VisualStrategyRepository::VisualStrategyRepository(fs::path root) : root_(std::move(root)) {}

// Expects an id that has passed checked_id, as do the two path helpers below, since it is joined
// into the path as it stands.
fs::path VisualStrategyRepository::current_file(const std::string& id) const {
    return root_ / (id + std::string(kDocumentSuffix));
}
fs::path VisualStrategyRepository::recovery_file(const std::string& id) const {
    return root_ / RECOVERY_DIRNAME / (id + ".draft.json");
}
fs::path VisualStrategyRepository::history_dir(const std::string& id) const { return root_ / HISTORY_DIRNAME / id; }

namespace {

// Parses and checks one stored document; `bytes` receives the file as read.
VisualStrategyDocument read_stored(const fs::path& file, const std::string& missing_message, std::string* bytes) {
    // A missing file is reported apart from a damaged one, so callers can tell "no such strategy"
    // from "cannot be read".
    if (!is_file(file)) throw VisualStrategyNotFoundError(missing_message);
    const std::string name = file.filename().string();
    ojson raw;
    try {
        std::string text = common::read_file(file);
        raw = common::parse_ordered(text, kMaxStoredJsonDepth, kMaxStoredObjectKeys);
        // Handed over after a successful parse. These are the bytes before migration, which lets
        // update_locked archive the file exactly as it was.
        if (bytes != nullptr) *bytes = std::move(text);
    } catch (const std::exception&) {
        throw VisualStrategyCorruptedError("No se pudo leer la estrategia visual '" + name +
                                           "'; el archivo se preservó sin cambios.");
    }
    try {
        // Migration works on the parsed value only. An old file keeps its old form on disk until
        // the next update writes the current one.
        VisualStrategyDocument document = VisualStrategyDocument::from_json(migrate_strategy_payload(raw));
        validate_strategy_spec(document.spec, true);
        check_workspace(document.workspace_json);
        check_metadata(document.authoring_metadata);
        return document;
    } catch (const std::exception&) {
        throw VisualStrategyCorruptedError("La estrategia visual '" + name +
                                           "' no cumple el contrato vigente; el archivo se preservó sin cambios.");
    }
}

std::string checked_id(std::string_view id) {
    auto normalised = normalise_strategy_id(id);
    // An id of the wrong form is reported as not found, since no strategy can be stored under it.
    if (!normalised) throw VisualStrategyNotFoundError(not_found(id));
    return *normalised;
}

}  // namespace

VisualStrategyDocument VisualStrategyRepository::read_document(const fs::path& file,
                                                               const std::string& missing_message) const {
    return read_stored(file, missing_message, nullptr);
}

VisualStrategyDocument VisualStrategyRepository::create(const StrategySpec& spec, std::optional<ojson> workspace,
                                                        std::optional<ojson> authoring_metadata) {
    validate_strategy_spec(spec, true);
    check_workspace(workspace);
    check_metadata(authoring_metadata);
    // Formed before the lock is taken, so a refused document leaves no trace. A new strategy
    // starts at revision 1.
    VisualStrategyDocument document = form_document(spec, 1, now_instant(), workspace, authoring_metadata);
    const std::string id = checked_id(spec.id);
    IdGuard guard(root_, id);
    const fs::path file = current_file(id);
    // The test and the write share one guard; otherwise two creates of the same id could both find
    // no file, and the second would overwrite the first.
    if (is_file(file)) throw VisualStrategyAlreadyExistsError("Ya existe una estrategia con id=" + id + ".");
    common::write_file_atomic(file, canonical_json(document));
    return document;
}

VisualStrategyDocument VisualStrategyRepository::get(std::string_view id) const {
    const std::string checked = checked_id(id);
    // Takes no lock and relies on the atomic replacement of the file, so a read during an update
    // gets the old document or the new one. The message quotes the id as the caller wrote it.
    return read_document(current_file(checked), not_found(id));
}

std::vector<VisualStrategySummary> VisualStrategyRepository::list() const {
    std::vector<VisualStrategySummary> out;
    std::error_code ec;
    if (!fs::is_directory(root_, ec)) return out;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A file named just ".visual.json" would leave an empty id, so it is passed over as well.
        if (!ends_with(name, kDocumentSuffix) || name.size() == kDocumentSuffix.size()) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        try {
            const VisualStrategyDocument document = read_document(it->path(), not_found(name));
            out.push_back(
                {document.spec.id, document.spec.name, document.spec.symbol, document.spec.timeframe.label()});
        } catch (const common::CorvaneError& error) {
            // One unreadable strategy is logged and left out, so it does not hide the others.
            // list_versions is stricter and lets the error through.
            repository_log()->warn("visual_strategy_skipped file={} reason={}", name, error.what());
        }
    }
    std::vector<std::pair<std::string, VisualStrategySummary>> keyed;
    keyed.reserve(out.size());
    // The case-folded name is computed once per entry instead of in each comparison.
    for (auto& summary : out) keyed.emplace_back(common::casefold(summary.name), std::move(summary));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        // Equal names are ordered by id, which keeps the listing stable whatever order the folder
        // returns.
        return a.first != b.first ? a.first < b.first : a.second.id < b.second.id;
    });
    out.clear();
    for (auto& [key, summary] : keyed) out.push_back(std::move(summary));
    return out;
}

VisualStrategyDocument VisualStrategyRepository::update(const VisualStrategyDocument& document,
                                                        std::optional<long long> expected_revision) {
    const std::string id = checked_id(document.spec.id);
    IdGuard guard(root_, id);
    return update_locked(document, id, expected_revision);
}

// The caller must already hold the guard for `id`; it covers everything from reading the current
// file to replacing it.
VisualStrategyDocument VisualStrategyRepository::update_locked(const VisualStrategyDocument& document,
                                                               const std::string& id,
                                                               std::optional<long long> expected_revision) {
    validate_strategy_spec(document.spec, true);
    check_workspace(document.workspace_json);
    check_metadata(document.authoring_metadata);
    const fs::path file = current_file(id);
    std::string current_bytes;
    const VisualStrategyDocument current = read_stored(file, not_found_by_id(id), &current_bytes);
    // With revision 7 stored, an expected 6 is refused and an expected 7 goes on to store 8.
    // nullopt skips the test, which restore_version relies on.
    if (expected_revision && *expected_revision != current.revision) {
        throw VisualStrategyConflictError("La estrategia cambió en otra ventana: esperabas la revisión " +
                                          std::to_string(*expected_revision) + ", pero la vigente es " +
                                          std::to_string(current.revision) +
                                          ". Recarga antes de guardar para no sobrescribirla.");
    }
    // The revision carried by the incoming document is ignored; the number continues from the file
    // on disk.
    VisualStrategyDocument stored = form_document(document.spec, current.revision + 1, now_instant(),
                                                  document.workspace_json, document.authoring_metadata);
    // Archived before the current file is replaced. If the second write fails, the strategy is
    // unchanged and history just holds an extra copy; in the other order a failure could lose the
    // old version.
    common::write_file_atomic(history_dir(id) / (new_version_id() + std::string(kDocumentSuffix)), current_bytes);
    common::write_file_atomic(file, canonical_json(stored));
    // Left to the end, so that a failed save keeps the user's draft.
    remove_if_present(recovery_file(id));
    return stored;
}

ojson VisualStrategyRepository::save_recovery(std::string_view id, long long base_revision,
                                              const ojson& strategy_spec_json, const ojson& workspace_json,
                                              const ojson& authoring_metadata) {
    const std::string checked = checked_id(id);
    IdGuard guard(root_, checked);
    const VisualStrategyDocument current = read_document(current_file(checked), not_found(id));
    // A draft must start from the current revision: with revision 5 stored, a draft based on 4 is
    // refused, because it would offer to bring back text that has been superseded.
    if (base_revision != current.revision)
        throw VisualStrategyConflictError("No se guardó el borrador porque parte de una revisión obsoleta.");
    check_workspace_size(workspace_json);
    validate_passive_json(workspace_json, "workspace_json");
    // Checked as passive data but not with validate_strategy_spec, so a half-finished strategy can
    // still be kept as a draft.
    validate_passive_json(strategy_spec_json, "recovery.strategy_spec_json");
    validate_passive_json(authoring_metadata, "recovery.authoring_metadata");
    ojson draft = ojson::object();
    draft["format"] = RECOVERY_FORMAT;
    draft["format_version"] = RECOVERY_FORMAT_VERSION;
    draft["strategy_id"] = checked;
    draft["base_revision"] = base_revision;
    draft["saved_at_utc"] = common::iso_utc(common::now_utc());
    draft["strategy_spec_json"] = strategy_spec_json;
    draft["workspace_json"] = workspace_json;
    draft["authoring_metadata"] = authoring_metadata;
    // Computed before the "sha256" key exists. get_recovery removes that key before it repeats the
    // sum, and a field added after this point would break the match.
    std::string checksum = payload_checksum(draft);
    draft["sha256"] = std::move(checksum);
    // Sorting follows the checksum, so payload_checksum must give the same result for both key
    // orders, or the stored draft would fail its own check.
    draft = sorted_keys(draft);
    common::write_file_atomic(recovery_file(checked), canonical_json(draft));
    return draft;
}

std::optional<ojson> VisualStrategyRepository::get_recovery(std::string_view id) const {
    const fs::path file = recovery_file(checked_id(id));
    // No draft is a normal answer, not an error. The strategy file itself is not looked at, and
    // `base_revision` is returned without being compared with the current one.
    if (!is_file(file)) return std::nullopt;
    ojson draft;
    try {
        draft = common::parse_ordered(common::read_file(file), kMaxStoredJsonDepth, kMaxStoredObjectKeys);
    } catch (const std::exception&) {
        throw VisualStrategyCorruptedError("El borrador de recuperación está dañado; se preservó para inspección.");
    }
    if (!draft.is_object()) throw VisualStrategyCorruptedError("El borrador de recuperación no es un objeto JSON.");
    ojson rest = draft;
    const ojson stored = rest.contains("sha256") ? rest["sha256"] : ojson();
    rest.erase("sha256");
    // Ordered so that the checksum runs last, after the cheap tests. The integer test also proves
    // that the key is there before `rest["format_version"]` reads it.
    const bool intact = rest.value("format", ojson()) == RECOVERY_FORMAT &&
                        rest.value("format_version", ojson()).is_number_integer() &&
                        rest["format_version"] == RECOVERY_FORMAT_VERSION && stored.is_string() && [&] {
                            try {
                                return stored == payload_checksum(rest);
                            } catch (const std::exception&) {
                                return false;  // a non-finite number cannot be written
                            }
                        }();
    if (!intact)
        throw VisualStrategyCorruptedError("El borrador de recuperación no supera la comprobación de integridad.");
    try {
        validate_passive_json(rest, "recovery");
    } catch (const VisualStrategyPortabilityError&) {
        throw VisualStrategyCorruptedError(
            "El borrador de recuperación contiene datos no válidos; se preservó para inspección.");
    }
    // Returns the draft as stored, checksum included, not the stripped copy used for checking.
    return draft;
}

void VisualStrategyRepository::clear_recovery(std::string_view id) {
    const std::string checked = checked_id(id);
    // Keeps the delete from falling between the revision check and the write of a save_recovery in
    // progress. Clearing when there is no draft succeeds.
    IdGuard guard(root_, checked);
    remove_if_present(recovery_file(checked));
}

std::vector<VisualStrategyVersion> VisualStrategyRepository::list_versions(std::string_view id) const {
    const std::string checked = checked_id(id);
    const VisualStrategyDocument current = read_document(current_file(checked), not_found(id));
    std::vector<VisualStrategyVersion> out;
    const fs::path folder = history_dir(checked);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!ends_with(name, kDocumentSuffix)) continue;
        const std::string version_id = name.substr(0, name.size() - kDocumentSuffix.size());
        // Files whose names do not have the shape of a version id are ignored, so stray files in
        // the folder do not break the listing.
        if (!is_version_id(version_id)) continue;
        const VisualStrategyDocument version = read_document(it->path(), "No existe la versión " + version_id + ".");
        const auto rules = version.spec.json.find("rules");
        // The second field is the id up to its dash, the 22-character UTC stamp ending in Z, so
        // the time comes from the name and not from the file's metadata.
        out.push_back({version_id, version_id.substr(0, version_id.find('-')), version.spec.name,
                       describe_changes(version, current),
                       static_cast<long long>(rules != version.spec.json.end() ? rules->size() : 0)});
    }
    // Iteration also stops on an error, so without this test a partly read folder would pass for
    // the full history.
    if (ec)
        throw VisualStrategyCorruptedError("No se pudo leer la estrategia visual '" + checked +
                                           "'; el archivo se preservó sin cambios.");
    // Descending ids put the newest version first, because an id begins with its time stamp.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
    return out;
}

VisualStrategyDocument VisualStrategyRepository::get_version(std::string_view id, std::string_view version_id) const {
    const std::string checked = checked_id(id);
    // Checked before the text is joined into a path, since it comes from the caller.
    if (!is_version_id(version_id))
        throw VisualStrategyNotFoundError("No existe la versión " + std::string(version_id) + ".");
    const std::string version(version_id);
    VisualStrategyDocument document =
        read_document(history_dir(checked) / (version + std::string(kDocumentSuffix)),
                      "No existe la versión " + version + " de la estrategia visual " + checked + ".");
    // A backup placed in another strategy's folder would otherwise be restored over the wrong
    // strategy.
    if (document.spec.id != checked)
        throw VisualStrategyCorruptedError("El respaldo no corresponde a la estrategia solicitada.");
    return document;
}

VisualStrategyDocument VisualStrategyRepository::restore_version(std::string_view id, std::string_view version_id) {
    const std::string checked = checked_id(id);
    IdGuard guard(root_, checked);
    // get_version takes no lock, so it can run under this guard. Restoring revision 4 while 9 is
    // current stores its content as revision 10 and moves 9 into history, so a restore can itself
    // be undone.
    return update_locked(get_version(checked, version_id), checked, std::nullopt);
}

VisualStrategyDocument VisualStrategyRepository::duplicate(std::string_view id, std::optional<std::string> name) {
    const VisualStrategyDocument source = get(id);
    ojson form = source.to_json();
    std::set<std::string> ids;
    // Ids are gathered from the spec alone, but the replacement below runs over the whole form, so
    // that workspace and metadata keep pointing to the renamed nodes.
    collect_ids(form["strategy_spec_json"], ids);
    std::map<std::string, std::string> renamed;
    for (const auto& old_id : ids) renamed[old_id] = common::uuid4_string();
    replace_ids(form, renamed);
    // Set after the replacement, so the chosen name is not itself taken for an id and swapped.
    form["strategy_spec_json"]["metadata"]["name"] = name ? *name : source.spec.name + " (copia)";
    const VisualStrategyDocument copy = VisualStrategyDocument::from_json(form);
    // Goes through create, which validates the copy again, gives it revision 1 and locks the
    // copy's id. No guard is held on the source.
    return create(copy.spec, copy.workspace_json, copy.authoring_metadata);
}

void VisualStrategyRepository::remove(std::string_view id) {
    const std::string checked = checked_id(id);
    IdGuard guard(root_, checked);
    const fs::path file = current_file(checked);
    if (!is_file(file)) throw VisualStrategyNotFoundError(not_found_by_id(checked));
    std::error_code ec;
    fs::remove(file, ec);
    // Unlike the draft below, a failed delete of the strategy itself must reach the caller, and it
    // leaves the draft in place. The history folder is not removed.
    if (ec) throw common::IoError("no se pudo borrar el archivo " + file.string() + ": " + ec.message());
    remove_if_present(recovery_file(checked));
}

}  // namespace corvane::visual
