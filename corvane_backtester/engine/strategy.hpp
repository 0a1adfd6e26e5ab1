#pragma once

// The contract every automatic strategy implements and the run state it sees. A strategy reads
// prices only through history views, the account only through AccountState, and trades only
// through the broker operations manual replay uses, sized by the same risk calculation.
// A strategy and its context belong to one run on one thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/broker.hpp"
#include "corvane_backtester/engine/history.hpp"
#include "corvane_backtester/engine/price_event.hpp"
#include "corvane_backtester/engine/results_store.hpp"

namespace corvane::engine {

// Misuse of the strategy interface: an undeclared parameter, a missing symbol, a malformed order,
// an order before any price, a failing indicator. Kept apart from LookaheadError.
class StrategyError : public common::CorvaneError {
public:
    explicit StrategyError(const std::string& message) : common::CorvaneError(message) {}
};

// A number that keeps the kind it arrived with: a default written whole stays whole, a value from
// a request or a sweep arrives fractional-typed (40.0).
struct ParamValue {
    double value = 0.0;
    bool whole = false;

    // The value as a period or window length.
    std::int64_t as_period() const { return static_cast<std::int64_t>(value); }
    bool operator==(const ParamValue&) const = default;
};

// One tunable parameter. The bounds are metadata for forms and sweeps only; like the default,
// each keeps the kind it was declared with (the interface's own step default is 1.0).
struct Param {
    ParamValue default_value;
    std::optional<ParamValue> min;
    std::optional<ParamValue> max;
    ParamValue step{1.0, false};
    std::optional<std::string> label;

    bool operator==(const Param&) const = default;
};

// Declared parameters in declaration order.
using ParamSpecs = std::vector<std::pair<std::string, Param>>;
using ParamOverrides = std::map<std::string, ParamValue, std::less<>>;
using ParamValues = std::vector<std::pair<std::string, ParamValue>>;

// Each declared parameter takes its override, else its default. StrategyError
// "{class_name}: parámetros desconocidos [...] (declarados: [...])" for overrides left over.
ParamValues resolve_params(std::string_view class_name, const ParamSpecs& specs, const ParamOverrides& overrides);

// StrategyError "{class_name} no declara `symbol` — ..." for an empty symbol.
void require_symbol(std::string_view class_name, std::string_view symbol);

// The account at latest prices, recomputed on every read.
struct AccountState {
    std::string currency;
    double balance = 0.0;
    double equity = 0.0;
    double used_margin = 0.0;
    double free_margin = 0.0;
    std::optional<double> margin_level_pct;
};

// What buy and sell accept; the side comes from the operation.
struct OrderRequest {
    std::optional<double> lots;
    std::optional<double> risk_pct;
    std::optional<double> risk_amount;
    std::optional<double> sl_pips;
    std::optional<double> sl_price;
    std::optional<double> tp_pips;
    std::optional<double> tp_price;
    std::optional<std::vector<std::pair<double, double>>> tps;  // (fraction, price)
    bool be_on_tp1 = false;
    double be_plus_pips = 0.0;
    std::optional<double> trailing_pips;
    double trailing_activation_pips = 0.0;
    double trailing_step_pips = 0.0;
    std::optional<double> price;
    OrderType order_type = OrderType::market;
    std::optional<double> stop_limit_price;
    std::optional<UtcMicros> expires_at;
    ExpiryPolicy expires_policy = ExpiryPolicy::gtc;
    std::optional<std::string> client_order_id;
    std::string comment;
};

// A call by which a strategy changes its run, as a value: what one run records of a strategy's
// decisions and another run makes again on its own broker.
struct StrategyCall {
    enum class Kind : std::uint8_t { place, close, cancel, modify_position, modify_order, move_to_breakeven };
    Kind kind = Kind::place;
    std::string symbol;               // place, close
    OrderSide side = OrderSide::buy;  // place
    OrderRequest request;             // place
    // The position or order named; a close without one closes every position of the symbol.
    std::optional<std::string> id;
    // Where that position (close, modify_position, move_to_breakeven) or pending order (cancel,
    // modify_order) stood in the broker's list when the call was made: ids are drawn at random, so
    // another run knows the same one only by its place. Absent when the id named none.
    std::optional<std::size_t> at;
    std::optional<double> volume;  // close
    PositionChanges position_changes;
    OrderChanges order_changes;
    double extra_pips = 0.0;  // move_to_breakeven
};

// Every field, NaN and infinities included, and back. StrategyError for a value that is not one.
common::ojson to_dict(const StrategyCall& call);
StrategyCall strategy_call_from_dict(const common::ojson& data);

// Told of every call that changes a run, as it is made.
class StrategyCallObserver {
public:
    virtual ~StrategyCallObserver() = default;
    // After the call, with whether it raised.
    virtual void made(const StrategyCall& call, bool raised) = 0;
};

struct StrategyContextConfig {
    std::filesystem::path data_root;
    PriceMode mode = PriceMode::m1;
    UtcMicros start = 0;
    UtcMicros end = 0;
    int daily_close_hour_utc = 0;
    SymbolSpecMap symbols_spec;
    SharedBars* shared_bars = nullptr;  // the extra histories' bars taken from and kept there
};

// The run state bound to a strategy. The broker, account, risk manager and primary history must
// outlive it; extra histories are owned here and stay at one address.
class StrategyContext {
public:
    StrategyContext(SimBroker& broker, Account& account, RiskManager& risk_manager, HistoryView& primary_history,
                    StrategyContextConfig config);
    ~StrategyContext();
    StrategyContext(const StrategyContext&) = delete;
    StrategyContext& operator=(const StrategyContext&) = delete;

    SimBroker& broker() { return broker_; }
    Account& account() { return account_; }
    RiskManager& risk_manager() { return risk_manager_; }
    HistoryView& primary_history() { return primary_; }
    const SymbolSpecMap& symbols_spec() const { return config_.symbols_spec; }
    const std::filesystem::path& data_root() const { return config_.data_root; }
    PriceMode mode() const { return config_.mode; }
    UtcMicros start() const { return config_.start; }
    UtcMicros end() const { return config_.end; }
    int daily_close_hour_utc() const { return config_.daily_close_hour_utc; }
    std::optional<UtcMicros> current_timestamp() const { return current_; }
    void set_current_timestamp(UtcMicros t) { current_ = t; }

    // Loaded once per run over the whole range; advanced at once when the run has started, and
    // advanced with every later event. The same view on every later call.
    HistoryView& get_extra_history(std::string_view symbol, std::string_view timeframe);
    void advance_extra_histories(UtcMicros t);
    std::size_t extra_history_count() const { return extra_.size(); }

    AccountState account_state() const;

    // The broker's open positions and pending orders of one symbol, in the broker's order.
    std::vector<Position> positions_of(std::string_view symbol) const;
    std::vector<Order> pending_orders_of(std::string_view symbol) const;

    // The placed orders (one, or the legs of a bracket). StrategyError for a malformed request;
    // the broker's refusals pass through.
    std::vector<Order> place(std::string_view symbol, OrderSide side, const OrderRequest& request);
    // Every open position of the symbol when no id is given, in position order.
    std::vector<Fill> close(std::string_view symbol, const std::optional<std::string>& position_id,
                            std::optional<double> volume);
    void cancel(std::string_view order_id);
    Position modify_position(std::string_view position_id, const PositionChanges& changes);
    Order modify_order(std::string_view order_id, const OrderChanges& changes);
    Position move_to_breakeven(std::string_view position_id, double extra_pips);

    // Each of the calls above goes to `observer` as well; null for none.
    void observe_calls(StrategyCallObserver* observer) { observer_ = observer; }
    // Makes a recorded call on this run, its position or order taken by its place.
    void replay(const StrategyCall& call);

private:
    UtcMicros now_or_fail(std::string_view symbol) const;
    std::vector<Order> place_order(std::string_view symbol, OrderSide side, const OrderRequest& request);
    std::vector<Fill> close_positions(std::string_view symbol, const std::optional<std::string>& position_id,
                                      std::optional<double> volume);
    StrategyCall named_position_call(StrategyCall::Kind kind, std::string_view position_id) const;
    StrategyCall named_order_call(StrategyCall::Kind kind, std::string_view order_id) const;

    SimBroker& broker_;
    Account& account_;
    RiskManager& risk_manager_;
    HistoryView& primary_;
    StrategyContextConfig config_;
    std::optional<UtcMicros> current_;
    StrategyCallObserver* observer_ = nullptr;
    struct Extra {
        std::string symbol;
        std::string timeframe;
        std::unique_ptr<HistoryView> view;
    };
    std::vector<Extra> extra_;
};

// The base of every strategy, coded or visual. The runner binds the context, calls init once,
// on_bar per closed bar of the timeframe, and on_tick/on_finish only when wanted.
class Strategy {
public:
    virtual ~Strategy() = default;

    virtual std::string class_name() const = 0;
    virtual std::string symbol() const = 0;
    virtual std::string timeframe() const = 0;
    virtual ParamSpecs param_specs() const = 0;
    // A run's symbol or timeframe replacing the class's own, for this instance only.
    virtual void set_symbol(const std::string& symbol) = 0;
    virtual void set_timeframe(const std::string& timeframe) = 0;

    virtual void bind(StrategyContext& context) = 0;
    virtual void init() {}
    virtual void on_bar(const Bar& bar) = 0;
    virtual void on_tick(const PriceEvent&) {}
    virtual void on_finish() {}

    // Whether on_tick and on_finish do anything, so that the runner skips the calls otherwise.
    virtual bool wants_ticks() const { return false; }
    virtual bool wants_finish() const { return false; }

    // The per-bar decision trace and the spec document of a strategy that keeps them (every
    // visual strategy); absent for coded ones. Taken once, after the run.
    virtual std::optional<std::vector<VisualTraceRecord>> take_visual_trace() { return std::nullopt; }
    // Offered before init: a strategy that keeps a trace and takes the spool writes its records
    // there as the run goes (and take_visual_trace gives nothing); answers whether it took it.
    virtual bool stream_visual_trace(VisualTraceSpool&) { return false; }
    virtual std::optional<common::ojson> spec_json() const { return std::nullopt; }
};

// A strategy class as discovery finds it: what the catalogue shows of it and how a run creates
// an instance. Coded strategies come from the strategy host, compiled visual strategies are
// native; the engine sees both only through this interface.
class StrategyClass {
public:
    virtual ~StrategyClass() = default;

    virtual std::string name() const = 0;
    // Dotted module path ("corvane_backtester.strategies.ema_cross"); empty for a class built in
    // memory, which cannot be sent to a worker process.
    virtual std::string module_path() const = 0;
    // The folder a worker adds before loading the module by its path; empty for built-ins.
    virtual std::string package_dir() const { return {}; }
    virtual std::string symbol() const = 0;
    virtual std::string timeframe() const = 0;
    // The class's documentation text as written, or empty text.
    virtual std::string doc() const = 0;
    virtual ParamSpecs param_specs() const = 0;

    // A fresh instance with the overrides; StrategyError for undeclared parameters or a class
    // without symbol.
    virtual std::unique_ptr<Strategy> create(const ParamOverrides& overrides) const = 0;

    bool transferable() const { return !module_path().empty(); }
    // Its code runs only in a confined worker process (a user strategy), never in this one.
    virtual bool confined() const { return false; }
    // Module path and class name joined by a dot.
    std::string strategy_id() const { return module_path().empty() ? name() : module_path() + "." + name(); }
};

using StrategyClassPtr = std::shared_ptr<const StrategyClass>;

}  // namespace corvane::engine
