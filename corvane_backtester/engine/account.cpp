/*
 * Turns price moves and volumes into account money for profit, margin, equity and lot sizes. A
 * SpecTable resolves an instrument at its first lookup and caches the spec with its conversion
 * routes; the account and the risk manager each hold a table, work amounts out in quote currency
 * and send them through those routes with prices read at call time. Open profit and margin are
 * recomputed from the positions handed in, so the account itself changes just its balance and
 * curve. Two cheaper bounds can show that the margin level is far above a limit without the exact
 * calculation.
 */
#include "corvane_backtester/engine/account.hpp"

#include <cmath>
#include <utility>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/engine/errors.hpp"

namespace corvane::engine {

using common::py_repr;

// ---- Conversion ---------------------------------------------------------------------------

ConversionRoute ConversionRoute::between(std::string_view from, std::string_view to) {
    // No price is needed here; whether either pair has one is found out in convert. EUR to USD
    // gives EURUSD as direct and USDEUR as inverse, while equal currencies leave both ids at 0,
    // which convert does not read.
    ConversionRoute r;
    r.from = std::string(from);
    r.to = std::string(to);
    r.identity = from == to;
    if (!r.identity) {
        r.direct = intern_symbol(r.from + r.to);
        r.inverse = intern_symbol(r.to + r.from);
    }
    return r;
}

double ConversionRoute::convert(double amount, const PriceProvider& prices) const {
    // The direct pair wins when both have prices. With only EURUSD priced at a mid of 1.25, 100
    // USD to EUR finds no USDEUR, falls to the inverse and gives 100 / 1.25 = 80.
    if (identity) return amount;
    if (auto p = prices.get_bid_ask(direct)) return amount * p->mid();
    if (auto p = prices.get_bid_ask(inverse)) return amount / p->mid();
    throw ConversionError("No hay precio disponible para convertir " + from + " -> " + to + " (se buscó " + from + to +
                          " y " + to + from + ")");
}

double convert_amount(double amount, std::string_view from_currency, std::string_view to_currency,
                      const PriceProvider& prices) {
    if (from_currency == to_currency) return amount;
    return ConversionRoute::between(from_currency, to_currency).convert(amount, prices);
}

bool converts_with_own_prices(std::string_view symbol, std::string_view from, std::string_view to) {
    if (from == to) return true;
    // With the lengths equal, a matching start and end mean the symbol is exactly the two codes
    // joined. Without this test EURXXUSD would pass for EUR and USD; with it, 8 characters against
    // 6 are refused.
    if (symbol.size() != from.size() + to.size()) return false;
    return (symbol.starts_with(from) && symbol.ends_with(to)) || (symbol.starts_with(to) && symbol.ends_with(from));
}

void require_convertible_account(std::string_view symbol, const InstrumentSpec& spec, std::string_view account,
                                 std::string_view run) {
    const std::string& quote = spec.quote_currency;
    const std::string& commission = spec.commission_currency;
    // Both currencies must reach the account, since profit and margin start in the quote currency
    // and commissions in their own.
    const auto works = [&](std::string_view a) {
        return converts_with_own_prices(symbol, quote, a) && converts_with_own_prices(symbol, commission, a);
    };
    if (works(account)) return;
    const std::string name(symbol);
    const std::string to(account);
    // When both currencies fail, the message names the quote only. When the quote converts, the
    // failure of works(account) means the commission is the one that does not.
    const bool quote_fails = !converts_with_own_prices(symbol, quote, account);
    const std::string& from = quote_fails ? quote : commission;
    std::string text = quote_fails ? name + " cotiza en " + quote : "La comisión de " + name + " se cobra en " + from;
    text += ": " + std::string(run) + " solo conoce los precios de " + name + ", así que no puede convertir " + from +
            " a la moneda de la cuenta (" + to + "), que necesitaría " + from + to + " o " + to + from + ".";
    // The quote converts to itself, so this asks only whether the commission reaches it. For
    // EURUSD with commission in EUR a USD account is suggested; with commission in JPY it is not.
    if (works(quote)) {
        text += " Elige una cuenta en " + quote + ".";
    } else if (works(commission)) {
        text += " Elige una cuenta en " + commission + ".";
    } else {
        text += " Con los precios de " + name + " solos, ninguna moneda de cuenta convierte a la vez " + quote + " y " +
                commission + ".";
    }
    throw AccountCurrencyError(text);
}

// ---- Specs -------------------------------------------------------------------------

SpecTable::SpecTable(std::optional<SymbolSpecMap> symbols, std::string account_currency)
    : symbols_(std::move(symbols)), account_currency_(std::move(account_currency)) {}

// Runs on a cache miss inside the const get, yet writes the mutable cache, so threads sharing one
// table need a lock of their own. The entry is stored last: a lookup that throws leaves nothing
// half resolved.
const ResolvedSpec& SpecTable::resolve(SymbolId symbol) const {
    auto resolved = std::make_unique<ResolvedSpec>();
    resolved->spec = find_instrument_spec(symbols_, symbol_name(symbol));
    resolved->quote_to_account = ConversionRoute::between(resolved->spec.quote_currency, account_currency_);
    resolved->commission_to_account = ConversionRoute::between(resolved->spec.commission_currency, account_currency_);
    resolved->tick_size_inverse = 1.0 / resolved->spec.tick_size;
    // Ids index the vector directly: id 7 in a table of 3 grows it to 8, and the empty slots
    // between count as misses in get. The entries sit behind pointers, so references already
    // handed out survive the growth.
    if (symbol >= by_id_.size()) by_id_.resize(symbol + 1);
    by_id_[symbol] = std::move(resolved);
    return *by_id_[symbol];
}

// ---- Account --------------------------------------------------------------------------------

Account::Account(std::string currency_, double initial_balance_, double leverage_, double margin_call_level_pct_,
                 double stop_out_level_pct_, std::optional<SymbolSpecMap> symbols)
    : currency(std::move(currency_)),
      initial_balance(initial_balance_),
      leverage(leverage_),
      margin_call_level_pct(margin_call_level_pct_),
      stop_out_level_pct(stop_out_level_pct_),
      balance(initial_balance_),
      specs_(std::move(symbols), currency) {
    // Written as a negated comparison so that NaN is refused too. Margin divides by this value.
    if (!(leverage > 0.0)) throw InvalidArgumentError("leverage debe ser positivo");
    // A falling level must reach the margin call no later than the stop-out; equal levels are
    // allowed.
    if (!(0.0 < stop_out_level_pct && stop_out_level_pct <= margin_call_level_pct)) {
        throw InvalidArgumentError("se requiere 0 < stop_out_level_pct <= margin_call_level_pct");
    }
}

double Account::price_difference_value(const ResolvedSpec& rs, double difference, OrderSide side, double volume,
                                       const PriceProvider& prices) const {
    // Counts ticks, then prices them: a buy that gains 0.0012 with tick size 0.00001, tick value 1
    // and volume 0.5 makes 120 ticks, or 60 in quote currency. The sign turns a fall into a gain
    // for a sell.
    const double quote = difference * sign(side) / rs.spec.tick_size * rs.spec.tick_value * volume;
    return rs.quote_to_account.convert(quote, prices);
}

double Account::position_pnl(const Position& position, const PriceProvider& prices) const {
    const auto px = prices.get_bid_ask(position.symbol);
    // An unpriced position counts as flat, in line with margin_state, which skips it.
    if (!px) return 0.0;
    // Valued at the side it would close on: with bid 1.1000 and ask 1.1002, a long is measured at
    // 1.1000 and a short at 1.1002.
    const double current = position.side == OrderSide::buy ? px->bid : px->ask;
    return price_difference_value(specs_.get(position.symbol), current - position.open_price, position.side,
                                  position.volume, prices);
}

namespace {

double margin_in_quote(const InstrumentSpec& spec, double volume, double price, double leverage) {
    // A fixed margin ignores price and leverage, and a stored zero counts as no fixed margin.
    // Otherwise 0.1 lots of a 100000 contract at 1.10 with leverage 100 need 100000 * 0.1 * 1.10 /
    // 100 = 110.
    if (spec.margin_per_contract && *spec.margin_per_contract != 0.0) return *spec.margin_per_contract * volume;
    return spec.contract_size * volume * price / leverage;
}

}  // namespace

double Account::required_margin(const Symbol& symbol, double volume, double price, const PriceProvider& prices) const {
    const ResolvedSpec& rs = specs_.get(symbol);
    // A fixed margin per contract also goes through the quote route, so it is taken to be in quote
    // currency.
    return rs.quote_to_account.convert(margin_in_quote(rs.spec, volume, price, leverage), prices);
}

MarginState Account::margin_state(std::span<const Position> positions, const PriceProvider& prices) const {
    // Adds up the same terms as equity() and used_margin(), so a change to the profit or margin
    // formula must be made in all of them. Profit uses the closing side of the price, margin the
    // mid.
    MarginState st{balance, 0.0};
    for (const Position& p : positions) {
        const auto px = prices.get_bid_ask(p.symbol);
        if (!px) continue;  // no price: no profit and no margin
        const ResolvedSpec& rs = specs_.get(p.symbol);
        const double current = p.side == OrderSide::buy ? px->bid : px->ask;
        st.equity += price_difference_value(rs, current - p.open_price, p.side, p.volume, prices);
        st.used_margin += rs.quote_to_account.convert(margin_in_quote(rs.spec, p.volume, px->mid(), leverage), prices);
    }
    return st;
}

bool Account::margin_level_clearly_above(std::span<const Position> positions, const PriceProvider& prices,
                                         double level_pct) const {
    // Divided once and multiplied per position; this is one source of the tiny differences from
    // margin_state that the room below absorbs.
    const double leverage_inverse = 1.0 / leverage;
    double equity = balance;
    double magnitude = std::abs(balance);  // of every term summed, for the sum's rounding
    double used = 0.0;
    for (const Position& p : positions) {
        const auto px = prices.get_bid_ask(p.symbol);
        // Gives up instead of skipping the position as margin_state does; false means undecided,
        // not that the level is low.
        if (!px) return false;
        const ResolvedSpec& rs = specs_.get(p.symbol);
        if (!rs.quote_to_account.identity || (rs.spec.margin_per_contract && *rs.spec.margin_per_contract != 0.0)) {
            return false;
        }
        const double current = p.side == OrderSide::buy ? px->bid : px->ask;
        const double pnl =
            (current - p.open_price) * sign(p.side) * rs.tick_size_inverse * rs.spec.tick_value * p.volume;
        equity += pnl;
        // Rounding error follows the size of the terms, not their sum: profits of 5000 and -4990
        // leave 10 but add 9990 here.
        magnitude += std::abs(pnl);
        used += rs.spec.contract_size * p.volume * px->mid() * leverage_inverse;
    }
    // Each term here is within a few units in the last place of margin_state's, and the sums
    // round alike: a millionth of the terms' size and a billionth of the level is room to spare.
    // Anything not finite fails the comparison.
    constexpr double kRelativeRoom = 1e-9;
    // With balance 10000 and a loss of 200, magnitude is 10200 and the floor 9800 - 0.0102 =
    // 9799.9898. If 500 is used and the level is 100, about 979999 stands against 50000 and the
    // answer is true.
    const double equity_floor = equity - 1e-6 * magnitude;
    // The level's division is multiplied out. Without margin in use there is no level to compare,
    // hence the first test.
    return used > 0.0 && equity_floor * 100.0 > level_pct * used * (1.0 + kRelativeRoom);
}

std::optional<MarginClearBox> Account::margin_clear_box(std::span<const Position> positions, BidAsk at,
                                                        double level_pct) const {
    // front() below needs at least one position, and the negated tests also turn away NaN prices.
    // The box found holds for this balance and these positions, so a caller must drop it when
    // either changes.
    if (positions.empty() || !(at.bid > 0.0) || !(at.ask > 0.0)) return std::nullopt;
    const ResolvedSpec& rs = specs_.get(positions.front().symbol);
    if (!rs.quote_to_account.identity || (rs.spec.margin_per_contract && *rs.spec.margin_per_contract != 0.0)) {
        return std::nullopt;
    }
    const double leverage_inverse = 1.0 / leverage;
    // The level falls as longs' bid and shorts' ask move against them and as the mid rises; a
    // position's loss or gain is largest in size at one end of its side's range.
    for (const double half_width : {5e-3, 5e-4}) {
        // The wide box is tried first, as it stays useful longer: around a bid of 1.1000, 0.5%
        // spans 1.0945 to 1.1055. If that fails, 0.05% spans 1.09945 to 1.10055.
        const MarginClearBox box{at.bid * (1.0 - half_width), at.bid * (1.0 + half_width), at.ask * (1.0 - half_width),
                                 at.ask * (1.0 + half_width)};
        double equity = balance;
        double magnitude = std::abs(balance);
        double used = 0.0;
        for (const Position& p : positions) {
            // The spec and both price ranges belong to the first position's symbol, so a mixed
            // list cannot be judged.
            if (p.symbol != positions.front().symbol) return std::nullopt;
            const double per_unit = rs.tick_size_inverse * rs.spec.tick_value * p.volume;
            const bool buy = p.side == OrderSide::buy;
            // With bid and ask at 1.1000, a 0.1 lot long opened there, tick size 0.00001 and tick
            // value 1, the wide box gives (1.0945 - 1.1000) * 10000 = -55.
            const double worst =
                buy ? (box.bid_low - p.open_price) * per_unit : (p.open_price - box.ask_high) * per_unit;
            const double best =
                buy ? (box.bid_high - p.open_price) * per_unit : (p.open_price - box.ask_low) * per_unit;
            equity += worst;
            // Profit inside the box lies between the two ends, so the larger size covers the
            // rounding at every price in it.
            magnitude += std::max(std::abs(worst), std::abs(best));
            // The highest mid is paired with the worst profit even where no single price gives
            // both, which can only make the test stricter.
            used += rs.spec.contract_size * p.volume * ((box.bid_high + box.ask_high) / 2.0) * leverage_inverse;
        }
        constexpr double kRelativeRoom = 1e-8;
        if (used > 0.0 && (equity - 1e-5 * magnitude) * 100.0 > level_pct * used * (1.0 + kRelativeRoom)) return box;
    }
    return std::nullopt;
}

double Account::used_margin(std::span<const Position> positions, const PriceProvider& prices) const {
    double used = 0.0;
    for (const Position& p : positions) {
        const auto px = prices.get_bid_ask(p.symbol);
        if (!px) continue;
        // Margin is taken at the mid, as in margin_state, whatever price the position was opened
        // at.
        used += required_margin(p.symbol, p.volume, px->mid(), prices);
    }
    return used;
}

double Account::equity(std::span<const Position> positions, const PriceProvider& prices) const {
    double eq = balance;
    for (const Position& p : positions) eq += position_pnl(p, prices);
    return eq;
}

std::optional<double> Account::margin_level_pct(std::span<const Position> positions,
                                                const PriceProvider& prices) const {
    return margin_state(positions, prices).margin_level_pct();
}

const EquityPoint& Account::sample_equity_curve(UtcMicros timestamp, std::span<const Position> positions,
                                                const PriceProvider& prices) {
    const MarginState st = margin_state(positions, prices);
    EquityPoint point;
    point.timestamp_utc = timestamp;
    point.balance = balance;
    point.equity = st.equity;
    point.used_margin = st.used_margin;
    point.free_margin = st.equity - st.used_margin;
    point.margin_level_pct = st.margin_level_pct();
    equity_curve.push_back(point);
    // The reference points into the vector: a later sample or restore can invalidate it, so copy
    // the point to keep it.
    return equity_curve.back();
}

void Account::restore_state(const AccountSnapshot& snapshot) {
    balance = snapshot.account_balance;
    // Only ever cuts points sampled after the snapshot. A curve already shorter is left alone,
    // since resize would pad it with default points.
    if (equity_curve.size() > snapshot.equity_len) equity_curve.resize(snapshot.equity_len);
}

void Account::restore_saved(double stored_balance, std::vector<EquityPoint> points) {
    balance = stored_balance;
    equity_curve = std::move(points);
}

// ---- Risk -----------------------------------------------------------------------------------

std::string_view to_string(RiskMode mode) {
    // These names are the ones parse_risk_mode accepts, so both functions must change together for
    // a mode to survive the round trip.
    return mode == RiskMode::percent_equity ? "percent_equity" : "fixed_amount";
}

std::optional<RiskMode> parse_risk_mode(std::string_view text) {
    // The match is exact, case included; other text gives no value and the caller decides what to
    // do.
    if (text == "percent_equity") return RiskMode::percent_equity;
    if (text == "fixed_amount") return RiskMode::fixed_amount;
    return std::nullopt;
}

RiskManager::RiskManager(std::string account_currency, double min_lot, double max_lot, double lot_step,
                         std::optional<SymbolSpecMap> symbols)
    : account_currency_(std::move(account_currency)),
      min_lot_(min_lot),
      max_lot_(max_lot),
      lot_step_(lot_step),
      specs_(std::move(symbols), account_currency_) {
    check_lot_limits(min_lot, max_lot, lot_step);
}

void check_lot_limits(double min_lot, double max_lot, double lot_step) {
    // The negated tests catch NaN as well. A zero step would otherwise reach the division in
    // lot_size_for_risk.
    if (!(min_lot > 0.0) || !(max_lot > 0.0) || !(lot_step > 0.0)) {
        throw InvalidArgumentError("min_lot, max_lot y lot_step deben ser positivos");
    }
    // Equal limits are allowed and pin each size to that one value.
    if (min_lot > max_lot) throw InvalidArgumentError("min_lot no puede ser mayor que max_lot");
}

double RiskManager::value_per_pip_per_lot(const Symbol& symbol, const PriceProvider& prices) const {
    const ResolvedSpec& rs = specs_.get(symbol);
    // Ticks per pip times tick value: 0.0001 / 0.00001 * 1 = 10 in quote currency for one lot,
    // then converted at the current price.
    return rs.quote_to_account.convert(rs.spec.pip_size / rs.spec.tick_size * rs.spec.tick_value, prices);
}

double RiskManager::risk_for_lot_size(const Symbol& symbol, double lots, double sl_distance_pips,
                                      const PriceProvider& prices) const {
    if (!(lots > 0.0)) throw InvalidArgumentError("lots debe ser positivo");
    if (!(sl_distance_pips > 0.0)) throw InvalidArgumentError("sl_distance_pips debe ser positivo");
    // 0.5 lots with a stop 20 pips away at 10 per pip risk 100. The lots need not fit the step or
    // limits here.
    return lots * sl_distance_pips * value_per_pip_per_lot(symbol, prices);
}

LotSizeResult RiskManager::lot_size_for_risk(const Symbol& symbol, double equity, RiskMode risk_mode, double risk_value,
                                             double sl_distance_pips, const PriceProvider& prices) const {
    if (!(sl_distance_pips > 0.0)) throw InvalidArgumentError("sl_distance_pips debe ser positivo");
    if (!(risk_value > 0.0)) throw InvalidArgumentError("risk_value debe ser positivo");
    // A percentage is given as 1 for 1%: equity 10000 risks 100. In the fixed mode equity is not
    // used.
    const double risk_money = risk_mode == RiskMode::percent_equity ? equity * risk_value / 100.0 : risk_value;
    const double vpp = value_per_pip_per_lot(symbol, prices);
    // Risking 100 over 30 pips at 10 per pip gives 0.3333 lots, which a step of 0.01 brings down
    // to 0.33.
    const double raw = risk_money / (sl_distance_pips * vpp);
    // The 1e-9 keeps an exact multiple from falling one step short through rounding noise.
    const double stepped = std::floor(raw / lot_step_ + 1e-9) * lot_step_;
    LotSizeResult r;
    // The tolerance keeps rounding noise from being reported as a reduction.
    r.rounded_down = stepped < raw - 1e-9;
    // Judged on the stepped size: raw 0.004 steps to 0, so a minimum of 0.01 is used and the real
    // risk ends above the one asked for.
    r.clamped_to_min = stepped < min_lot_;
    r.clamped_to_max = stepped > max_lot_;
    const double lots = r.clamped_to_min ? min_lot_ : (r.clamped_to_max ? max_lot_ : stepped);
    // Multiplying by the step can leave binary noise in the last digits; eight decimals remove it.
    r.lots = common::py_round(lots, 8);
    r.risk_money_account_currency = risk_money;
    // Worked out from the final lots, so stepping and clamping show: 0.33 lots over 30 pips at 10
    // per pip risk 99, not the 100 requested.
    r.risk_money_actual_account_currency = risk_for_lot_size(symbol, r.lots, sl_distance_pips, prices);
    r.value_per_pip_account_currency = vpp;
    return r;
}

}  // namespace corvane::engine
