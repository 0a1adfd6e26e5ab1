/*
 * Turns stored awards into experience totals, levels, ranks and per-branch progress, and grants
 * milestones when a session offers evidence for them. The calculations are free functions over the
 * award list, and build_profile_payload joins them into one JSON object. The service's award
 * methods each check their evidence and then go through attempt_award, which fills a record from
 * the milestone catalog and lets the store decide whether it is new. Saved sessions take the same
 * path in bulk: saved_session_evidence reduces loose JSON to typed evidence, and the sync method
 * replays it through those checks. No totals are kept in the service; every payload is derived
 * again from a profile document supplied by the store.
 */
#include "corvane_backtester/progression/progression.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"

namespace corvane::progression {

namespace {

// Where a total falls in a threshold table. The defaults describe the last row: no next step and
// progress already at 100.
struct ThresholdStep {
    std::size_t current = 0;
    bool has_next = false;
    double progress_pct = 100.0;
};

// Finds the last row whose min_xp the total has reached, so rows must ascend by min_xp. For rows
// at 0, 100 and 250 and a total of 130, the loop stops at 250 with current = 1, and progress is
// (130 - 100) / (250 - 100) = 20.0.
template <class Table>
ThresholdStep threshold_step(long long total, const Table& table) {
    // A negative sum of awards is treated as zero.
    const long long v = std::max(0LL, total);
    ThresholdStep step;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].min_xp > v) break;
        step.current = i;
    }
    if (step.current + 1 < table.size()) {
        step.has_next = true;
        const long long low = table[step.current].min_xp;
        const long long span = table[step.current + 1].min_xp - low;
        // The span test prevents a division by zero, and the clamp covers a total below the first
        // row's min_xp, where v - low is negative.
        double pct = span <= 0 ? 0.0 : static_cast<double>(v - low) / static_cast<double>(span) * 100.0;
        pct = std::clamp(pct, 0.0, 100.0);
        // Rounding can show 100.0 just before the step is reached: 99.99 becomes 100.0 while
        // has_next stays true. Use has_next, not the percentage, to detect the last row.
        step.progress_pct = common::py_round(pct, 1);
    }
    return step;
}

// Stored award keys may be any JSON value, so the type is tested before get_ref, which throws on a
// non-string. Such a key matches no milestone.
bool held_award(const ProgressionProfile& profile, std::string_view key) {
    return std::any_of(profile.awards.begin(), profile.awards.end(), [&](const AwardRecord& a) {
        return a.award_key.is_string() && a.award_key.get_ref<const std::string&>() == key;
    });
}

// Only absent and empty values fail; text made of spaces passes.
bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// The loop binds by reference because the result points into the MILESTONES table itself. An
// unknown id gives nullptr.
const MilestoneSpec* find_milestone(std::string_view milestone_id) {
    for (const auto& spec : MILESTONES)
        if (spec.milestone_id == milestone_id) return &spec;
    return nullptr;
}

bool is_frontend_reportable(std::string_view milestone_id) {
    return std::find(FRONTEND_REPORTABLE_MILESTONES.begin(), FRONTEND_REPORTABLE_MILESTONES.end(), milestone_id) !=
           FRONTEND_REPORTABLE_MILESTONES.end();
}

// The first rank has index 0, so callers must test whether a value is present, not whether it is
// nonzero.
std::optional<std::size_t> rank_index(std::string_view rank_key) {
    for (std::size_t i = 0; i < RANK_THRESHOLDS.size(); ++i)
        if (RANK_THRESHOLDS[i].key == rank_key) return i;
    return std::nullopt;
}

// On the last level next and next_min_xp are left unset, which level_json writes as null.
LevelProgress compute_level(long long total) {
    const ThresholdStep step = threshold_step(total, LEVEL_THRESHOLDS);
    LevelProgress level;
    level.current = LEVEL_THRESHOLDS[step.current].level;
    level.current_min_xp = LEVEL_THRESHOLDS[step.current].min_xp;
    if (step.has_next) {
        level.next = LEVEL_THRESHOLDS[step.current + 1].level;
        level.next_min_xp = LEVEL_THRESHOLDS[step.current + 1].min_xp;
    }
    level.progress_pct = step.progress_pct;
    return level;
}

// The rank follows from experience alone; the confirmed rank in the ascension document is not
// consulted.
RankProgress compute_rank(long long total) {
    const ThresholdStep step = threshold_step(total, RANK_THRESHOLDS);
    RankProgress rank;
    rank.key = std::string(RANK_THRESHOLDS[step.current].key);
    rank.min_xp = RANK_THRESHOLDS[step.current].min_xp;
    if (step.has_next) {
        rank.next_key = std::string(RANK_THRESHOLDS[step.current + 1].key);
        rank.next_min_xp = RANK_THRESHOLDS[step.current + 1].min_xp;
    }
    rank.progress_pct = step.progress_pct;
    return rank;
}

ojson level_json(const LevelProgress& level) {
    ojson out = ojson::object();
    out["current"] = level.current;
    out["current_min_xp"] = level.current_min_xp;
    out["next"] = common::value_or_null(level.next);
    out["next_min_xp"] = common::value_or_null(level.next_min_xp);
    out["progress_pct"] = level.progress_pct;
    return out;
}

ojson rank_json(const RankProgress& rank) {
    ojson out = ojson::object();
    out["key"] = rank.key;
    out["min_xp"] = rank.min_xp;
    out["next_key"] = common::value_or_null(rank.next_key);
    out["next_min_xp"] = common::value_or_null(rank.next_min_xp);
    out["progress_pct"] = rank.progress_pct;
    return out;
}

// Saturates at the limits of long long instead of wrapping. A sum can only overflow in the
// direction of the added value, so its sign picks the limit: LLONG_MAX - 5 plus 10 becomes
// LLONG_MAX. A later negative award still lowers the sum from there.
long long total_xp(const std::vector<AwardRecord>& awards) {
    long long sum = 0;
    for (const auto& award : awards)
        if (__builtin_add_overflow(sum, award.xp, &sum)) sum = award.xp > 0 ? LLONG_MAX : LLONG_MIN;
    return sum;
}

// Experience comes from the stored records by their branch field, while completion comes from
// catalog milestones whose id appears as an award key. An award with an unknown branch therefore
// counts in total_xp but in no branch here.
ojson compute_branches(const std::vector<AwardRecord>& awards) {
    ojson out = ojson::object();
    for (const std::string_view branch : BRANCHES) {
        long long xp = 0;
        // The addition happens inside the condition, after the branch has matched. The body runs
        // only on overflow and replaces the wrapped sum with the limit.
        for (const auto& award : awards)
            if (award.branch.is_string() && award.branch.get_ref<const std::string&>() == branch &&
                __builtin_add_overflow(xp, award.xp, &xp))
                xp = award.xp > 0 ? LLONG_MAX : LLONG_MIN;
        std::vector<std::string> unlocked;
        std::vector<std::string> available;
        for (const auto& spec : MILESTONES) {
            if (spec.branch != branch) continue;
            const bool held = std::any_of(awards.begin(), awards.end(), [&](const AwardRecord& a) {
                return a.award_key.is_string() && a.award_key.get_ref<const std::string&>() == spec.milestone_id;
            });
            (held ? unlocked : available).emplace_back(spec.milestone_id);
        }
        // Both lists are given in alphabetical order, not catalog order.
        std::sort(unlocked.begin(), unlocked.end());
        std::sort(available.begin(), available.end());
        ojson entry = ojson::object();
        entry["xp"] = xp;
        entry["completed"] = unlocked.size();
        entry["total"] = unlocked.size() + available.size();
        entry["unlocked_milestones"] = unlocked;
        entry["available_milestones"] = available;
        out[std::string(branch)] = std::move(entry);
    }
    return out;
}

ojson build_profile_payload(const ProgressionProfile& profile) {
    const long long total = total_xp(profile.awards);
    ojson out = ojson::object();
    out["schema_version"] = profile.schema_version;
    out["profile_id"] = profile.profile_id;
    out["updated_at_utc"] = profile.updated_at_utc;
    out["total_xp"] = total;
    out["level"] = level_json(compute_level(total));
    out["rank"] = rank_json(compute_rank(total));
    out["branches"] = compute_branches(profile.awards);

    std::vector<ojson> keys;
    keys.reserve(profile.awards.size());
    for (const auto& award : profile.awards) keys.push_back(award.award_key);
    // unique drops only neighbouring duplicates, so the keys must be sorted first. Sorting whole
    // JSON values also copes with keys that are not strings.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    out["milestones"] = keys;

    ojson catalog = ojson::array();
    for (const auto& spec : MILESTONES) {
        ojson entry = ojson::object();
        entry["milestone_id"] = spec.milestone_id;
        entry["branch"] = spec.branch;
        entry["xp"] = spec.xp;
        entry["unlocked"] = held_award(profile, spec.milestone_id);
        catalog.push_back(std::move(entry));
    }
    out["catalog"] = std::move(catalog);

    // Pointers avoid copying the records for the sort; they stay valid because profile is not
    // changed here.
    std::vector<const AwardRecord*> recent;
    recent.reserve(profile.awards.size());
    for (const auto& award : profile.awards) recent.push_back(&award);
    // The swapped operands put the newest first. Times are compared as stored JSON values, so text
    // sorts as text, and equal times keep the order in which they were awarded.
    std::stable_sort(recent.begin(), recent.end(), [](const AwardRecord* a, const AwardRecord* b) {
        return b->occurred_at_utc < a->occurred_at_utc;
    });
    ojson recent_json = ojson::array();
    for (std::size_t i = 0; i < recent.size() && i < 10; ++i) recent_json.push_back(award_to_json(*recent[i]));
    out["recent_awards"] = std::move(recent_json);
    return out;
}

ojson award_announcement(const AwardOutcome& outcome) {
    ojson out = ojson::object();
    out["milestone_id"] = outcome.milestone.milestone_id;
    out["branch"] = outcome.milestone.branch;
    out["xp"] = outcome.milestone.xp;
    return out;
}

// Values of the wrong type are dropped instead of raising an error: a list that is not an array
// gives no positions, and notes that are not an object give no notes.
SavedSessionEvidence saved_session_evidence(std::string session_id, bool has_last_processed_time,
                                            const ojson& positions, const ojson& closed_trades,
                                            std::vector<std::string> indicator_instance_ids, std::size_t drawing_count,
                                            const ojson& trade_notes) {
    // Each array item yields one SavedPosition, even when it is unreadable, so places are kept. An
    // array of 5 and an object with an id gives two entries, the first without id or stop.
    const auto stored_positions = [](const ojson& list) {
        std::vector<SavedPosition> out;
        if (!list.is_array()) return out;
        for (const auto& item : list) {
            SavedPosition p;
            if (item.is_object()) {
                const auto id = item.find("position_id");
                if (id != item.end() && id->is_string()) p.position_id = id->get<std::string>();
                const auto stop = item.find("stop_loss_at_open");
                if (stop != item.end() && stop->is_number()) p.stop_loss_at_open = stop->get<double>();
            }
            out.push_back(std::move(p));
        }
        return out;
    };
    SavedSessionEvidence evidence;
    evidence.session_id = std::move(session_id);
    evidence.has_last_processed_time = has_last_processed_time;
    evidence.open_positions = stored_positions(positions);
    evidence.closed_trades = stored_positions(closed_trades);
    evidence.indicator_instance_ids = std::move(indicator_instance_ids);
    evidence.drawing_count = drawing_count;
    if (trade_notes.is_object()) {
        for (const auto& [position_id, entry] : trade_notes.items()) {
            // A note whose text is missing or not a string is still listed, with no text; the sync
            // skips it later.
            SavedTradeNote note{position_id, std::nullopt};
            if (entry.is_object()) {
                const auto text = entry.find("note");
                if (text != entry.end() && text->is_string()) note.note = text->get<std::string>();
            }
            evidence.trade_notes.push_back(std::move(note));
        }
    }
    return evidence;
}

// ---- ProgressionService ------------------------------------------------------------------------

ProgressionService::ProgressionService(std::shared_ptr<ProgressionStore> store) : store_(std::move(store)) {}

ojson ProgressionService::profile_payload() const { return build_profile_payload(store_->load()); }

// An unknown id throws invalid_argument before the store is touched. A repeated award is not an
// error: the outcome then has awarded false, and it still carries a full payload built from the
// document the store returned, without another load.
AwardOutcome ProgressionService::attempt_award(std::string_view milestone_id, std::string_view session_id,
                                               const std::optional<std::string>& trade_id) {
    const MilestoneSpec* spec = find_milestone(milestone_id);
    if (!spec) throw std::invalid_argument("hito de progresión desconocido: " + std::string(milestone_id));
    AwardRecord record;
    record.award_key = spec->milestone_id;
    record.milestone_id = spec->milestone_id;
    record.branch = spec->branch;
    record.xp = spec->xp;
    record.session_id = session_id;
    record.trade_id = common::value_or_null(trade_id);
    // This is the time of the attempt. An award granted from a saved session gets the time of the
    // sync, not of the trade.
    record.occurred_at_utc = common::iso_utc(store_->clock()());
    record.evidence_type = spec->evidence_type;
    auto result = store_->add_award(record);
    return AwardOutcome{result.changed, *spec, build_profile_payload(result.document)};
}

// As in the other award methods, nullopt means the evidence was insufficient and the store was not
// asked. Only the presence of the time matters; its value is not recorded.
std::optional<AwardOutcome> ProgressionService::award_replay_ready(
    std::string_view session_id, std::optional<common::UtcMicros> last_processed_time) {
    if (!last_processed_time) return std::nullopt;
    return attempt_award("execution.replay_ready", session_id, std::nullopt);
}

std::optional<AwardOutcome> ProgressionService::award_first_trade_opened(
    std::string_view session_id, const std::optional<std::string>& position_id) {
    if (!has_text(position_id)) return std::nullopt;
    return attempt_award("execution.first_trade_opened", session_id, position_id);
}

std::optional<AwardOutcome> ProgressionService::award_first_trade_closed(
    std::string_view session_id, const std::optional<std::string>& position_id) {
    if (!has_text(position_id)) return std::nullopt;
    return attempt_award("execution.first_trade_closed", session_id, position_id);
}

std::optional<AwardOutcome> ProgressionService::award_first_risk_preview(std::string_view session_id,
                                                                         std::optional<double> lots) {
    // The negated comparison also rejects NaN, which a test for lots <= 0 would let through.
    if (!lots || !(*lots > 0.0)) return std::nullopt;
    return attempt_award("risk.first_risk_preview", session_id, std::nullopt);
}

// Any stop value will do, since only its presence is tested and it is not written to the award.
std::optional<AwardOutcome> ProgressionService::award_first_trade_with_initial_sl(
    std::string_view session_id, const std::optional<std::string>& position_id,
    std::optional<double> stop_loss_at_open) {
    if (!has_text(position_id) || !stop_loss_at_open) return std::nullopt;
    return attempt_award("risk.first_trade_with_initial_sl", session_id, position_id);
}

// The indicator's instance id is stored in the award's trade_id field.
std::optional<AwardOutcome> ProgressionService::award_first_indicator_added(
    std::string_view session_id, const std::optional<std::string>& instance_id) {
    if (!has_text(instance_id)) return std::nullopt;
    return attempt_award("analysis.first_indicator_added", session_id, instance_id);
}

std::optional<AwardOutcome> ProgressionService::award_first_drawing_saved(std::string_view session_id,
                                                                          long long drawing_count) {
    if (drawing_count <= 0) return std::nullopt;
    return attempt_award("analysis.first_drawing_saved", session_id, std::nullopt);
}

std::optional<AwardOutcome> ProgressionService::award_first_debrief_reviewed(
    std::string_view session_id, const std::optional<std::string>& position_id) {
    if (!has_text(position_id)) return std::nullopt;
    return attempt_award("discipline.first_debrief_reviewed", session_id, position_id);
}

// A note of nothing but whitespace earns no award. The note's text is not copied into the record.
std::optional<AwardOutcome> ProgressionService::award_first_reflection_saved(
    std::string_view session_id, const std::optional<std::string>& position_id,
    const std::optional<std::string>& note) {
    if (!has_text(position_id) || !note || common::strip(*note).empty()) return std::nullopt;
    return attempt_award("discipline.first_reflection_saved", session_id, position_id);
}

// Returns only newly granted awards, in the order they were made. Each carries the payload from
// its own moment, so an earlier entry does not show the awards after it.
std::vector<AwardOutcome> ProgressionService::sync_progress_from_saved_sessions(
    const std::vector<SavedSessionEvidence>& sessions) {
    std::vector<AwardOutcome> granted;
    // Drops both missing evidence and milestones the store reported as unchanged.
    const auto keep = [&](std::optional<AwardOutcome> outcome) {
        if (outcome && outcome->awarded) granted.push_back(std::move(*outcome));
    };
    for (const auto& s : sessions) {
        const std::string_view id = s.session_id;
        // Calls attempt_award directly because saved evidence holds only a flag, not the time that
        // award_replay_ready expects.
        if (s.has_last_processed_time) keep(attempt_award("execution.replay_ready", id, std::nullopt));

        // Any session with a position, open or closed, shows that a trade was opened. Open
        // positions come first, and only the front entry is tried.
        const SavedPosition* first = !s.open_positions.empty()  ? &s.open_positions.front()
                                     : !s.closed_trades.empty() ? &s.closed_trades.front()
                                                                : nullptr;
        if (first) keep(award_first_trade_opened(id, first->position_id));
        if (!s.closed_trades.empty()) keep(award_first_trade_closed(id, s.closed_trades.front().position_id));

        const auto with_stop = [](const std::vector<SavedPosition>& list) -> const SavedPosition* {
            auto it = std::find_if(list.begin(), list.end(),
                                   [](const SavedPosition& p) { return p.stop_loss_at_open.has_value(); });
            return it == list.end() ? nullptr : &*it;
        };
        // Unlike the opening check, this searches past entries without a stop. If no open position
        // has one, the closed trades are searched.
        const SavedPosition* stopped = with_stop(s.open_positions);
        if (!stopped) stopped = with_stop(s.closed_trades);
        if (stopped) keep(award_first_trade_with_initial_sl(id, stopped->position_id, stopped->stop_loss_at_open));

        if (!s.indicator_instance_ids.empty()) keep(award_first_indicator_added(id, s.indicator_instance_ids.front()));
        // The count is capped before the cast because a size_t above LLONG_MAX would turn negative
        // and be refused as no drawings.
        if (s.drawing_count > 0)
            keep(award_first_drawing_saved(id,
                                           static_cast<long long>(std::min<std::size_t>(s.drawing_count, LLONG_MAX))));

        for (const auto& note : s.trade_notes) {
            if (!note.note || common::strip(*note.note).empty()) continue;
            keep(award_first_reflection_saved(id, note.position_id, note.note));
            // One attempt per session is enough, so the loop ends at the first note with real
            // text, whether or not it was granted.
            break;
        }
    }
    return granted;
}

}  // namespace corvane::progression
