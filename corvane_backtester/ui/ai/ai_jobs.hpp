#pragma once

// The AI manager's background jobs as their status answers show them (internal to the manager):
// analyses, reports, code-lab experiments and SQX sheets, and the per-key locks that make jobs of
// one report folder or sheet file take their turn.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane_backtester/common/json.hpp"

namespace corvane::ui::ai_detail {

using common::ojson;

struct AnalysisRecord {
    std::string analysis_id;
    std::string kind;
    std::string status = "running";
    std::optional<std::string> error;
    std::optional<ojson> result;

    ojson to_json() const {
        ojson out;
        out["analysis_id"] = analysis_id;
        out["kind"] = kind;
        out["status"] = status;
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        out["result"] = result ? *result : ojson(nullptr);
        return out;
    }
};

struct ReportRecord {
    std::string report_id;
    std::string kind;
    std::string status = "running";
    std::optional<std::string> error;
    std::optional<ojson> paths;

    ojson to_json() const {
        ojson out;
        out["report_id"] = report_id;
        out["kind"] = kind;
        out["status"] = status;
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        out["paths"] = paths ? *paths : ojson(nullptr);
        return out;
    }
};

struct LabRecord {
    std::string lab_id;
    std::string status = "running";
    std::optional<std::string> error;
    std::optional<std::int64_t> iterations_done = 0;  // null when read back from disk
    std::optional<ojson> last_iteration;

    ojson to_json() const {
        ojson out;
        out["lab_id"] = lab_id;
        out["status"] = status;
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        out["iterations_done"] = iterations_done ? ojson(*iterations_done) : ojson(nullptr);
        out["last_iteration"] = last_iteration ? *last_iteration : ojson(nullptr);
        return out;
    }
};

struct SheetRecord {
    std::string sheet_id;
    std::string status = "running";
    std::optional<std::string> error;

    ojson to_json() const {
        ojson out;
        out["sheet_id"] = sheet_id;
        out["status"] = status;
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        return out;
    }
};

// One mutex per key, made on first use: turns of one chat, and jobs of one report folder, take
// their turn instead of overwriting each other.
class KeyedMutexes {
public:
    std::shared_ptr<std::mutex> get(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto& slot = by_key_[key];
        if (!slot) slot = std::make_shared<std::mutex>();
        return slot;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<std::mutex>> by_key_;
};

}  // namespace corvane::ui::ai_detail
