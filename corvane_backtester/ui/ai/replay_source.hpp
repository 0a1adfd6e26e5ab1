#pragma once

// What the AI manager reads of a replay session, as a plain record, and the seam through which
// the replay sessions hand it over. The sessions belong to the server's event loop: an
// implementation hands each call to that loop and waits for its answer.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"

namespace corvane::ui {

struct ReplaySessionRecord {
    std::string session_id;
    std::string name;
    std::string symbol;
    std::string mode;  // "tick" or "m1"
    std::string account_currency;
    double initial_balance = 0.0;
    common::UtcMicros start = 0;
    common::UtcMicros end = 0;
    std::vector<engine::ClosedTrade> closed_trades;  // in closing order
    std::vector<engine::EquityPoint> equity_curve;
    std::map<std::string, std::string> notes;  // position id -> the trader's note (blank ones left out)
};

// No replay session layer is there to read from (409).
class ReplaySessionsUnavailableError : public common::ConflictError {
public:
    ReplaySessionsUnavailableError()
        : common::ConflictError("Las sesiones de replay todavía no están disponibles en esta versión.") {}
};

class ReplaySessionSource {
public:
    virtual ~ReplaySessionSource() = default;
    // The live session, resumed from its saved file when it is not live; nullopt when no session
    // has that id. A failure of resuming passes to the caller.
    virtual std::optional<ReplaySessionRecord> read(const std::string& session_id) = 0;
    // Kept on the session and stored with its next save.
    virtual void set_last_ai_analysis(const std::string& session_id, const common::ojson& analysis) = 0;
    virtual void set_last_ai_report_id(const std::string& session_id, const std::string& report_id) = 0;
};

}  // namespace corvane::ui
