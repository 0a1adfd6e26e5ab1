/*
 * Stores campaigns, their candidates and event logs, and one shared holdout ledger as files below
 * a tavine_lab folder. Ids are checked before they become part of a path. JSON records are written
 * whole through write_lab_file, while events are added line by line to the campaign's log. A
 * candidate shows up in candidates() only when the campaign record lists its id, so saving the
 * candidate and saving the campaign belong together. Reads separate a missing file from an
 * unreadable one by exception type.
 */
#include "corvane_backtester/ai/tavine/repository.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "corvane_backtester/ai/tavine/errors.hpp"
#include "corvane_backtester/common/digest.hpp"
#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"

namespace corvane::ai::tavine {

namespace fs = std::filesystem;
using common::ojson;

namespace {

// Writers and readers share these names, so a changed one would make data already on disk look
// missing.
constexpr const char* kCampaignFile = "campaign.json";
constexpr const char* kCandidateFile = "candidate.json";
constexpr const char* kLedgerFile = "holdout_ledger.json";
constexpr const char* kEventsFile = "events.jsonl";
// Bounds of a stored file while it is parsed: far above anything the lab writes (a spec nests at
// most 128 levels inside a candidate), so only damaged or planted files reach them.
constexpr std::size_t kLabMaxJsonDepth = 512;
constexpr std::size_t kLabMaxObjectKeys = 1000000;

auto lab_repository_log() { return logging::get_logger("corvane_backtester.ai.tavine.repository"); }

std::string missing_message() { return "La campaña o candidata solicitada no existe."; }
std::string unreadable_message(const std::string& name) {
    return "No se pudo leer '" + name + "' sin arriesgar datos existentes.";
}

// Only a-z, 0-9 and "_": nothing that can climb out of, or alias, a folder.
bool is_campaign_id_text(std::string_view id) {
    // all_of is true for an empty range, so without this test an empty id would pass and the path
    // would name the campaigns folder itself.
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A malformed id gets the not-found error, so callers handle it like an unknown campaign. For
// example "../x" fails on its first character.
void check_campaign_id(std::string_view id) {
    if (!is_campaign_id_text(id))
        throw TavineLabNotFoundError("Campaña Tavine Lab desconocida: " + std::string(id) + ".");
}

// Stricter than the campaign check: the prefix and the number of hex digits must match too, which
// is the form new_lab_id gives when called with this prefix.
void check_candidate_id(std::string_view id) {
    if (!common::is_prefixed_hex_id(id, CANDIDATE_ID_PREFIX, LAB_ID_HEX_DIGITS))
        throw TavineLabNotFoundError("Candidata Tavine Lab desconocida: " + std::string(id) + ".");
}

// A missing or non-text member gives an empty string. save_campaign and save_candidate rely on
// this: the id checks then refuse the empty id before anything is written.
std::string lab_text_member(const ojson& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The error_code form does not throw on a file system error; such a file simply counts as absent.
bool lab_file_exists(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec);
}

// The file's JSON object; the file is never changed by a read, whatever it holds.
ojson read_lab_object(const fs::path& file) {
    const std::string name = file.filename().string();
    if (!lab_file_exists(file)) throw TavineLabNotFoundError(missing_message());
    std::string text;
    try {
        text = common::read_file(file);
    } catch (const common::IoError&) {
        // The file may have vanished between the first test and the read. Testing again reports
        // that as not found rather than as an unreadable file.
        if (!lab_file_exists(file)) throw TavineLabNotFoundError(missing_message());
        throw TavineLabFileError(unreadable_message(name));
    }
    ojson value;
    try {
        value = common::parse_ordered(text, kLabMaxJsonDepth, kLabMaxObjectKeys);
    } catch (const std::exception&) {
        throw TavineLabFileError(unreadable_message(name));
    }
    if (!value.is_object()) throw TavineLabFileError("'" + name + "' no contiene un objeto JSON válido.");
    return value;
}

void write_lab_file(const fs::path& file, const ojson& value) { common::write_file_atomic(file, lab_file_text(value)); }

// One write with O_APPEND, so a reader sees whole lines and two writers never interleave.
void append_lab_line(const fs::path& file, const std::string& line) {
    std::error_code ec;
    // The error is not looked at here: if the folder could not be made, the open below fails and
    // reports the cause.
    fs::create_directories(file.parent_path(), ec);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // errno is copied at once, since building the message may itself change it.
        const int err = errno;
        throw common::IoError("no se pudo escribir el archivo " + file.string() + ": " + std::strerror(err));
    }
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop sends the rest: if 60 of 100 bytes are
    // taken, the next call sends 40 from offset 60. EINTR means nothing was written, and the same
    // bytes are tried again.
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw common::IoError("no se pudo escribir el archivo " + file.string() + ": " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::vector<ojson> ledger_entries_of(const fs::path& file) {
    // No ledger yet means no entries, but a damaged one throws. append_holdout_ledger depends on
    // the difference: were damage read as empty, its next write would replace the old entries.
    if (!lab_file_exists(file)) return {};
    const ojson ledger = read_lab_object(file);
    auto entries = ledger.find("entries");
    const bool valid = entries != ledger.end() && entries->is_array() &&
                       std::all_of(entries->begin(), entries->end(), [](const ojson& e) { return e.is_object(); });
    if (!valid) throw TavineLabFileError("El ledger de holdout no contiene una lista válida.");
    return std::vector<ojson>(entries->begin(), entries->end());
}

}  // namespace

std::string new_lab_id(std::string_view prefix) { return std::string(prefix) + common::random_hex(LAB_ID_HEX_DIGITS); }

// Keys are sorted before hashing, so {"b":1,"a":2} and {"a":2,"b":1} give the same hash. Campaign
// records store the result as a fingerprint, so a change to the text form would make old
// fingerprints stop matching.
std::string json_hash(const ojson& value) {
    return "sha256:" + common::sha256_hex(common::dump_tight(visual::sorted_keys(value)));
}

std::string lab_file_text(const ojson& value) { return visual::canonical_json(value); }

// events() splits the log at newlines, so an event must stay on one line and end with exactly one
// line break.
std::string event_line(std::string_view at_utc, std::string_view type, const ojson& payload) {
    ojson event = ojson::object();
    event["at_utc"] = std::string(at_utc);
    event["type"] = std::string(type);
    event["payload"] = payload;
    return common::dump_compact(visual::sorted_keys(event)) + "\n";
}

std::string lab_now() { return common::iso_utc(common::now_utc()); }

TavineLabRepository::TavineLabRepository(const fs::path& ai_data_root) : root_(ai_data_root / "tavine_lab") {}

// Only builds the path, after checking the id; it neither creates the folder nor tests that it
// exists.
fs::path TavineLabRepository::campaign_dir(std::string_view campaign_id) const {
    check_campaign_id(campaign_id);
    return root_ / "campaigns" / std::string(campaign_id);
}

fs::path TavineLabRepository::candidate_dir(std::string_view campaign_id, std::string_view candidate_id) const {
    check_candidate_id(candidate_id);
    return campaign_dir(campaign_id) / "candidates" / std::string(candidate_id);
}

fs::path TavineLabRepository::ledger_file() const { return root_ / kLedgerFile; }

// The function-local static gives all repository objects in the process the same lock. Being
// recursive, it lets a thread that already holds it call append_holdout_ledger.
std::recursive_mutex& TavineLabRepository::ledger_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// The payload must be an object, since value() throws on other types. Defaults fill in only
// missing keys: a key present with null keeps its null.
ojson TavineLabRepository::create_campaign(const ojson& payload) const {
    const std::string now = lab_now();
    const ojson protocol = payload.value("protocol", ojson::object());
    ojson record = ojson::object();
    record["tavine_lab_format_version"] = TAVINE_LAB_FORMAT_VERSION;
    record["campaign_id"] = new_lab_id(CAMPAIGN_ID_PREFIX);
    record["state"] = "DRAFT";
    record["created_at_utc"] = now;
    record["updated_at_utc"] = now;
    record["mission"] = payload.value("mission", ojson(""));
    record["base_strategy_spec"] = payload.value("base_strategy_spec", ojson::object());
    record["protocol"] = protocol;
    // Hashed from the same local copy that is stored, so protocol and fingerprint agree even when
    // the default empty object is used.
    record["protocol_fingerprint"] = json_hash(protocol);
    record["catalog_fingerprint"] = payload.value("catalog_fingerprint", ojson(nullptr));
    record["candidate_ids"] = ojson::array();
    record["population_ids"] = ojson::array();
    record["budget_usage"] = ojson::object();
    record["paused_from_state"] = nullptr;
    record["interrupted_from_state"] = nullptr;
    record["generation"] = 0;
    record["selection_history"] = ojson::array();
    record["stop_reason"] = nullptr;
    record["holdout_consumed"] = false;
    record["finalist_ids"] = ojson::array();
    const std::string id = record["campaign_id"].get<std::string>();
    // The record is written before the event, so a failed write leaves no log entry for a campaign
    // that was not stored.
    write_lab_file(campaign_dir(id) / kCampaignFile, record);
    append_event(id, "campaign_created", ojson{{"state", "DRAFT"}});
    return record;
}

ojson TavineLabRepository::campaign(std::string_view campaign_id) const {
    return read_lab_object(campaign_dir(campaign_id) / kCampaignFile);
}

// Tests only that the file is there; unlike campaign(), it does not notice damaged content.
void TavineLabRepository::require_campaign(std::string_view campaign_id) const {
    if (!lab_file_exists(campaign_dir(campaign_id) / kCampaignFile)) throw TavineLabNotFoundError(missing_message());
}

void TavineLabRepository::save_campaign(ojson& campaign) const {
    // The path comes first, so a bad id throws before the caller's record is touched. After that
    // the new time is set in the caller's own object, and it stays there even if the write fails.
    const fs::path file = campaign_dir(lab_text_member(campaign, "campaign_id")) / kCampaignFile;
    campaign["updated_at_utc"] = lab_now();
    write_lab_file(file, campaign);
}

void TavineLabRepository::append_event(std::string_view campaign_id, std::string_view type,
                                       const ojson& payload) const {
    const fs::path file = campaign_dir(campaign_id) / kEventsFile;
    append_lab_line(file, event_line(lab_now(), type, payload));
}

void TavineLabRepository::save_candidate(const ojson& candidate) const {
    const fs::path dir =
        candidate_dir(lab_text_member(candidate, "campaign_id"), lab_text_member(candidate, "candidate_id"));
    // This file holds the whole candidate and is the one candidate() reads. The two files after it
    // repeat single members, with null when the member is missing.
    write_lab_file(dir / kCandidateFile, candidate);
    write_lab_file(dir / "strategy_spec.json", candidate.value("strategy_spec", ojson(nullptr)));
    write_lab_file(dir / "proposal.json", candidate.value("proposal", ojson(nullptr)));
}

ojson TavineLabRepository::candidate(std::string_view candidate_id) const {
    check_candidate_id(candidate_id);
    const fs::path campaigns = root_ / "campaigns";
    std::error_code ec;
    // The id does not tell its campaign, so each campaign folder is tried until one holds the
    // candidate. If the campaigns folder is missing, ec is set, the loop does not run and the
    // result is not found.
    for (fs::directory_iterator it(campaigns, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(CAMPAIGN_ID_PREFIX, 0) != 0) continue;
        const fs::path file = it->path() / "candidates" / std::string(candidate_id) / kCandidateFile;
        if (lab_file_exists(file)) return read_lab_object(file);
    }
    throw TavineLabNotFoundError("Candidata Tavine Lab desconocida: " + std::string(candidate_id) + ".");
}

// The result follows the order of candidate_ids. One listed candidate that is missing or
// unreadable fails the whole call, and each id costs its own search through the campaign folders.
std::vector<ojson> TavineLabRepository::candidates(std::string_view campaign_id) const {
    const ojson record = campaign(campaign_id);
    std::vector<ojson> out;
    auto ids = record.find("candidate_ids");
    if (ids == record.end() || !ids->is_array()) return out;
    for (const ojson& id : *ids) {
        if (!id.is_string()) throw TavineLabNotFoundError("Candidata Tavine Lab desconocida: " + id.dump() + ".");
        out.push_back(candidate(id.get<std::string>()));
    }
    return out;
}

std::vector<ojson> TavineLabRepository::list_campaigns() const {
    const fs::path campaigns = root_ / "campaigns";
    std::vector<ojson> out;
    std::error_code ec;
    for (fs::directory_iterator it(campaigns, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(CAMPAIGN_ID_PREFIX, 0) != 0) continue;
        // One damaged campaign is left out with a warning so that the others can still be listed,
        // whereas campaign() throws for the same file.
        try {
            ojson record = read_lab_object(it->path() / kCampaignFile);
            auto created = record.find("created_at_utc");
            // The sort below reads this member as a string without testing it, so a record that
            // lacks it must not reach the list.
            if (created == record.end() || !created->is_string())
                throw TavineLabFileError("'" + std::string(kCampaignFile) + "' no contiene un objeto JSON válido.");
            out.push_back(std::move(record));
        } catch (const TavineLabError& e) {
            lab_repository_log()->warn("campaña Tavine Lab omitida del listado ({}): {}", name, e.what());
        }
    }
    // Newest first. The times are compared as text, which matches time order as long as all stamps
    // share the fixed layout lab_now() writes. Equal stamps keep the order the folder gave.
    std::stable_sort(out.begin(), out.end(), [](const ojson& a, const ojson& b) {
        return a["created_at_utc"].get_ref<const std::string&>() > b["created_at_utc"].get_ref<const std::string&>();
    });
    return out;
}

std::vector<ojson> TavineLabRepository::events(std::string_view campaign_id) const {
    const fs::path file = campaign_dir(campaign_id) / kEventsFile;
    // A campaign without a log gives an empty history, and so does an unknown one with a
    // well-formed id; require_campaign tells them apart.
    if (!lab_file_exists(file)) return {};
    const std::string unreadable = "El historial de eventos de la campaña es ilegible.";
    std::string text;
    try {
        text = common::read_file(file);
    } catch (const common::IoError&) {
        throw TavineLabFileError(unreadable);
    }
    std::vector<ojson> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a line break is still parsed. For "a\nb" the second line runs from 2
        // to 3, start becomes 4 and the loop ends.
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        try {
            out.push_back(common::parse_ordered(line, kLabMaxJsonDepth, kLabMaxObjectKeys));
        } catch (const std::exception&) {
            // One bad line refuses the whole history, so callers never get a list with silent
            // gaps.
            throw TavineLabFileError(unreadable);
        }
    }
    return out;
}

std::vector<ojson> TavineLabRepository::holdout_ledger() const { return ledger_entries_of(ledger_file()); }

void TavineLabRepository::append_holdout_ledger(const ojson& entry) const {
    // The lock spans read, append and write. Otherwise two threads could both read 3 entries and
    // each write 4, and one new entry would be lost.
    std::lock_guard lock(ledger_mutex());
    std::vector<ojson> entries = ledger_entries_of(ledger_file());
    // The entry must be an object: ledger_entries_of refuses the whole ledger if one element is
    // anything else.
    entries.push_back(entry);
    ojson ledger = ojson::object();
    ledger["entries"] = ojson::array();
    for (ojson& e : entries) ledger["entries"].push_back(std::move(e));
    write_lab_file(ledger_file(), ledger);
}

}  // namespace corvane::ai::tavine
