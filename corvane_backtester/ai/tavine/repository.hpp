#pragma once

// The Tavine Lab's files under the AI data root and the small store that reads and writes them.
// Nothing is kept in memory: every call reads from or writes to disk. JSON files are replaced
// whole in one rename; the event log is appended one line per write. Every id is checked
// against its form before it becomes part of a path.
//
//   tavine_lab/holdout_ledger.json
//   tavine_lab/campaigns/{campaign_id}/campaign.json
//   tavine_lab/campaigns/{campaign_id}/events.jsonl
//   tavine_lab/campaigns/{campaign_id}/candidates/{candidate_id}/candidate.json
//                                                               /strategy_spec.json
//                                                               /proposal.json

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"

namespace corvane::ai::tavine {

inline constexpr int TAVINE_LAB_FORMAT_VERSION = 1;

inline constexpr std::string_view CAMPAIGN_ID_PREFIX = "camp_";
inline constexpr std::string_view CANDIDATE_ID_PREFIX = "cand_";
inline constexpr std::string_view EVALUATION_ID_PREFIX = "eval_";
inline constexpr std::string_view PROPOSAL_ID_PREFIX = "prop_";
inline constexpr std::size_t LAB_ID_HEX_DIGITS = 16;

// The prefix followed by the first 16 hex digits of a random UUID.
std::string new_lab_id(std::string_view prefix);

// "sha256:" and the SHA-256 of the value written with sorted keys, no blanks, non-ASCII kept.
std::string json_hash(const common::ojson& value);

// A lab JSON file's text: keys sorted at every level, indent 2, non-ASCII kept, one final LF.
std::string lab_file_text(const common::ojson& value);

// One event line: keys sorted at every level, ", " and ": ", non-ASCII kept, one final LF.
std::string event_line(std::string_view at_utc, std::string_view type, const common::ojson& payload);

// The current UTC time as the lab writes instants (microseconds unless zero, +00:00).
std::string lab_now();

class TavineLabRepository {
public:
    explicit TavineLabRepository(const std::filesystem::path& ai_data_root);

    // The tavine_lab folder.
    const std::filesystem::path& root() const { return root_; }

    // payload: mission, base_strategy_spec, protocol, catalog_fingerprint. Writes campaign.json,
    // then the "campaign_created" event; answers the new record.
    common::ojson create_campaign(const common::ojson& payload) const;
    common::ojson campaign(std::string_view campaign_id) const;
    // TavineLabNotFoundError unless the campaign exists; reads nothing of it.
    void require_campaign(std::string_view campaign_id) const;
    // Stamps updated_at_utc on the record passed in, then rewrites campaign.json.
    void save_campaign(common::ojson& campaign) const;
    // Creates the campaign folder when needed.
    void append_event(std::string_view campaign_id, std::string_view type, const common::ojson& payload) const;
    // candidate.json, then the copies strategy_spec.json and proposal.json.
    void save_candidate(const common::ojson& candidate) const;
    // Found by its id alone, in whichever campaign holds it.
    common::ojson candidate(std::string_view candidate_id) const;
    // In the order of the campaign's candidate_ids.
    std::vector<common::ojson> candidates(std::string_view campaign_id) const;
    // Newest created_at_utc first. A campaign whose campaign.json cannot be read is left out and
    // logged, so one damaged folder never hides the others.
    std::vector<common::ojson> list_campaigns() const;
    // Empty when there is no log, also for a well-formed id of a campaign that does not exist
    // (the route asks require_campaign first).
    std::vector<common::ojson> events(std::string_view campaign_id) const;
    // Read and validated: empty when the file does not exist; a damaged ledger (not JSON, not an
    // object, entries not a list of objects) raises, so a caller that reads it before reserving
    // a holdout refuses before anything is consumed.
    std::vector<common::ojson> holdout_ledger() const;
    // Under ledger_mutex(): reads and validates the entries, adds one, rewrites the whole file.
    // A damaged ledger raises and stays as it is.
    void append_holdout_ledger(const common::ojson& entry) const;

    // The one lock of the process over the ledger, which every campaign shares. Recursive, so a
    // caller may hold it from its first read of the ledger to its append.
    static std::recursive_mutex& ledger_mutex();

    std::filesystem::path campaign_dir(std::string_view campaign_id) const;

private:
    std::filesystem::path candidate_dir(std::string_view campaign_id, std::string_view candidate_id) const;
    std::filesystem::path ledger_file() const;

    std::filesystem::path root_;
};

}  // namespace corvane::ai::tavine
