#pragma once

// The one simulated broker. Manual replays, coded strategies and visual strategies all call the
// same operations; nothing here depends on who calls. Its only price input is the event stream
// handed to on_price_event, which alone turns prices into fills.
//
// A broker and its account and journal belong to one thread at a time; nothing locks.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/price_event.hpp"
#include "corvane_backtester/engine/records.hpp"
#include "corvane_backtester/engine/rng.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"

namespace corvane::engine {

enum class SlippageMode : std::uint8_t { fixed, random };
enum class IntrabarResolution : std::uint8_t { path, worst_case };
enum class StopFillMode : std::uint8_t { at_level, next_event };

std::string_view to_string(SlippageMode v);
std::string_view to_string(IntrabarResolution v);
std::string_view to_string(StopFillMode v);
std::optional<SlippageMode> parse_slippage_mode(std::string_view text);
std::optional<IntrabarResolution> parse_intrabar_resolution(std::string_view text);
std::optional<StopFillMode> parse_stop_fill_mode(std::string_view text);

// Slippage in points (multiples of the instrument's tick size): `points` in fixed mode without
// touching the generator; one uniform draw in [0, max_points) in random mode.
struct SlippageModel {
    SlippageMode mode = SlippageMode::fixed;
    double points = 0.0;
    double max_points = 0.0;
};

struct BrokerSettings {
    PriceMode mode = PriceMode::tick;
    SlippageModel slippage;
    std::optional<SymbolSpecMap> symbols;  // absent or empty: the process catalogue (config::load_symbols)
    int rollover_hour_utc = 0;
    std::optional<std::uint64_t> slippage_seed;  // absent: seeded from system entropy
    IntrabarResolution intrabar_resolution = IntrabarResolution::path;
    StopFillMode stop_fill_mode = StopFillMode::at_level;
    double min_lot = DEFAULT_MIN_LOT;
    double max_lot = DEFAULT_MAX_LOT;
    double lot_step = DEFAULT_LOT_STEP;
};

// Settings of one bracket, kept by bracket id.
struct BracketSettings {
    bool be_on_tp1 = false;
    double be_plus_pips = 0.0;
    bool operator==(const BracketSettings&) const = default;
};

// Calendar date as days since 1970-01-01.
using CivilDay = std::int64_t;

// Every mutable part of a broker, as an independent value.
struct BrokerSnapshot {
    std::vector<Position> positions;    // insertion order
    std::vector<Order> pending_orders;  // insertion order
    std::vector<std::pair<std::string, BracketSettings>> bracket_config;
    std::vector<std::pair<Symbol, BidAsk>> latest_prices;
    bool margin_call_active = false;
    std::optional<CivilDay> last_rollover_date;
    RngState rng_state{};
    std::size_t fills_len = 0;
    std::size_t finished_orders_len = 0;
};

// Optional changes of modify_order; an absent value leaves the field as it is.
struct OrderChanges {
    std::optional<double> price;
    std::optional<double> stop_limit_price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<double> trailing_stop_points;
    std::optional<double> trailing_activation_points;
    std::optional<double> trailing_step_points;
    bool clear_stop_loss = false;
    bool clear_take_profit = false;
    bool unlink_bracket = false;
};

struct PositionChanges {
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<double> trailing_stop_points;
    std::optional<double> trailing_activation_points;
    std::optional<double> trailing_step_points;
    bool clear_stop_loss = false;
    bool clear_take_profit = false;
    bool unlink_bracket = false;
};

struct BracketRequest {
    Symbol symbol;
    OrderSide side = OrderSide::buy;
    OrderType order_type = OrderType::market;
    double total_volume = 0.0;
    std::optional<double> stop_loss;
    std::vector<std::pair<double, double>> take_profits;  // (fraction, price), nearest first
    UtcMicros timestamp = 0;
    std::optional<double> price;
    std::optional<double> trailing_stop_points;
    double trailing_activation_points = 0.0;
    double trailing_step_points = 0.0;
    bool be_on_tp1 = false;
    double be_plus_pips = 0.0;
    std::optional<UtcMicros> expires_at;
    ExpiryPolicy expires_policy = ExpiryPolicy::gtc;
    std::optional<std::string> client_order_id;
    std::string comment;
};

// Insertion-ordered records with a hidden sequence number per item, so that a list of handles
// taken at one moment can find the same items later even after others were removed.
template <class T>
class OrderedRecords {
public:
    std::span<const T> items() const { return items_; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    T& at(std::size_t i) { return items_[i]; }
    const T& at(std::size_t i) const { return items_[i]; }
    std::uint64_t seq_at(std::size_t i) const { return seqs_[i]; }

    void push(T item) {
        items_.push_back(std::move(item));
        seqs_.push_back(next_seq_++);
    }
    void erase(std::size_t i) {
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
        seqs_.erase(seqs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    void assign(std::vector<T> items) {
        items_ = std::move(items);
        seqs_.resize(items_.size());
        for (std::size_t i = 0; i < seqs_.size(); ++i) seqs_[i] = i;
        next_seq_ = seqs_.size();
    }
    // Index of the item with this sequence number at or after index `from`, or npos. Sequences
    // grow with the index, so a walk over handles taken in order looks first where it left off.
    std::size_t find_seq(std::uint64_t seq, std::size_t from = 0) const {
        if (from < seqs_.size() && seqs_[from] == seq) [[likely]]
            return from;
        return find_seq_slow(seq, from);
    }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    std::size_t find_seq_slow(std::uint64_t seq, std::size_t from) const;

    std::vector<T> items_;
    std::vector<std::uint64_t> seqs_;
    std::uint64_t next_seq_ = 0;
};

// Prices and a time within which a broker's events of one symbol stay quiet: the bid and ask
// strictly inside the open positions' levels and inside the margin level's clear box.
struct QuietPriceBounds {
    SymbolId symbol = 0;
    UtcMicros until = 0;  // the first instant of the next rollover day
    double bid_above = -std::numeric_limits<double>::infinity();
    double bid_below = std::numeric_limits<double>::infinity();
    double ask_above = -std::numeric_limits<double>::infinity();
    double ask_below = std::numeric_limits<double>::infinity();
    std::optional<MarginClearBox> margin;

    bool hold(const PriceEvent& e) const {
        return e.timestamp_utc < until && e.bid > bid_above && e.bid < bid_below && e.ask > ask_above &&
               e.ask < ask_below && (!margin || margin->holds(BidAsk{e.bid, e.ask}));
    }
};

class SimBroker final : public PriceProvider {
public:
    // The account must outlive the broker. Without a journal the broker keeps its own.
    SimBroker(Account& account, BrokerSettings settings, TradeJournal* journal = nullptr);

    SimBroker(const SimBroker&) = delete;
    SimBroker& operator=(const SimBroker&) = delete;

    // ---- Reading ----
    using PriceProvider::get_bid_ask;
    std::optional<BidAsk> get_bid_ask(SymbolId symbol) const override {
        if (symbol < prices_.size() && prices_[symbol].known) return prices_[symbol].px;
        return std::nullopt;
    }
    std::vector<Position> positions() const;
    std::vector<Order> pending_orders() const;
    const std::vector<Fill>& fills() const { return fills_; }
    std::span<const Position> positions_view() const { return positions_.items(); }
    std::span<const Order> pending_orders_view() const { return pending_.items(); }
    // Orders that reached a final status here (filled, cancelled, expired, rejected), in that
    // order, so that no order a caller handed in is ever lost from sight.
    const std::vector<Order>& finished_orders() const { return finished_; }
    // The live position; BrokerError "posición desconocida: {id}".
    Position& position(std::string_view position_id);
    const Position* find_position(std::string_view position_id) const;
    const Order* find_pending_order(std::string_view order_id) const;

    Account& account() { return account_; }
    const Account& account() const { return account_; }
    TradeJournal& journal() { return *journal_; }
    const TradeJournal& journal() const { return *journal_; }
    bool margin_call_active() const { return margin_call_active_; }
    const BrokerSettings& settings() const { return settings_; }
    PriceMode mode() const { return settings_.mode; }
    std::optional<CivilDay> last_rollover_date() const { return last_rollover_date_; }
    const std::vector<std::pair<std::string, BracketSettings>>& bracket_config() const { return brackets_; }
    const RngState& rng_state() const { return rng_.state(); }
    const SpecTable& specs() const { return specs_; }

    // ---- Changing ----
    Order place_order(Order order, UtcMicros timestamp);
    Order modify_order(std::string_view order_id, const OrderChanges& changes);
    void cancel_order(std::string_view order_id);
    Position modify_position(std::string_view position_id, const PositionChanges& changes);
    Fill close_position(std::string_view position_id, UtcMicros timestamp, std::optional<double> volume = {});
    std::vector<Order> place_bracket_order(const BracketRequest& request);
    Position move_to_breakeven(std::string_view position_id, double extra_pips = 0.0);

    // The fills one event caused, in order: pending-order fills, position exits, stop-outs.
    std::vector<Fill> on_price_event(const PriceEvent& event);
    // The same, appending to `out` so that a loop can reuse one buffer.
    void on_price_event(const PriceEvent& event, std::vector<Fill>& out);
    // An event that can only move the prices and the open positions' excursions and spreads (no
    // pending order, no trailing stop, no level reached, no new rollover day, the margin level
    // clear of the line) is processed here exactly as on_price_event would, and true is
    // answered. Otherwise false, and nothing the event's own processing would not set again is
    // changed: the caller hands it to on_price_event.
    bool on_quiet_price_event(const PriceEvent& event);
    // What on_quiet_price_event finds of the events of `symbol` while nothing but the prices
    // changes (no order, position, balance or setting in between): an event before `until` whose
    // prices lie inside the bounds is quiet. One outside them may still be. Nothing when the
    // broker's state leaves no such bounds (a pending order, a trailing stop, another symbol's
    // position, a margin level not known to be clear).
    std::optional<QuietPriceBounds> quiet_bounds(SymbolId symbol) const;
    // An event inside `bounds`, taken after the last change, processed as on_quiet_price_event
    // would; false, and nothing changed, outside them.
    bool on_quiet_price_event(const PriceEvent& event, const QuietPriceBounds& bounds);

    // ---- Undo ----
    BrokerSnapshot capture_state() const;
    void restore_state(const BrokerSnapshot& snapshot);

    // ---- Resume (on a fresh broker, before the first event) ----
    void attach_journal(TradeJournal& journal) { journal_ = &journal; }
    void restore_position(Position position);
    void restore_pending_order(Order order);
    void set_latest_prices(const Symbol& symbol, double bid, double ask);
    // What an uninterrupted run would still know; a saved session may carry these too.
    void restore_bracket_settings(std::string bracket_id, BracketSettings settings);
    void restore_margin_call_active(bool active) { margin_call_active_ = active; }
    void restore_last_rollover_date(std::optional<CivilDay> day) { last_rollover_date_ = day; }
    void restore_rng_state(const RngState& state) { rng_.set_state(state); }
    // Earlier executions, in order, so that the debrief of trades closed before a resume finds them.
    void restore_fill(Fill fill) { fills_.push_back(std::move(fill)); }

private:
    struct PriceSlot {
        BidAsk px;
        bool known = false;
    };
    struct ExitDecision {
        CloseReason reason;
        double requested;
        double executed;
    };

    void check_volume(double volume, std::string_view context) const;
    void require_price_known(const Symbol& symbol) const;
    double sample_slippage_points();
    double apply_slippage(double price, OrderSide side, double tick_size);
    std::size_t pending_index(std::string_view order_id) const;
    std::size_t position_index(std::string_view position_id) const;
    const BracketSettings* find_bracket(std::string_view bracket_id) const;
    void propagate_bracket_stop(const std::string& bracket_id, std::optional<double> stop_loss,
                                const std::string* except_order, const std::string* except_position);
    void finish_order(Order order);

    Fill open_position(const Order& order, double requested, double executed, UtcMicros timestamp, double spread,
                       double slippage, std::string reason);
    Fill close_position_at(std::size_t index, double volume, double requested, double executed, UtcMicros timestamp,
                           CloseReason reason);

    // The trading day an instant belongs to: days turn at the rollover hour.
    CivilDay rollover_day(UtcMicros timestamp) const;
    void charge_rollover(UtcMicros timestamp);
    void process_pending(const PriceEvent& event, std::vector<Fill>& out);
    void process_positions(const PriceEvent& event, std::vector<Fill>& out);
    // What a quiet event changes besides the prices: the excursions and spreads, the margin call.
    void take_quiet_event(const PriceEvent& event);
    // The higher of the margin-call and stop-out levels.
    double margin_line() const;
    // Certainly above both the margin-call and the stop-out level (the cheap bound); false
    // leaves it to the exact level.
    bool margin_clearly_above_lines() const;
    // Whether the box of the last clear bound still speaks for the positions and balance of now.
    bool margin_clear_box_current(double line) const;
    void apply_margin_rules(UtcMicros timestamp, std::vector<Fill>& out);
    void update_trailing(Position& p, const ResolvedSpec& rs, const PriceEvent& event) const;
    std::optional<ExitDecision> exit_check(const Position& p, const PriceEvent& event) const;
    double stop_fill_price(double level, double touched, bool worse_is_below, const PriceEvent& event) const;

    Account& account_;
    BrokerSettings settings_;
    SpecTable specs_;
    std::unique_ptr<TradeJournal> own_journal_;
    TradeJournal* journal_;
    SlippageRng rng_;

    std::vector<PriceSlot> prices_;      // by symbol id
    std::vector<SymbolId> price_order_;  // symbols in the order their first price arrived
    OrderedRecords<Order> pending_;
    OrderedRecords<Position> positions_;
    std::vector<Fill> fills_;
    std::vector<Order> finished_;
    std::vector<std::pair<std::string, BracketSettings>> brackets_;
    std::optional<CivilDay> last_rollover_date_;
    bool margin_call_active_ = false;

    // The prices within which the margin level stays clear of both lines, with what it was worked
    // out for: most events of a position's life move the prices only a little and change nothing
    // else, so the bound need not be worked out again for each.
    struct MarginClearMemo {
        bool valid = false;
        SymbolId symbol = 0;
        double balance = 0.0;
        double leverage = 0.0;
        double line = 0.0;
        MarginClearBox box;
        struct Term {
            OrderSide side;
            double volume;
            double open_price;
        };
        std::vector<Term> terms;
    };
    mutable MarginClearMemo margin_clear_;

    // Reused per event, so that the event path allocates nothing once warm.
    std::vector<std::uint64_t> handle_buffer_;
    std::vector<std::uint64_t> bracket_buffer_;
    std::vector<double> swap_buffer_;
};

}  // namespace corvane::engine
