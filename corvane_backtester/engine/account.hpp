#pragma once

// Prices turned into money in the account's currency: the account with its balance and equity
// curve, one-hop currency conversion, and lot sizing by risk.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/engine/price_event.hpp"
#include "corvane_backtester/engine/records.hpp"
#include "corvane_backtester/engine/symbols.hpp"

namespace corvane::engine {

// How a quote-currency amount becomes an account-currency one, resolved once per instrument.
struct ConversionRoute {
    bool identity = true;
    SymbolId direct = 0;   // "{from}{to}": multiply by its mid
    SymbolId inverse = 0;  // "{to}{from}": divide by its mid
    std::string from;
    std::string to;

    static ConversionRoute between(std::string_view from, std::string_view to);
    double convert(double amount, const PriceProvider& prices) const;  // ConversionError
};

// amount in from_currency -> to_currency, through the direct or the inverse pair only.
double convert_amount(double amount, std::string_view from_currency, std::string_view to_currency,
                      const PriceProvider& prices);

// Whether a run that processes the prices of `symbol` alone can turn `from_currency` into
// `to_currency`: equal currencies, or the symbol is the direct or the inverse pair itself.
bool converts_with_own_prices(std::string_view symbol, std::string_view from_currency, std::string_view to_currency);

// Refuses, before a one-symbol run starts, an account currency into which the broker could not
// convert the symbol's quote or commission currency with that symbol's own prices (it knows no
// others): AccountCurrencyError naming the currency that fails and the account to choose. `run`
// names what is refused in the message ("el backtest", "la sesión").
void require_convertible_account(std::string_view symbol, const InstrumentSpec& spec, std::string_view account_currency,
                                 std::string_view run = "el backtest");

// InvalidArgumentError "min_lot, max_lot y lot_step deben ser positivos", or "min_lot no puede ser
// mayor que max_lot": the volume limits a risk manager refuses.
void check_lot_limits(double min_lot, double max_lot, double lot_step);

// A spec with what the per-event path needs already worked out.
struct ResolvedSpec {
    InstrumentSpec spec;
    ConversionRoute quote_to_account;
    ConversionRoute commission_to_account;
    double tick_size_inverse = 0.0;  // for bounds only: exact amounts divide by the tick size
};

// Specs of one owner (account, broker, risk manager), looked up by symbol id: the given
// map when it is not empty, else the process catalogue; each symbol is resolved once. Unknown
// symbols: SymbolNotFoundError.
class SpecTable {
public:
    SpecTable(std::optional<SymbolSpecMap> symbols, std::string account_currency);
    // Copies share nothing: the copy resolves its own cache again.
    SpecTable(const SpecTable& other) : symbols_(other.symbols_), account_currency_(other.account_currency_) {}
    SpecTable& operator=(const SpecTable& other) {
        if (this != &other) {
            symbols_ = other.symbols_;
            account_currency_ = other.account_currency_;
            by_id_.clear();
        }
        return *this;
    }
    SpecTable(SpecTable&&) noexcept = default;
    SpecTable& operator=(SpecTable&&) noexcept = default;

    const ResolvedSpec& get(SymbolId symbol) const {
        if (symbol < by_id_.size() && by_id_[symbol]) [[likely]]
            return *by_id_[symbol];
        return resolve(symbol);
    }
    const ResolvedSpec& get(const Symbol& symbol) const { return get(symbol.id()); }
    const std::optional<SymbolSpecMap>& symbols() const { return symbols_; }

private:
    const ResolvedSpec& resolve(SymbolId symbol) const;

    std::optional<SymbolSpecMap> symbols_;
    std::string account_currency_;
    mutable std::vector<std::unique_ptr<ResolvedSpec>> by_id_;
};

struct EquityPoint {
    UtcMicros timestamp_utc = 0;
    double balance = 0.0;
    double equity = 0.0;
    double used_margin = 0.0;
    double free_margin = 0.0;
    std::optional<double> margin_level_pct;  // absent while no margin is in use

    bool operator==(const EquityPoint&) const = default;
};

struct AccountSnapshot {
    double account_balance = 0.0;
    std::size_t equity_len = 0;
};

struct MarginState {
    double equity = 0.0;
    double used_margin = 0.0;
    std::optional<double> margin_level_pct() const {
        if (used_margin > 0.0) return equity / used_margin * 100.0;
        return std::nullopt;
    }
};

// Bid and ask bounds of one symbol, both ends included.
struct MarginClearBox {
    double bid_low = 0.0;
    double bid_high = 0.0;
    double ask_low = 0.0;
    double ask_high = 0.0;

    bool holds(const BidAsk& px) const {
        return px.bid >= bid_low && px.bid <= bid_high && px.ask >= ask_low && px.ask <= ask_high;
    }
};

class Account {
public:
    Account(std::string currency, double initial_balance, double leverage = 100.0, double margin_call_level_pct = 100.0,
            double stop_out_level_pct = 50.0, std::optional<SymbolSpecMap> symbols = std::nullopt);

    std::string currency;
    double initial_balance;
    double leverage;
    double margin_call_level_pct;
    double stop_out_level_pct;
    double balance;  // realised money: commissions, closed profit and swaps
    std::vector<EquityPoint> equity_curve;

    const std::optional<SymbolSpecMap>& symbols() const { return specs_.symbols(); }
    const SpecTable& specs() const { return specs_; }

    // Money of a price difference for a volume, in the account currency.
    double price_difference_value(const ResolvedSpec& spec, double difference, OrderSide side, double volume,
                                  const PriceProvider& prices) const;

    double position_pnl(const Position& position, const PriceProvider& prices) const;
    double required_margin(const Symbol& symbol, double volume, double price, const PriceProvider& prices) const;
    double used_margin(std::span<const Position> positions, const PriceProvider& prices) const;
    double equity(std::span<const Position> positions, const PriceProvider& prices) const;
    std::optional<double> margin_level_pct(std::span<const Position> positions, const PriceProvider& prices) const;
    // Equity and used margin in one pass.
    MarginState margin_state(std::span<const Position> positions, const PriceProvider& prices) const;
    // True only when margin_state's level is certainly above `level_pct`: worked out without its
    // divisions, with room far wider than their rounding. False when it cannot tell cheaply (a
    // position without a price, a conversion, a fixed margin per contract, a level near the
    // line, no margin used); margin_state then decides.
    bool margin_level_clearly_above(std::span<const Position> positions, const PriceProvider& prices,
                                    double level_pct) const;
    // Prices of one symbol around `at` within which margin_state's level stays certainly above
    // `level_pct` for these positions (all of that symbol) and this balance: the box's worst
    // corner passes the bound above with ten times its room. None when no box around `at` would.
    std::optional<MarginClearBox> margin_clear_box(std::span<const Position> positions, BidAsk at,
                                                   double level_pct) const;

    const EquityPoint& sample_equity_curve(UtcMicros timestamp, std::span<const Position> positions,
                                           const PriceProvider& prices);

    AccountSnapshot capture_state() const { return {balance, equity_curve.size()}; }
    void restore_state(const AccountSnapshot& snapshot);
    // Resume: the stored balance and equity curve replace the current ones.
    void restore_saved(double stored_balance, std::vector<EquityPoint> points);

private:
    SpecTable specs_;
};

enum class RiskMode : std::uint8_t { percent_equity, fixed_amount };
std::string_view to_string(RiskMode mode);
std::optional<RiskMode> parse_risk_mode(std::string_view text);

struct LotSizeResult {
    double lots = 0.0;
    double risk_money_account_currency = 0.0;
    double risk_money_actual_account_currency = 0.0;
    double value_per_pip_account_currency = 0.0;
    bool rounded_down = false;
    bool clamped_to_min = false;
    bool clamped_to_max = false;

    bool operator==(const LotSizeResult&) const = default;
};

inline constexpr double DEFAULT_MIN_LOT = 0.01;
inline constexpr double DEFAULT_MAX_LOT = 100.0;
inline constexpr double DEFAULT_LOT_STEP = 0.01;

class RiskManager {
public:
    explicit RiskManager(std::string account_currency, double min_lot = DEFAULT_MIN_LOT,
                         double max_lot = DEFAULT_MAX_LOT, double lot_step = DEFAULT_LOT_STEP,
                         std::optional<SymbolSpecMap> symbols = std::nullopt);

    const std::string& account_currency() const { return account_currency_; }
    double min_lot() const { return min_lot_; }
    double max_lot() const { return max_lot_; }
    double lot_step() const { return lot_step_; }

    double value_per_pip_per_lot(const Symbol& symbol, const PriceProvider& prices) const;
    LotSizeResult lot_size_for_risk(const Symbol& symbol, double equity, RiskMode risk_mode, double risk_value,
                                    double sl_distance_pips, const PriceProvider& prices) const;
    double risk_for_lot_size(const Symbol& symbol, double lots, double sl_distance_pips,
                             const PriceProvider& prices) const;

private:
    std::string account_currency_;
    double min_lot_;
    double max_lot_;
    double lot_step_;
    SpecTable specs_;
};

}  // namespace corvane::engine
