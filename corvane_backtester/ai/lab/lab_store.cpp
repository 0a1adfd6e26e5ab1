/*
 * Keeps the lab's experiments on disk as plain files and turns a certified one into a loadable
 * strategy file. A run leaves iteration folders first and experiment.json afterwards; the loaders
 * read these back and answer null when anything is missing or damaged. Promotion works from an
 * experiment's JSON held in memory: it builds the full file text, runs its checks, and only then
 * touches the target folder. No state is shared between calls beyond the files themselves, and the
 * lab id check guards the paths built from an id given by the caller.
 */
#include "corvane_backtester/ai/lab/lab_store.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"

namespace corvane::ai::lab {

namespace fs = std::filesystem;
using common::ojson;
using strategies::LabError;

namespace {

constexpr const char* kExperimentFile = "experiment.json";

// Answers a reference into `object`, or to one shared null when the key is absent or `object` is
// no object. Calls can therefore be chained over missing levels without throwing, but the result
// must not outlive the JSON it was taken from.
const ojson& lab_member(const ojson& object, std::string_view key) {
    static const ojson null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// A value of another type counts as absent: the number 5 gives the fallback, not "5".
std::string lab_text_or(const ojson& value, std::string fallback) {
    return value.is_string() ? value.get<std::string>() : std::move(fallback);
}

// A stored value as the strategy language prints it.
std::string python_value_text(const ojson& value) {
    // Strings come back bare, without quotes, since the result goes into prose; arrays and objects
    // fall through to compact JSON.
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_integer()) return common::py_repr(value.get<long long>());
    if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
    if (value.is_number_float()) return common::py_repr(value.get<double>());
    if (value.is_string()) return value.get<std::string>();
    return common::dump_compact(value);
}

// Nothing interpolated into the header can end the documentation string or start an escape.
std::string docstring_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Each backslash and double quote gets a backslash before it, so three quotes in a row
        // become \"\"\" and no longer close the string. Line breaks pass unchanged, which a
        // triple-quoted string allows.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string new_lab_id() { return common::random_hex12(); }

bool is_valid_lab_id(std::string_view lab_id) { return common::is_hex_id(lab_id, 12); }

fs::path resolve_lab_runs_root(const fs::path& ai_root) { return ai_root / "lab_runs"; }

fs::path resolve_lab_candidates_root(const fs::path& ai_root) { return ai_root / "lab_candidates"; }

void persist_iteration(const fs::path& experiment_dir, const ojson& iteration) {
    // `at` throws when the index is missing, before any folder is created. Index 0 gives iter_0,
    // the same name load_iteration_results builds.
    const fs::path dir = experiment_dir / ("iter_" + std::to_string(iteration.at("index").get<long long>()));
    fs::create_directories(dir);
    common::write_file_atomic(dir / "code.py", lab_text_or(lab_member(iteration, "code"), ""));
    common::write_file_atomic(dir / "reasoning.txt", lab_text_or(lab_member(iteration, "reasoning"), ""));
    // The whole iteration goes in here, code and reasoning included, so the two files above are
    // readable copies. It is written last: when it exists, both copies were written before it.
    common::write_file_atomic(dir / "result.json", common::dump_pretty(iteration));
}

fs::path save_experiment(const fs::path& experiment_dir, const ojson& experiment) {
    const fs::path path = experiment_dir / kExperimentFile;
    common::write_file_atomic(path, common::dump_pretty(experiment));
    return path;
}

std::optional<ojson> load_lab_experiment(const fs::path& ai_root, std::string_view lab_id) {
    // The id becomes a folder name, so its form is checked before any path is built; separators or
    // ".." cannot get through.
    if (!is_valid_lab_id(lab_id)) return std::nullopt;
    const fs::path path = resolve_lab_runs_root(ai_root) / std::string(lab_id) / kExperimentFile;
    try {
        ojson data = ojson::parse(common::read_file(path));
        if (!data.is_object()) return std::nullopt;
        return data;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ojson list_lab_experiments(const fs::path& ai_root) {
    const fs::path root = resolve_lab_runs_root(ai_root);
    std::vector<std::string> ids;
    std::error_code ec;
    // With the error code form, a root that does not exist yet yields no entries instead of
    // throwing, and an error midway ends the scan with the ids found so far.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_valid_lab_id(name)) ids.push_back(name);
    }
    // Directory order is unspecified; sorting here gives the later stable sort a fixed order for
    // ties.
    std::sort(ids.begin(), ids.end());
    std::vector<ojson> rows;
    for (const std::string& id : ids) {
        const std::optional<ojson> exp = load_lab_experiment(ai_root, id);
        if (!exp) continue;
        const ojson& config = lab_member(*exp, "config");
        const ojson& cert = lab_member(*exp, "certification");
        const ojson& iterations = lab_member(*exp, "iterations");
        ojson row = ojson::object();
        row["lab_id"] = id;
        row["symbol"] = lab_member(config, "symbol");
        row["timeframe"] = lab_member(config, "timeframe");
        row["thesis"] = lab_member(config, "thesis");
        row["n_iterations"] = iterations.is_array() ? iterations.size() : 0;
        // Only a JSON true counts; 1 or "true" reads as not certified.
        row["certified"] = cert.is_object() && lab_member(cert, "certified") == ojson(true);
        row["created_at"] = lab_member(*exp, "created_at");
        row["origin_playbook_id"] = lab_member(config, "origin_playbook_id");
        rows.push_back(std::move(row));
    }
    // Newest first by the text of created_at; equal times keep ascending lab ids.
    std::stable_sort(rows.begin(), rows.end(), [](const ojson& a, const ojson& b) {
        // Looking up a key on a const object requires it to exist; each row had created_at set
        // above, possibly to null. A null compares as empty text and so sorts last.
        return lab_text_or(a["created_at"], "") > lab_text_or(b["created_at"], "");
    });
    ojson out = ojson::array();
    for (ojson& r : rows) out.push_back(std::move(r));
    return out;
}

std::optional<ojson> load_iteration_results(const fs::path& ai_root, std::string_view lab_id, std::int64_t index) {
    if (!is_valid_lab_id(lab_id) || index < 0) return std::nullopt;
    const fs::path run_dir =
        resolve_lab_runs_root(ai_root) / std::string(lab_id) / ("iter_" + std::to_string(index)) / "run";
    // The candidate wrote this folder: a link in it (to a file outside every root) is no result.
    constexpr engine::RunFiles kPlain = engine::RunFiles::plain;
    try {
        ojson out = ojson::object();
        const ojson manifest = engine::load_manifest(run_dir, kPlain);
        // A manifest without a "config" member is itself taken as the configuration.
        out["config"] = manifest.contains("config") ? manifest["config"] : manifest;
        out["metrics"] = engine::load_metrics(run_dir, kPlain);
        out["equity_curve"] = engine::load_equity_curve(run_dir, kPlain);
        out["trades"] = engine::load_trades(run_dir, kPlain);
        // Reached only when all four parts loaded; a failure in one discards the rest, so callers
        // never get a partial result.
        return out;
    } catch (const std::exception&) {
        return std::nullopt;  // a worker stopped while storing leaves such a folder
    }
}

std::string promoted_file_text(const ojson& experiment) {
    const std::string lab_id = lab_text_or(lab_member(experiment, "lab_id"), "");
    const ojson& cert = lab_member(experiment, "certification");
    // Certification is tested before the code, so an uncertified experiment is refused even when
    // it carries candidate code.
    if (!cert.is_object() || lab_member(cert, "certified") != ojson(true)) {
        throw LabError("el experimento " + lab_id + " no tiene una candidata certificada para promover");
    }
    const std::string code = lab_text_or(lab_member(experiment, "candidate_code"), "");
    if (code.empty()) throw LabError("el experimento " + lab_id + " no tiene código de candidata");
    const ojson& config = lab_member(experiment, "config");
    const ojson& oos = lab_member(cert, "oos_metrics");
    const ojson& thesis = lab_member(config, "thesis");
    // Values are put into Python form first and escaped second, so quotes inside compact JSON are
    // escaped too. A missing metric prints as None.
    auto text = [&](const ojson& v) { return docstring_safe(python_value_text(v)); };

    std::string header = "\"\"\"Promovida desde el Laboratorio IA (Fase 13.3).\n\n";
    header += "lab_id: " + docstring_safe(lab_id) + "\n";
    header += "Generada: " + text(lab_member(experiment, "created_at")) + "\n";
    header += "Tesis: " +
              (thesis.is_string() && !thesis.get<std::string>().empty() ? docstring_safe(thesis.get<std::string>())
                                                                        : std::string("(exploración libre)")) +
              "\n";
    header +=
        "Símbolo/timeframe: " + text(lab_member(config, "symbol")) + " " + text(lab_member(config, "timeframe")) + "\n";
    header += "Certificación OOS (" + text(lab_member(config, "oos_start")) + " a " +
              text(lab_member(config, "oos_end")) + "): trades=" + text(lab_member(oos, "total_trades")) +
              ", net_profit_pct=" + text(lab_member(oos, "net_profit_pct")) +
              ", profit_factor=" + text(lab_member(oos, "profit_factor")) + "\n";
    header += "\"\"\"\n\n";
    return header + code;
}

fs::path promote_candidate(const ojson& experiment, const fs::path& target_dir,
                           const std::set<std::string>& taken_class_names) {
    // Throws unless the experiment is certified and has non-empty text as its code, which is why
    // candidate_code can be read below without a type check.
    const std::string text = promoted_file_text(experiment);
    const std::string lab_id = lab_text_or(lab_member(experiment, "lab_id"), "");
    if (!is_valid_lab_id(lab_id)) throw LabError("el experimento tiene un lab_id no válido: " + lab_id);
    const std::string code = lab_member(experiment, "candidate_code").get<std::string>();
    const std::optional<std::string> class_name = strategies::extract_strategy_class_name(code);
    // When no class name can be extracted, the clash check is skipped and only the syntax check
    // remains.
    if (class_name && taken_class_names.contains(*class_name)) {
        throw LabError("no se puede promover el experimento " + lab_id + ": ya existe una estrategia llamada '" +
                       *class_name + "'; cambia el nombre de la clase antes de promoverla");
    }
    // The check runs on the complete text, header included, because that is exactly what gets
    // written.
    if (const std::optional<std::string> problem = strategies::syntax_error_in_worker(text)) {
        throw LabError("el archivo promovido del experimento " + lab_id + " no sería válido: " + *problem);
    }
    // Every refusal lies above this point; creating the folder any earlier would leave traces of a
    // refused promotion.
    fs::create_directories(target_dir);
    const fs::path marker = target_dir / "__init__.py";
    std::error_code ec;
    // An existing marker is kept, so its contents survive later promotions.
    if (!fs::exists(marker, ec)) common::write_file_atomic(marker, "");
    // The name depends on the lab id alone, so promoting the same experiment again replaces its
    // earlier file instead of adding a second one.
    const fs::path path = target_dir / ("lab_promoted_" + lab_id + ".py");
    common::write_file_atomic(path, text);
    return path;
}

}  // namespace corvane::ai::lab
