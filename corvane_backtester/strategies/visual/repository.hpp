#pragma once

// The trader's visual strategies as files under one root: the current document of each strategy,
// a byte-for-byte history copy of the previous document at every update, and at most one
// recovery draft per strategy. Everything stored and read is validated; every write is atomic.
// Writes of one strategy id are serialised, so a stale expected revision is always refused and a
// create never replaces a strategy that appeared meanwhile.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"

namespace corvane::visual {

inline constexpr const char* HISTORY_DIRNAME = ".history";
inline constexpr const char* RECOVERY_DIRNAME = ".recovery";
inline constexpr const char* RECOVERY_FORMAT = "corvane.visual-recovery";
inline constexpr int RECOVERY_FORMAT_VERSION = 1;

// A failure of the repository itself (the history copy could not be made); answered 500.
class VisualStrategyRepositoryError : public common::IoError {
public:
    explicit VisualStrategyRepositoryError(const std::string& message) : common::IoError(message) {}
};

class VisualStrategyNotFoundError : public common::NotFoundError {
public:
    explicit VisualStrategyNotFoundError(const std::string& message) : common::NotFoundError(message) {}
};

class VisualStrategyAlreadyExistsError : public common::ConflictError {
public:
    explicit VisualStrategyAlreadyExistsError(const std::string& message) : common::ConflictError(message) {}
};

class VisualStrategyConflictError : public common::ConflictError {
public:
    explicit VisualStrategyConflictError(const std::string& message) : common::ConflictError(message) {}
};

// A stored file that cannot be read or breaks the current contract; it is left as it is.
class VisualStrategyCorruptedError : public common::UnprocessableError {
public:
    explicit VisualStrategyCorruptedError(const std::string& message) : common::UnprocessableError(message) {}
};

struct VisualStrategySummary {
    std::string id;
    std::string name;
    std::string symbol;
    std::string timeframe;  // "H1"
};

struct VisualStrategyVersion {
    std::string id;          // "20240305T101530123456Z-1a2b3c4d"
    std::string created_at;  // the id up to its hyphen
    std::string name;
    std::string change_summary;
    long long rule_count = 0;
};

// The id as it names files: any UUID spelling in lower-case hyphenated form, else 1 to 128 of
// A-Z a-z 0-9 _ -; nullopt for anything else.
std::optional<std::string> normalise_strategy_id(std::string_view id);
bool is_version_id(std::string_view version_id);

class VisualStrategyRepository {
public:
    explicit VisualStrategyRepository(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    VisualStrategyDocument create(const StrategySpec& spec, std::optional<common::ojson> workspace,
                                  std::optional<common::ojson> authoring_metadata);
    VisualStrategyDocument get(std::string_view id) const;
    // Damaged files are left out (and logged).
    std::vector<VisualStrategySummary> list() const;
    // The incoming revision and save time are replaced by the next revision and now.
    VisualStrategyDocument update(const VisualStrategyDocument& document,
                                  std::optional<long long> expected_revision = std::nullopt);

    common::ojson save_recovery(std::string_view id, long long base_revision, const common::ojson& strategy_spec_json,
                                const common::ojson& workspace_json, const common::ojson& authoring_metadata);
    std::optional<common::ojson> get_recovery(std::string_view id) const;
    void clear_recovery(std::string_view id);

    // Newest first.
    std::vector<VisualStrategyVersion> list_versions(std::string_view id) const;
    VisualStrategyDocument get_version(std::string_view id, std::string_view version_id) const;
    VisualStrategyDocument restore_version(std::string_view id, std::string_view version_id);

    VisualStrategyDocument duplicate(std::string_view id, std::optional<std::string> name = std::nullopt);
    // Removes the current file and the draft; the history stays.
    void remove(std::string_view id);

private:
    std::filesystem::path current_file(const std::string& id) const;
    std::filesystem::path recovery_file(const std::string& id) const;
    std::filesystem::path history_dir(const std::string& id) const;
    VisualStrategyDocument read_document(const std::filesystem::path& file, const std::string& missing_message) const;
    VisualStrategyDocument update_locked(const VisualStrategyDocument& document, const std::string& id,
                                         std::optional<long long> expected_revision);

    std::filesystem::path root_;
};

}  // namespace corvane::visual
