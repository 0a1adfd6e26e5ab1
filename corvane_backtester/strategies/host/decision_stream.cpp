/*
 * Carries a strategy's decisions from the process that runs its code to the one that keeps the
 * engine, as one JSON record per line. The recording wrappers number the callbacks and write each
 * call under its callback's number; the replaying strategy counts its own callbacks and makes the
 * calls recorded under the same number. A start record comes first, then calls and progress marks,
 * then an end. The two runs must therefore receive the same callbacks in the same order. On the
 * reading side, replaying() comes before the run and end() after it.
 */
#include "corvane_backtester/strategies/host/decision_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "corvane_backtester/strategies/host/listed_strategy.hpp"

namespace corvane::strategies {

using common::ojson;

namespace {

// The reader follows the run this many callbacks behind at most (its progress is the run's), at
// the cost of one write per that many callbacks.
constexpr std::int64_t kCallbacksPerMark = 64;
// Tested only between callbacks, so the calls of one callback may grow the buffer past these 65536
// bytes.
constexpr std::size_t kDecisionFlushBytes = 1 << 16;
// No record is this long; anything longer is skipped to its line's end.
constexpr std::size_t kMaxDecisionLine = 16u << 20;

// The code's strategy, every callback and call told to the writer.
class RecordingStrategy final : public engine::Strategy {
public:
    RecordingStrategy(std::unique_ptr<engine::Strategy> inner, const engine::StrategyClass& cls, DecisionWriter& writer)
        : inner_(std::move(inner)), cls_(cls), writer_(writer) {}

    std::string class_name() const override { return inner_->class_name(); }
    std::string symbol() const override { return inner_->symbol(); }
    std::string timeframe() const override { return inner_->timeframe(); }
    engine::ParamSpecs param_specs() const override { return inner_->param_specs(); }
    void set_symbol(const std::string& symbol) override { inner_->set_symbol(symbol); }
    void set_timeframe(const std::string& timeframe) override { inner_->set_timeframe(timeframe); }
    bool wants_ticks() const override { return inner_->wants_ticks(); }
    bool wants_finish() const override { return inner_->wants_finish(); }

    // The start record goes out before the inner bind, because the reader cannot build its
    // strategy without it. The writer observes the context before that bind too, so calls made
    // while binding are recorded like the others.
    void bind(engine::StrategyContext& context) override {
        // What the runner read of the instance before binding it, for the other run to read too.
        ojson start = ojson::object();
        start["class"] = describe_strategy_class(cls_);
        start["class_name"] = inner_->class_name();
        start["symbol"] = inner_->symbol();
        start["timeframe"] = inner_->timeframe();
        start["wants_ticks"] = inner_->wants_ticks();
        start["wants_finish"] = inner_->wants_finish();
        writer_.start(start);
        context.observe_calls(&writer_);
        callback([&] { inner_->bind(context); });
    }
    void init() override {
        callback([&] { inner_->init(); });
    }
    void on_bar(const engine::Bar& bar) override {
        callback([&] { inner_->on_bar(bar); });
    }
    void on_tick(const engine::PriceEvent& event) override {
        callback([&] { inner_->on_tick(event); });
    }
    void on_finish() override {
        callback([&] { inner_->on_finish(); });
    }

private:
    // Both ways out settle the callback's last call, and the exception goes on to the engine
    // unchanged. begin_callback stays outside the try: when its write fails, the strategy's code
    // is not entered.
    template <class F>
    void callback(F&& f) {
        writer_.begin_callback();
        try {
            f();
        } catch (...) {
            writer_.end_callback(true);
            throw;
        }
        writer_.end_callback(false);
    }

    std::unique_ptr<engine::Strategy> inner_;
    // Refers to the class held by the RecordingStrategyClass that created this strategy, which
    // must outlive it.
    const engine::StrategyClass& cls_;
    DecisionWriter& writer_;
};

class RecordingStrategyClass final : public engine::StrategyClass {
public:
    RecordingStrategyClass(engine::StrategyClassPtr inner, DecisionWriter& writer)
        : inner_(std::move(inner)), writer_(writer) {}

    std::string name() const override { return inner_->name(); }
    std::string module_path() const override { return inner_->module_path(); }
    std::string package_dir() const override { return inner_->package_dir(); }
    std::string symbol() const override { return inner_->symbol(); }
    std::string timeframe() const override { return inner_->timeframe(); }
    std::string doc() const override { return inner_->doc(); }
    engine::ParamSpecs param_specs() const override { return inner_->param_specs(); }
    std::unique_ptr<engine::Strategy> create(const engine::ParamOverrides& overrides) const override {
        return std::make_unique<RecordingStrategy>(inner_->create(overrides), *inner_, writer_);
    }

private:
    engine::StrategyClassPtr inner_;
    DecisionWriter& writer_;
};

// A missing field, or one of another type, reads as empty text; start_flag likewise reads it as
// false.
std::string start_text(const ojson& start, const char* key) {
    const auto it = start.find(key);
    return it != start.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool start_flag(const ojson& start, const char* key) {
    const auto it = start.find(key);
    return it != start.end() && it->is_boolean() && it->get<bool>();
}

// At each callback, the calls the code made at its own.
class ReplayingStrategy final : public engine::Strategy {
public:
    ReplayingStrategy(const ojson& start, engine::ParamSpecs specs, DecisionReader& reader)
        : class_name_(start_text(start, "class_name")),
          symbol_(start_text(start, "symbol")),
          timeframe_(start_text(start, "timeframe")),
          specs_(std::move(specs)),
          wants_ticks_(start_flag(start, "wants_ticks")),
          wants_finish_(start_flag(start, "wants_finish")),
          reader_(reader) {}

    std::string class_name() const override { return class_name_; }
    std::string symbol() const override { return symbol_; }
    std::string timeframe() const override { return timeframe_; }
    engine::ParamSpecs param_specs() const override { return specs_; }
    void set_symbol(const std::string& symbol) override { symbol_ = symbol; }
    void set_timeframe(const std::string& timeframe) override { timeframe_ = timeframe; }
    bool wants_ticks() const override { return wants_ticks_; }
    bool wants_finish() const override { return wants_finish_; }

    void bind(engine::StrategyContext& context) override {
        context_ = &context;
        next();
    }
    void init() override { next(); }
    void on_bar(const engine::Bar&) override { next(); }
    void on_tick(const engine::PriceEvent&) override { next(); }
    void on_finish() override { next(); }

private:
    // bind must come first, since it sets the context used here. Counting from -1 makes bind
    // callback 0 and the one after it callback 1.
    void next() { reader_.replay(++ordinal_, *context_); }

    std::string class_name_;
    std::string symbol_;
    std::string timeframe_;
    engine::ParamSpecs specs_;
    bool wants_ticks_;
    bool wants_finish_;
    DecisionReader& reader_;
    engine::StrategyContext* context_ = nullptr;
    std::int64_t ordinal_ = -1;
};

class ReplayingStrategyClass final : public engine::StrategyClass {
public:
    ReplayingStrategyClass(ojson start, engine::StrategyClassPtr described, DecisionReader& reader)
        : start_(std::move(start)), described_(std::move(described)), reader_(reader) {}

    std::string name() const override { return described_->name(); }
    std::string module_path() const override { return described_->module_path(); }
    std::string symbol() const override { return described_->symbol(); }
    std::string timeframe() const override { return described_->timeframe(); }
    std::string doc() const override { return described_->doc(); }
    engine::ParamSpecs param_specs() const override { return described_->param_specs(); }
    // The overrides are not needed: the recorded calls come from a strategy already created with
    // its own.
    std::unique_ptr<engine::Strategy> create(const engine::ParamOverrides&) const override {
        return std::make_unique<ReplayingStrategy>(start_, described_->param_specs(), reader_);
    }

private:
    ojson start_;
    engine::StrategyClassPtr described_;
    DecisionReader& reader_;
};

}  // namespace

// ---- DecisionWriter ----

engine::StrategyClassPtr DecisionWriter::recording(engine::StrategyClassPtr cls) {
    // The class keeps a reference to this writer, which must outlive it and its strategies.
    return std::make_shared<RecordingStrategyClass>(std::move(cls), *this);
}

// Flushed at once because replaying() waits for this record before the other run can begin.
void DecisionWriter::start(const ojson& start) {
    append(ojson{{"start", start}});
    flush();
}

void DecisionWriter::begin_callback() {
    // ordinal_ still names the callback just finished, whose calls are all in the buffer, so the
    // mark is true when written. With told_complete_ at 0 and ordinal_ at 64, it says 64 is done,
    // and the next callback becomes 65.
    if (ordinal_ - told_complete_ >= kCallbacksPerMark || buffer_.size() >= kDecisionFlushBytes) {
        append(ojson{{"done", ordinal_}});
        told_complete_ = ordinal_;
        flush();
    }
    ++ordinal_;
}

void DecisionWriter::end_callback(bool raised) { settle(raised); }

// A call is held back until what follows shows whether its exception was caught. If A raises and
// the code then makes B, A is written as caught when B arrives; if the exception leaves the
// callback instead, end_callback writes A without that flag.
void DecisionWriter::made(const engine::StrategyCall& call, bool raised) {
    // The call before it in the same callback did not end the callback: raised, it was caught.
    settle(false);
    pending_ = call;
    pending_raised_ = raised;
}

void DecisionWriter::settle(bool callback_raised) {
    if (!pending_) return;
    ojson record = ojson::object();
    // A call reported before any callback has been counted goes under callback 0.
    record["k"] = std::max<std::int64_t>(ordinal_, 0);
    record["call"] = engine::to_dict(*pending_);
    if (pending_raised_ && !callback_raised) record["caught"] = true;
    pending_.reset();
    append(record);
}

// A failed write is answered with false instead of an exception, and serve_candidate turns it into
// the exit code.
bool DecisionWriter::finish(const ojson& end) {
    settle(false);
    append(end);
    try {
        flush();
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

void DecisionWriter::append(const ojson& record) {
    // A line the code left unfinished on the channel ends before the first record of a write.
    if (buffer_.empty()) buffer_ += '\n';
    buffer_ += common::dump_tight(record);
    buffer_ += '\n';
}

void DecisionWriter::flush() {
    const bool sent = workers::write_all(fd_, buffer_);
    // Cleared even when the write failed, so a later finish() does not send the same records
    // again.
    buffer_.clear();
    // The engine's process is gone: nothing this run does can count any more.
    if (!sent) throw std::runtime_error("el proceso del motor ya no lee las decisiones de la estrategia");
}

// ---- DecisionReader ----

DecisionReader::DecisionReader(int fd) : reader_(fd, kMaxDecisionLine) {}

// True means only that reading may go on, not that a record was taken; callers loop on their own
// condition. Once closed, the stream is not read again.
bool DecisionReader::read_more() {
    if (closed_) return false;
    std::string line;
    switch (reader_.next(line)) {
        case workers::LineRead::line:
            take_line(line);
            return true;
        case workers::LineRead::too_long:
            return true;
        default:
            closed_ = true;
            return false;
    }
}

// Lines that do not parse or fit no record are dropped without raising, and nothing counts after
// an end.
void DecisionReader::take_line(std::string_view line) {
    if (line.empty() || end_) return;
    ojson value = ojson::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    // Looked for before the start, since a run that fails before binding its strategy sends an end
    // alone.
    if (const auto end = value.find("end"); end != value.end()) {
        if (end->is_object()) end_ = std::move(value);
        return;
    }
    if (!start_) {
        if (const auto start = value.find("start"); start != value.end() && start->is_object()) start_ = *start;
        return;
    }
    if (const auto done = value.find("done"); done != value.end() && done->is_number_integer()) {
        // A mark can only move the limit forward.
        complete_through_ = std::max(complete_through_, done->get<std::int64_t>());
        return;
    }
    const auto k = value.find("k");
    const auto call = value.find("call");
    if (k == value.end() || !k->is_number_integer() || call == value.end()) return;
    const std::int64_t ordinal = k->get<std::int64_t>();
    if (ordinal <= complete_through_) return;  // a callback already made cannot change
    Recorded recorded;
    try {
        recorded.call = engine::strategy_call_from_dict(*call);
    } catch (const std::exception&) {
        return;
    }
    recorded.ordinal = ordinal;
    const auto caught = value.find("caught");
    recorded.caught = caught != value.end() && caught->is_boolean() && caught->get<bool>();
    // A call under callback 10 proves that 9 is complete, but 10 may still have more. As lower
    // numbers are refused above, the queue stays in callback order and replay() needs to look only
    // at its front.
    complete_through_ = ordinal - 1;
    calls_.push_back(std::move(recorded));
}

// Without an end, the run has failed only if the stream is closed. With one, nothing but a boolean
// true in "ok" counts as success.
bool DecisionReader::failed_end() const {
    if (!end_) return closed_;
    const ojson& summary = (*end_)["end"];
    const auto ok = summary.find("ok");
    return ok == summary.end() || !ok->is_boolean() || !ok->get<bool>();
}

engine::StrategyClassPtr DecisionReader::replaying() {
    while (!start_ && !end_ && read_more()) {
    }
    // The stream ended before any strategy was bound; the caller then learns why from end().
    if (!start_) throw RecordedRunEnded();
    const auto described = start_->find("class");
    return std::make_shared<ReplayingStrategyClass>(
        *start_, listed_strategy_class(described != start_->end() ? *described : ojson()), *this);
}

// Reads whatever is left of the stream. An empty answer means it broke off without an end.
std::optional<ojson> DecisionReader::end() {
    while (!end_ && read_more()) {
    }
    return end_;
}

void DecisionReader::replay(std::int64_t ordinal, engine::StrategyContext& context) {
    // Waits until no more calls can come for this callback. For callback 5, a call under 5 is not
    // enough, but a call under 6, a mark of 5 or more, or the end is.
    while (!end_ && complete_through_ < ordinal && read_more()) {
    }
    // A failed end stops the replay even if calls for this callback are queued, because the
    // recorded failure decides the run.
    if (failed_end()) throw RecordedRunEnded();
    while (!calls_.empty() && calls_.front().ordinal < ordinal) calls_.pop_front();
    while (!calls_.empty() && calls_.front().ordinal == ordinal) {
        Recorded recorded = std::move(calls_.front());
        // Removed before it is made, so a call that raises is not made twice.
        calls_.pop_front();
        try {
            context.replay(recorded.call);
        } catch (const std::exception&) {
            // An exception the code caught is passed over and the next call follows; any other
            // leaves the callback.
            if (!recorded.caught) throw;
        }
    }
}

}  // namespace corvane::strategies
