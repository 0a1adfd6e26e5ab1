/*
 * Implements the four cached documents: how each is found, read, judged, kept in memory and
 * written back. Reads and changes alike take the store's mutex and call ensure_loaded, which fills
 * the cache through read_file and parse_document, and only then does the caller's function see the
 * document. A change that answers true is stamped and handed to write, which puts the whole
 * document on disk or logs why it could not. DocumentTraits supplies what is particular to a
 * document type, so the mechanics exist once as a template. The flag unread_ ties reading and
 * writing together: while it is set, write refuses to touch the file.
 */
#include "corvane_backtester/progression/document_store.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace corvane::progression {

namespace fs = std::filesystem;

// What differs between the four documents: names, log wording and the record functions.
template <>
struct DocumentTraits<ProgressionProfile> {
    static constexpr const char* file_name = kProgressionFileName;
    // First part of the names copy_aside builds, giving for example
    // progression.corrupted.<stamp>.json next to progression.json.
    static constexpr const char* stem = "progression";
    static constexpr const char* logger = "corvane_backtester.progression.progression_store";
    static constexpr const char* in_memory = "perfil en memoria";
    static constexpr const char* dash = "—";
    static constexpr const char* fresh_kind = "perfil nuevo";
    static ojson migrate(const ojson& data) { return migrate_profile(data); }
    static ProgressionProfile from_json(const ojson& data, const std::string& now) {
        return profile_from_json(data, now);
    }
    static ojson to_json(const ProgressionProfile& doc) { return profile_to_json(doc); }
    static ProgressionProfile fresh(const std::string& now) { return fresh_profile(now); }
};

// This and the next two specialisations share their log wording; only the profile says "perfil"
// and uses the long dash.
template <>
struct DocumentTraits<CampaignState> {
    static constexpr const char* file_name = kCampaignFileName;
    static constexpr const char* stem = "campaign_state";
    static constexpr const char* logger = "corvane_backtester.progression.campaign_store";
    static constexpr const char* in_memory = "estado en memoria";
    static constexpr const char* dash = "--";
    static constexpr const char* fresh_kind = "estado nuevo";
    static ojson migrate(const ojson& data) { return migrate_campaign(data); }
    static CampaignState from_json(const ojson& data, const std::string& now) { return campaign_from_json(data, now); }
    static ojson to_json(const CampaignState& doc) { return campaign_to_json(doc); }
    static CampaignState fresh(const std::string& now) { return fresh_campaign(now); }
};

template <>
struct DocumentTraits<RewardsState> {
    static constexpr const char* file_name = kRewardsFileName;
    static constexpr const char* stem = "rewards_state";
    static constexpr const char* logger = "corvane_backtester.progression.rewards_store";
    static constexpr const char* in_memory = "estado en memoria";
    static constexpr const char* dash = "--";
    static constexpr const char* fresh_kind = "estado nuevo";
    static ojson migrate(const ojson& data) { return migrate_rewards(data); }
    static RewardsState from_json(const ojson& data, const std::string& now) { return rewards_from_json(data, now); }
    static ojson to_json(const RewardsState& doc) { return rewards_to_json(doc); }
    static RewardsState fresh(const std::string& now) { return fresh_rewards(now); }
};

template <>
struct DocumentTraits<AscensionState> {
    static constexpr const char* file_name = kAscensionFileName;
    static constexpr const char* stem = "ascension_state";
    static constexpr const char* logger = "corvane_backtester.progression.ascension_store";
    static constexpr const char* in_memory = "estado en memoria";
    static constexpr const char* dash = "--";
    static constexpr const char* fresh_kind = "estado nuevo";
    static ojson migrate(const ojson& data) { return migrate_ascension(data); }
    static AscensionState from_json(const ojson& data, const std::string& now) {
        return ascension_from_json(data, now);
    }
    static ojson to_json(const AscensionState& doc) { return ascension_to_json(doc); }
    static AscensionState fresh(const std::string& now) { return fresh_ascension(now); }
};

namespace {

// Deeper than any document of ours; a file beyond it is taken as damaged.
constexpr std::size_t kDocumentMaxDepth = 512;
// Handed to the parser together with the depth limit; whatever the parser throws ends as
// invalid_json in parse_document.
constexpr std::size_t kDocumentMaxKeys = 1'000'000;

// The error number is passed in rather than read from errno here, so a caller can save it before a
// later call changes errno.
std::string errno_text(int err, const fs::path& file) {
    return std::system_category().message(err) + ": '" + file.string() + "'";
}

// The whole file; 0 or the errno of the failure.
int read_whole_file(const fs::path& file, std::string& bytes) {
    // A signal that interrupts open is not a failure of the file, so the call is repeated.
    // O_CLOEXEC keeps the descriptor out of programs started by this process.
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    bytes.clear();
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero from read means end of file, so an empty file returns 0 with empty bytes.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may set errno itself and hide the reason the read failed.
            const int err = errno;
            ::close(fd);
            return err;
        }
        // Appends by length, so zero bytes in a damaged file are kept and do not cut the text
        // short.
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

// The kind of fault picks the log line and the name of the preserved copy: invalid_json and
// damaged both become "corrupted", unknown_version becomes "unknown-version".
enum class FileFault { none, invalid_json, damaged, unknown_version };

// Why a file's text cannot be taken, and the document otherwise.
template <class Doc>
FileFault parse_document(const std::string& bytes, const std::string& now, Doc& out, std::string& why) {
    using Traits = DocumentTraits<Doc>;
    // The file is UTF-8 text without a byte-order mark: a marked file is not of our writing.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        why = "el texto empieza con una marca de orden de bytes";
        return FileFault::invalid_json;
    }
    // Checked ahead of the parser so that bad encoding is reported as such and not as a syntax
    // error.
    if (!common::is_valid_utf8(bytes)) {
        why = "el texto no es UTF-8 válido";
        return FileFault::invalid_json;
    }
    ojson data;
    try {
        data = common::parse_ordered(bytes, kDocumentMaxDepth, kDocumentMaxKeys);
    } catch (const std::exception& e) {
        why = e.what();
        return FileFault::invalid_json;
    }
    // Migration looks up schema_version and may add it, which needs an object. Well-formed JSON
    // such as [] or 3 therefore stops here, as damaged and not as invalid JSON.
    if (!data.is_object()) {
        why = "la raíz no es un objeto JSON";
        return FileFault::damaged;
    }
    try {
        // The assignment happens only after both migration and conversion succeed, so on a fault
        // out keeps the value the caller gave it.
        out = Traits::from_json(Traits::migrate(data), now);
    } catch (const UnknownSchemaVersionError& e) {
        why = e.what();
        return FileFault::unknown_version;
    } catch (const DocumentCorruptedError& e) {
        why = e.what();
        return FileFault::damaged;
    }
    return FileFault::none;
}

}  // namespace

fs::path resolve_progression_root(const OptionalFolder& folder) { return paths::resolve_progression_root(folder); }
fs::path resolve_campaign_root(const OptionalFolder& folder) { return paths::resolve_campaign_root(folder); }
fs::path resolve_rewards_root(const OptionalFolder& folder) { return paths::resolve_rewards_root(folder); }
fs::path resolve_ascension_root(const OptionalFolder& folder) { return paths::resolve_ascension_root(folder); }

template <class Doc>
DocumentStore<Doc>::DocumentStore(fs::path root, Clock clock) : root_(std::move(root)), clock_(std::move(clock)) {
    // Calling an empty std::function throws, so an empty clock is replaced once here and the later
    // calls need no check.
    if (!clock_) clock_ = system_clock();
}

template <class Doc>
fs::path DocumentStore<Doc>::file_path() const {
    return root_ / DocumentTraits<Doc>::file_name;
}

template <class Doc>
std::string DocumentStore<Doc>::now_text() const {
    return common::iso_utc(clock_());
}

// The lambda returns by value, so the copy is made while the lock is held and the caller's
// document is independent of the cache.
template <class Doc>
Doc DocumentStore<Doc>::load() {
    return with_document([](const Doc& doc) { return doc; });
}

// Reads and judges the file once without touching the cache; ensure_loaded decides what to do with
// the outcome. The returned document holds file content only when the status is read, and is a
// fresh one in the other cases.
template <class Doc>
typename DocumentStore<Doc>::ReadOutcome DocumentStore<Doc>::read_file(bool first_attempt) {
    using Traits = DocumentTraits<Doc>;
    auto log = logging::get_logger(Traits::logger);
    const fs::path file = file_path();
    const std::string now = now_text();
    // Starting from absent with a fresh document lets the early returns below hand back something
    // usable.
    ReadOutcome outcome{ReadStatus::absent, Traits::fresh(now)};

    std::string bytes;
    const int err = read_whole_file(file, bytes);
    // ENOENT means the file is missing and ENOTDIR that part of its path is not a folder. Either
    // way there is no file to protect, so this ordinary first run is not logged.
    if (err == ENOENT || err == ENOTDIR) return outcome;
    if (err != 0) {
        // The first failure is worth a warning; the retries that follow it are not.
        const std::string line =
            std::string(Traits::file_name) + " no se pudo leer (" + errno_text(err, file) + ") -- " + Traits::in_memory;
        log->log(first_attempt ? spdlog::level::warn : spdlog::level::debug, line);
        outcome.status = ReadStatus::unreadable;
        return outcome;
    }

    std::string why;
    Doc parsed = Traits::fresh(now);
    switch (parse_document(bytes, now, parsed, why)) {
        case FileFault::none:
            outcome.status = ReadStatus::read;
            outcome.document = std::move(parsed);
            return outcome;
        case FileFault::invalid_json:
            log->warn("{} corrupto (JSON inválido: {}) {} se preserva", Traits::file_name, why, Traits::dash);
            copy_aside(file, "corrupted");
            break;
        case FileFault::damaged:
            log->warn("{} corrupto ({}) {} se preserva", Traits::file_name, why, Traits::dash);
            copy_aside(file, "corrupted");
            break;
        case FileFault::unknown_version:
            log->warn("{} con versión futura desconocida ({})", Traits::file_name, why);
            copy_aside(file, "unknown-version");
            break;
    }
    // A fresh document stands in; the file stays in place until the next write replaces it.
    outcome.status = ReadStatus::absent;
    return outcome;
}

// Preserves the file under root_ as stem, kind and time stamp, leaving the original where it is.
template <class Doc>
void DocumentStore<Doc>::copy_aside(const fs::path& file, std::string_view kind) {
    using Traits = DocumentTraits<Doc>;
    auto log = logging::get_logger(Traits::logger);
    const fs::path copy = root_ / (std::string(Traits::stem) + "." + std::string(kind) + "." +
                                   common::utc_stamp_compact(clock_()) + ".json");
    try {
        // The times are taken before the copy, since reading the file can move its access time.
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            if (errno == ENOENT) return;  // vanished meanwhile: nothing to keep
            throw common::IoError(errno_text(errno, file));
        }
        std::error_code ec;
        // With overwrite_existing, a second copy of the same kind and stamp replaces the first
        // instead of failing.
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            // The copy can fail because the file disappeared after stat; then there is nothing
            // left to preserve and no error to log.
            if (!fs::exists(file)) return;
            throw common::IoError(ec.message() + ": '" + copy.string() + "'");
        }
        // The copy keeps the times of the file it preserves.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, copy.c_str(), times, 0);
        log->warn("{} preservado como {} antes de un {}", Traits::file_name, copy.string(), Traits::fresh_kind);
    } catch (...) {
        // Losing the copy is preferred to blocking the replay: the fresh document is used anyway.
        logging::log_exception(
            *log, spdlog::level::err,
            "no se pudo preservar " + std::string(Traits::file_name) + " (" + std::string(kind) + ") -- se continúa",
            std::current_exception());
    }
}

// Must run with mutex_ held, and leaves cache_ filled, which is why the callers dereference it
// unchecked. If a file that was unreadable turns out to be gone or copied aside, the cached
// document stays, and changes made in memory reach the disk with the next reported change.
template <class Doc>
void DocumentStore<Doc>::ensure_loaded() {
    if (!cache_) {
        ReadOutcome outcome = read_file(true);
        cache_ = std::move(outcome.document);
        unread_ = outcome.status == ReadStatus::unreadable;
        changed_while_unread_ = false;
        return;
    }
    // Once the file has been read or found absent, the cache is the authority: later edits to the
    // file from outside are not seen.
    if (!unread_) return;
    ReadOutcome outcome = read_file(false);
    if (outcome.status == ReadStatus::unreadable) return;
    if (outcome.status == ReadStatus::read) {
        // The file is the trader's real state; changes made meanwhile were made on the stand-in.
        if (changed_while_unread_)
            logging::get_logger(DocumentTraits<Doc>::logger)
                ->warn("{} se pudo leer de nuevo -- se descartan los cambios hechos solo en memoria",
                       DocumentTraits<Doc>::file_name);
        cache_ = std::move(outcome.document);
    }
    // Gone or copied aside: nothing of it is left to protect, so the cached document may be written.
    unread_ = false;
    changed_while_unread_ = false;
}

// Expects a filled cache_ and the lock held. No exception from storing leaves it; the log is the
// only sign that the change did not reach the disk.
template <class Doc>
void DocumentStore<Doc>::write(const std::string& what) {
    using Traits = DocumentTraits<Doc>;
    const std::string line =
        what.empty()
            ? "no se pudo persistir " + std::string(Traits::file_name) + " -- cambio solo en memoria"
            : "no se pudo persistir " + std::string(Traits::file_name) + " -- award '" + what + "' solo en memoria";
    try {
        if (unread_) {
            changed_while_unread_ = true;
            throw common::IoError("el archivo existe pero no se pudo leer en esta ejecución; no se sobrescribe");
        }
        // The whole document is serialised at each write, so the file's earlier content plays no
        // part in the result.
        common::write_file_atomic(file_path(), common::dump_pretty(Traits::to_json(*cache_)));
    } catch (...) {
        logging::log_exception(*logging::get_logger(Traits::logger), spdlog::level::err, line,
                               std::current_exception());
    }
}

template <class Doc>
typename DocumentStore<Doc>::Mutation DocumentStore<Doc>::change_document(const Change& change,
                                                                          const std::string& what) {
    // The mutex is recursive, so a change function may call load or has_award on the same store
    // without blocking itself.
    std::lock_guard lock(mutex_);
    ensure_loaded();
    // Changes made in place stay in the cache even when the function answers false or throws.
    if (!change(*cache_)) return {*cache_, false};
    // Stamped after the change function, so the store's time replaces any value the function put
    // there.
    cache_->updated_at_utc = now_text();
    write(what);
    // True means the document changed in memory, even if write only logged a failure. The copy is
    // made before the lock is released, so it shows the state right after this change.
    return {*cache_, true};
}

// The member definitions live in this source, and the header declares these instantiations extern.
// A further document type needs its traits, the extern line and an instantiation here.
template class DocumentStore<ProgressionProfile>;
template class DocumentStore<CampaignState>;
template class DocumentStore<RewardsState>;
template class DocumentStore<AscensionState>;

// ---- The four stores -------------------------------------------------------------------------

ProgressionStore::ProgressionStore(const OptionalFolder& folder, Clock clock)
    : DocumentStore(resolve_progression_root(folder), std::move(clock)) {}

// Looks through the awards under the lock. A stored key that is not text never matches, and the
// type test must come first because get_ref throws on another type.
bool ProgressionStore::has_award(std::string_view award_key) {
    return with_document([&](const ProgressionProfile& profile) {
        return std::any_of(profile.awards.begin(), profile.awards.end(), [&](const AwardRecord& a) {
            return a.award_key.is_string() && a.award_key.get_ref<const std::string&>() == award_key;
        });
    });
}

ProgressionStore::Mutation ProgressionStore::add_award(const AwardRecord& award) {
    // This text only names the award in the log line of a failed write: a text key is used as it
    // is, while the number 7 would appear as 7 and null as null.
    const std::string key = award.award_key.is_string() ? award.award_key.get<std::string>() : award.award_key.dump();
    return change_document(
        [&](ProgressionProfile& profile) {
            // Compares the JSON values themselves, so keys that are not text are also recognised
            // as repeats, unlike in has_award.
            const bool held = std::any_of(profile.awards.begin(), profile.awards.end(),
                                          [&](const AwardRecord& a) { return a.award_key == award.award_key; });
            // Answering false makes change_document skip both the stamp and the write.
            if (held) return false;
            profile.awards.push_back(award);
            return true;
        },
        key);
}

// As in the other stores, the folder is resolved once, at construction; changing the environment
// variable later does not move an existing store.
CampaignStore::CampaignStore(const OptionalFolder& folder, Clock clock)
    : DocumentStore(resolve_campaign_root(folder), std::move(clock)) {}

RewardsStore::RewardsStore(const OptionalFolder& folder, Clock clock)
    : DocumentStore(resolve_rewards_root(folder), std::move(clock)) {}

AscensionStore::AscensionStore(const OptionalFolder& folder, Clock clock)
    : DocumentStore(resolve_ascension_root(folder), std::move(clock)) {}

}  // namespace corvane::progression
