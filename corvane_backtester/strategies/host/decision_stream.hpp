#pragma once

// A strategy's decisions carried from the process that runs its code to the process whose engine
// makes them. The first runs the whole run as usual and writes, for each callback of the run
// (bind, init, every on_bar and on_tick, on_finish, numbered in that order), the calls by which
// the strategy changed the run; the second runs the same engine over the same bars with a
// strategy that, at each callback, makes those calls again. The engine is deterministic, so both
// runs trade alike; whatever the first process writes, the second one's trades and metrics are
// those of the calls it made. Lines that are no record are skipped: the channel is the code's.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/workers/line_channel.hpp"

namespace corvane::strategies {

// ---- The side that runs the code ----

class DecisionWriter final : public engine::StrategyCallObserver {
public:
    explicit DecisionWriter(int fd) : fd_(fd) {}
    DecisionWriter(const DecisionWriter&) = delete;
    DecisionWriter& operator=(const DecisionWriter&) = delete;

    // `cls` whose instances write their runs here (one run at a time).
    engine::StrategyClassPtr recording(engine::StrategyClassPtr cls);

    // The run's end, written with everything still held: `end` is the summary of the run as this
    // process saw it, beside the declared ranges. False when the reader is gone.
    bool finish(const common::ojson& end);

    // What the recording strategy tells as the run goes.
    void start(const common::ojson& start);
    void begin_callback();
    void end_callback(bool raised);
    void made(const engine::StrategyCall& call, bool raised) override;

private:
    void settle(bool callback_raised);
    void append(const common::ojson& record);
    void flush();

    int fd_;
    std::string buffer_;
    std::int64_t ordinal_ = -1;        // the callback under way or last made
    std::int64_t told_complete_ = -1;  // the last callback the reader was told is complete
    std::optional<engine::StrategyCall> pending_;
    bool pending_raised_ = false;
};

// ---- The side whose engine makes the decisions ----

// Raised into the replaying run when the recorded run ended before it: failed, or without an
// end at all (the process died). DecisionReader::end says which.
class RecordedRunEnded : public std::exception {
public:
    const char* what() const noexcept override { return "la ejecución del código terminó antes"; }
};

class DecisionReader {
public:
    explicit DecisionReader(int fd);
    DecisionReader(const DecisionReader&) = delete;
    DecisionReader& operator=(const DecisionReader&) = delete;

    // The class whose runs make the recorded decisions, once the recorded run started.
    // RecordedRunEnded when it ended first.
    engine::StrategyClassPtr replaying();

    // The recorded run's end (read up to it): {"end": summary, "param_ranges": [...]}. Absent when
    // the stream ended without one.
    std::optional<common::ojson> end();

    // What a replaying strategy asks at its callback `ordinal`: every recorded call of it made on
    // `context`; a call that raises here raises out of the callback unless the code caught its
    // exception there too. RecordedRunEnded once the recorded run failed or broke off.
    void replay(std::int64_t ordinal, engine::StrategyContext& context);

private:
    struct Recorded {
        std::int64_t ordinal = 0;
        engine::StrategyCall call;
        bool caught = false;
    };

    // One more line taken (a line too long to be a record is passed by); false at the end of
    // the stream.
    bool read_more();
    void take_line(std::string_view line);
    bool failed_end() const;

    workers::LineReader reader_;
    bool closed_ = false;
    std::optional<common::ojson> start_;
    std::optional<common::ojson> end_;
    std::int64_t complete_through_ = -1;
    std::deque<Recorded> calls_;
};

}  // namespace corvane::strategies
