#pragma once

// The stores of the four progression documents, one object per document for the whole run. A
// store owns its file: it reads it once and keeps the document cached, serialises every
// read-change-write under one re-entrant lock, writes only when a change is reported, atomically,
// and never lets a storage fault reach its caller (a failed write is logged and the change lives
// on in memory).
//
// A damaged file or one of another schema version is copied aside
// (`S.corrupted.<stamp>.json`, `S.unknown-version.<stamp>.json`) and a fresh document takes its
// place. A file that exists but cannot be read (a passing lock, an I/O error) is never written
// over: the store serves a fresh document from memory, tries the read again at every later call
// and, once the file reads, takes its content; what was changed meanwhile was built on the
// stand-in and is dropped.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/progression/clock.hpp"
#include "corvane_backtester/progression/documents.hpp"

namespace corvane::progression {

inline constexpr const char* kProgressionFileName = "progression.json";
inline constexpr const char* kCampaignFileName = "campaign_state.json";
inline constexpr const char* kRewardsFileName = "rewards_state.json";
inline constexpr const char* kAscensionFileName = "ascension_state.json";

using OptionalFolder = std::optional<std::filesystem::path>;

// The folder given, else the document's environment variable (CORVANE_PROGRESSION_ROOT, ...)
// when set and not empty, else `progression` under the user data root (installed), else
// `progression_data` of the checkout. Creates nothing.
std::filesystem::path resolve_progression_root(const OptionalFolder& folder = std::nullopt);
std::filesystem::path resolve_campaign_root(const OptionalFolder& folder = std::nullopt);
std::filesystem::path resolve_rewards_root(const OptionalFolder& folder = std::nullopt);
std::filesystem::path resolve_ascension_root(const OptionalFolder& folder = std::nullopt);

template <class Doc>
struct DocumentTraits;

// The shared mechanics; one instantiation per document type (document_store.cpp).
template <class Doc>
class DocumentStore {
public:
    struct Mutation {
        Doc document;  // as it stands after the call
        bool changed = false;
    };
    // Changes the document in place and answers whether it changed anything.
    using Change = std::function<bool(Doc&)>;

    DocumentStore(const DocumentStore&) = delete;
    DocumentStore& operator=(const DocumentStore&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path file_path() const;
    const Clock& clock() const { return clock_; }

    // The current document (a copy); reads the file on the first call only.
    Doc load();

protected:
    DocumentStore(std::filesystem::path root, Clock clock);
    ~DocumentStore() = default;

    // Runs change on the cached document under the lock; on true stamps `updated_at_utc` and
    // writes. What change throws reaches the caller and nothing is written. `what` names the
    // change in the log line of a failed write (the award key), empty for the generic line.
    Mutation change_document(const Change& change, const std::string& what = {});

    // Runs f on the cached document under the lock, reading it first when needed.
    template <class F>
    auto with_document(F&& f) {
        std::lock_guard lock(mutex_);
        ensure_loaded();
        return f(static_cast<const Doc&>(*cache_));
    }

private:
    enum class ReadStatus { absent, unreadable, read };
    struct ReadOutcome {
        ReadStatus status = ReadStatus::absent;
        Doc document;
    };

    void ensure_loaded();
    ReadOutcome read_file(bool first_attempt);
    void copy_aside(const std::filesystem::path& file, std::string_view kind);
    void write(const std::string& what);
    std::string now_text() const;

    std::filesystem::path root_;
    Clock clock_;
    std::recursive_mutex mutex_;
    std::optional<Doc> cache_;
    // The file exists but could not be read in this run: it is never written over.
    bool unread_ = false;
    bool changed_while_unread_ = false;
};

extern template class DocumentStore<ProgressionProfile>;
extern template class DocumentStore<CampaignState>;
extern template class DocumentStore<RewardsState>;
extern template class DocumentStore<AscensionState>;

// Errors raised by a change function pass through; nothing of the file does.
class ProgressionStore : public DocumentStore<ProgressionProfile> {
public:
    explicit ProgressionStore(const OptionalFolder& folder = std::nullopt, Clock clock = system_clock());

    const std::filesystem::path& progression_root() const { return root(); }
    bool has_award(std::string_view award_key);
    // Adds the award unless one with its `award_key` is stored; the key test and the append
    // happen under the lock of the write. A repeat changes nothing and writes nothing.
    Mutation add_award(const AwardRecord& award);
};

class CampaignStore : public DocumentStore<CampaignState> {
public:
    explicit CampaignStore(const OptionalFolder& folder = std::nullopt, Clock clock = system_clock());
    const std::filesystem::path& campaign_root() const { return root(); }
    Mutation mutate(const Change& change) { return change_document(change); }
};

class RewardsStore : public DocumentStore<RewardsState> {
public:
    explicit RewardsStore(const OptionalFolder& folder = std::nullopt, Clock clock = system_clock());
    const std::filesystem::path& rewards_root() const { return root(); }
    Mutation mutate(const Change& change) { return change_document(change); }
};

class AscensionStore : public DocumentStore<AscensionState> {
public:
    explicit AscensionStore(const OptionalFolder& folder = std::nullopt, Clock clock = system_clock());
    const std::filesystem::path& ascension_root() const { return root(); }
    Mutation mutate(const Change& change) { return change_document(change); }
};

}  // namespace corvane::progression
