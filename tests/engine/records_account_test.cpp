/*
 * Exercises the records of the engine and the money arithmetic built on them: orders and
 * positions, account margin, currency conversion, lot sizing and the reading of symbol specs.
 * Prices reach the account and risk code through a PriceProvider, either one that has none or a
 * fixed table that a test fills and changes between calls. The fast margin checks, a yes-or-no
 * bound and a box of prices, are held against the exact margin level on random accounts. They may
 * decline to answer but must not claim too much. The catalogue test changes an environment
 * variable for the whole process and has to put it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/records.hpp"
#include "engine_test_support.hpp"
#include "error_of.hpp"
#include "process.hpp"

namespace corvane::engine {
namespace {

using testing::default_specs;

using corvane::testing::error_of;

// ---- Records ------------------------------------------------------------------------------------

struct OrderCase {
    // The four inputs under test; side and symbol stay the same in each case.
    OrderType type;
    std::optional<double> price;
    std::optional<double> stop_limit_price;
    double volume;
    std::string expected;  // empty: valid
};

// The checks run as price, then stop_limit_price, then volume. Cases with two faults pin this
// order: a limit order with no price and volume 0 must complain about the price.
TEST(OrderRecord, ConstructionChecksRunInTheirOrder) {
    const std::vector<OrderCase> cases = {
        {OrderType::market, std::nullopt, std::nullopt, 1.0, ""},
        {OrderType::limit, std::nullopt, std::nullopt, 1.0, "una orden limit requiere `price`"},
        {OrderType::stop, std::nullopt, std::nullopt, 1.0, "una orden stop requiere `price`"},
        {OrderType::stop_limit, std::nullopt, std::nullopt, 1.0, "una orden stop_limit requiere `price`"},
        {OrderType::stop_limit, 1.1, std::nullopt, 1.0, "una orden stop_limit requiere `stop_limit_price`"},
        // Volume comes after the two price checks.
        {OrderType::limit, std::nullopt, std::nullopt, 0.0, "una orden limit requiere `price`"},
        {OrderType::stop_limit, 1.1, std::nullopt, -1.0, "una orden stop_limit requiere `stop_limit_price`"},
        {OrderType::market, std::nullopt, std::nullopt, 0.0, "volume debe ser positivo"},
        {OrderType::limit, 1.1, std::nullopt, -0.5, "volume debe ser positivo"},
        {OrderType::stop_limit, 1.1, 1.09, 0.1, ""},
    };
    for (const auto& c : cases) {
        // Filling in the struct checks nothing, which is why it can stand outside error_of even
        // with bad values. The checks are in make_order.
        Order o{.symbol = "EURUSD",
                .side = OrderSide::buy,
                .order_type = c.type,
                .volume = c.volume,
                .price = c.price,
                .stop_limit_price = c.stop_limit_price};
        // With nothing thrown, error_of gives the text "<no error>", which stands for a valid
        // order.
        const std::string got = error_of<InvalidArgumentError>([&] { make_order(o); });
        EXPECT_EQ(got, c.expected.empty() ? "<no error>" : c.expected) << to_string(c.type);
    }
}

TEST(OrderRecord, StoredValuesOfEnumerationsRoundTrip) {
    EXPECT_EQ(to_string(OrderSide::sell), "sell");
    EXPECT_EQ(to_string(OrderType::stop_limit), "stop_limit");
    EXPECT_EQ(to_string(OrderStatus::cancelled), "cancelled");
    // The stored texts are not the enumerator names: stop_loss is written as "sl_hit" and manual
    // as "manual_close". Runs already saved hold these texts, so a change here would stop them
    // from being read.
    const std::vector<std::pair<CloseReason, std::string>> reasons = {{CloseReason::manual, "manual_close"},
                                                                      {CloseReason::stop_loss, "sl_hit"},
                                                                      {CloseReason::take_profit, "tp_hit"},
                                                                      {CloseReason::trailing_stop, "trailing_stop"},
                                                                      {CloseReason::stop_out, "stop_out"}};
    for (const auto& [r, text] : reasons) {
        EXPECT_EQ(to_string(r), text);
        EXPECT_EQ(parse_close_reason(text), r);
    }
    // An unknown text gives an empty optional and no exception, and matching is exact: neither the
    // enumerator's own name nor upper case is accepted.
    EXPECT_EQ(parse_close_reason("manual"), std::nullopt);
    EXPECT_EQ(parse_expiry_policy("hourly_window"), ExpiryPolicy::hourly_window);
    EXPECT_EQ(parse_order_side("BUY"), std::nullopt);
    EXPECT_EQ(sign(OrderSide::sell), -1);
    EXPECT_EQ(opposite(OrderSide::buy), OrderSide::sell);
}

TEST(OrderRecord, IdentifiersAreFreshRandomHexWithTheirPrefix) {
    const std::vector<std::pair<std::string, std::string>> made = {
        {new_order_id(), "O"}, {new_position_id(), "P"}, {new_fill_id(), "F"}, {new_bracket_id(), "BR"}};
    for (const auto& [id, prefix] : made) {
        EXPECT_TRUE(common::is_prefixed_hex_id(id, prefix, 12)) << id;
    }
    EXPECT_NE(new_order_id(), new_order_id());
    // No id is given, yet each object gets one of its own, so two orders with equal fields can
    // still be told apart.
    Order a{.symbol = "EURUSD", .volume = 1.0};
    Order b{.symbol = "EURUSD", .volume = 1.0};
    EXPECT_NE(a.order_id, b.order_id);
}

TEST(PositionRecord, OpeningLevelsAndExcursionsDefaultFromTheEntry) {
    // Position is filled by designated initialisers, so it has no constructor and these defaults
    // come from the member initialisers, which run in declaration order. worst_price and
    // best_price must therefore stay declared after open_price, and the levels at open after
    // stop_loss and take_profit.
    Position p{.symbol = "EURUSD",
               .side = OrderSide::buy,
               .volume = 1.0,
               .open_price = 1.1,
               .open_time = 0,
               .stop_loss = 1.09,
               .take_profit = 1.12};
    EXPECT_EQ(p.worst_price, 1.1);
    EXPECT_EQ(p.best_price, 1.1);
    EXPECT_EQ(p.stop_loss_at_open, 1.09);
    EXPECT_EQ(p.take_profit_at_open, 1.12);
    // The level at open is a copy taken once, so moving the stop later leaves it alone.
    p.stop_loss = 1.095;
    EXPECT_EQ(p.stop_loss_at_open, 1.09);
    EXPECT_FALSE(p.is_trailing());

    Position bare{.symbol = "EURUSD", .volume = 1.0, .open_price = 1.2};
    EXPECT_FALSE(bare.stop_loss_at_open.has_value());
    EXPECT_FALSE(bare.take_profit_at_open.has_value());

    // Rebuilt from storage with the fields given, they are kept.
    Position stored{.symbol = "EURUSD",
                    .volume = 1.0,
                    .open_price = 1.2,
                    .stop_loss = 1.19,
                    .trailing_stop_points = 30.0,
                    .worst_price = 1.18,
                    .best_price = 1.25,
                    .stop_loss_at_open = 1.15};
    // The given values differ from what the defaults would be, 1.2 for the worst price and 1.19
    // for the stop at open, so a default that overwrote them would show.
    EXPECT_EQ(stored.worst_price, 1.18);
    EXPECT_EQ(stored.stop_loss_at_open, 1.15);
    EXPECT_TRUE(stored.is_trailing());
}

// ---- Account ------------------------------------------------------------------------------------

class FixedPrices : public PriceProvider {
public:
    using PriceProvider::get_bid_ask;
    // A symbol missing from the table gives an empty optional, the provider's way to say there is
    // no price. The call is counted before the lookup, so misses count too.
    std::optional<BidAsk> get_bid_ask(SymbolId symbol) const override {
        ++calls;
        auto it = prices.find(symbol_name(symbol));
        if (it == prices.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, BidAsk> prices;
    // Mutable because get_bid_ask is const; it lets a test prove that no price was asked for.
    mutable int calls = 0;
};

// The last two arguments are the margin call level and the stop-out level, in percent. Equal
// levels are allowed, as with 80 and 80, but a stop-out at 90 over a margin call at 80 is refused.
TEST(AccountRecord, ConstructionRefusesImpossibleLevels) {
    EXPECT_EQ(error_of<InvalidArgumentError>([] { Account("USD", 1000, 0.0); }), "leverage debe ser positivo");
    const std::string levels = "se requiere 0 < stop_out_level_pct <= margin_call_level_pct";
    EXPECT_EQ(error_of<InvalidArgumentError>([] { Account("USD", 1000, 100, 100, 0.0); }), levels);
    EXPECT_EQ(error_of<InvalidArgumentError>([] { Account("USD", 1000, 100, 80, 90); }), levels);
    EXPECT_EQ(error_of<InvalidArgumentError>([] { Account("USD", 1000, 100, 80, 80); }), "<no error>");
    Account a("USD", 1000);
    EXPECT_EQ(a.balance, 1000);
    EXPECT_TRUE(a.equity_curve.empty());
}

// With no margin in use the level would be a division by zero, so it is empty and not some very
// large number. Code that compares it with a limit has to handle the empty case first.
TEST(AccountRecord, WithoutPositionsNoMarginIsUsed) {
    Account a("USD", 5000, 100, 100, 50, default_specs());
    NoPrices none;
    EXPECT_EQ(a.used_margin({}, none), 0.0);
    EXPECT_FALSE(a.margin_level_pct({}, none).has_value());
    EXPECT_EQ(a.equity({}, none), 5000.0);
    const EquityPoint& pt = a.sample_equity_curve(123, {}, none);
    EXPECT_EQ(pt.free_margin, 5000.0);
    EXPECT_FALSE(pt.margin_level_pct.has_value());
    EXPECT_EQ(a.equity_curve.size(), 1u);
}

TEST(AccountRecord, PositionWithoutPriceIsWorthNothingAndUsesNoMargin) {
    Account a("USD", 5000, 100, 100, 50, default_specs());
    Position p{.symbol = "EURUSD", .side = OrderSide::buy, .volume = 1.0, .open_price = 1.1};
    NoPrices none;
    const std::vector<Position> ps = {p};
    // A missing price does not throw here: the position simply adds nothing to profit or margin,
    // so an account without prices looks as if it had no exposure.
    EXPECT_EQ(a.position_pnl(p, none), 0.0);
    EXPECT_EQ(a.used_margin(ps, none), 0.0);

    FixedPrices px;
    px.prices["EURUSD"] = {1.1010, 1.1012};
    EXPECT_NEAR(a.position_pnl(p, px), 100.0, 1e-6);  // 10 pips of one lot, valued at the bid
    // (1.1020 - 1.1012) * 0.5 lots * 100000 = 40.
    Position s{.symbol = "EURUSD", .side = OrderSide::sell, .volume = 0.5, .open_price = 1.1020};
    EXPECT_NEAR(a.position_pnl(s, px), 40.0, 1e-6);  // sells are valued at the ask
    // Margin follows the mid price: 100000 * 1 * 1.1011 / 100.
    EXPECT_NEAR(a.used_margin(ps, px), 1101.1, 1e-6);
    // Equity over used margin, in percent: 5100 / 1101.1 * 100 is about 463.
    EXPECT_NEAR(*a.margin_level_pct(ps, px), (5000 + 100.0) / 1101.1 * 100.0, 1e-6);
}

// A fixed margin per contract wins over leverage and ignores the price: 2 contracts at 300 need
// 600 whether the price is 4000 or 1. Without it the formula is contract size * lots * price /
// leverage, here 100 * 1 * 50 / 100 = 50.
TEST(AccountRecord, RequiredMarginFixedPerContractOrByLeverage) {
    SymbolSpecMap specs = default_specs();
    const common::ojson future = {
        {"contract_size", 100.0}, {"tick_size", 0.25}, {"tick_value", 25.0}, {"margin_per_contract", 300.0}};
    specs.emplace("FUT", testing::with_fields(testing::eurusd_spec(), future));
    common::ojson cfd = future;
    // Null stands for a field that is not set, which sends the symbol back to the leverage
    // formula.
    cfd["margin_per_contract"] = nullptr;
    specs.emplace("CFD", testing::with_fields(testing::eurusd_spec(), cfd));
    Account a("USD", 5000, 100, 100, 50, specs);
    NoPrices none;
    EXPECT_EQ(a.required_margin("FUT", 2.0, 4000.0, none), 600.0);
    EXPECT_EQ(a.required_margin("FUT", 2.0, 1.0, none), 600.0);
    EXPECT_EQ(a.required_margin("CFD", 1.0, 50.0, none), 50.0);
    EXPECT_THROW(a.required_margin("NOPE", 1.0, 1.0, none), SymbolNotFoundError);
}

// An account of random balance and leverage with one to four EURUSD positions opened around a
// random price, and that price with a random spread.
struct RandomAccount {
    Account account;
    BidAsk at;
    std::vector<Position> positions;
};

// Entries lie within 0.01 of the bid on either side, with volumes from 0.01 to about 5 lots and
// leverage from 1 to 500. Small balances can therefore end with negative equity, which the tests
// below need to cover.
RandomAccount random_account(std::mt19937_64& random) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Account a("USD", 100 + 100000 * unit(random), 1 + 499 * unit(random), 100, 50, default_specs());
    const double bid = 1.05 + 0.1 * unit(random);
    const BidAsk at{bid, bid + 0.0003 * unit(random)};
    std::vector<Position> ps;
    // The draw is below 1, so the cast cuts 4 * unit to 0, 1, 2 or 3 and n runs from 1 to 4.
    const int n = 1 + static_cast<int>(4 * unit(random));
    for (int i = 0; i < n; ++i) {
        ps.push_back(Position{.symbol = "EURUSD",
                              .side = unit(random) < 0.5 ? OrderSide::buy : OrderSide::sell,
                              .volume = 0.01 + 5 * unit(random),
                              .open_price = bid + 0.02 * (unit(random) - 0.5)});
    }
    return {std::move(a), at, std::move(ps)};
}

// The cheap bound never answers true where the exact level is at or below the line, and
// answers true well clear of it: a thousand random accounts, each tried at lines just below, at
// and just above its exact level, and a hundredth below it.
TEST(AccountRecord, MarginLevelBoundIsTrueOnlyAboveTheExactLevel) {
    // A fixed seed gives the same accounts on each run of the same build, so a failing trial can
    // be repeated by its number.
    std::mt19937_64 random(20241216);
    int clear = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        const RandomAccount r = random_account(random);
        const Account& a = r.account;
        const std::vector<Position>& ps = r.positions;
        FixedPrices px;
        px.prices["EURUSD"] = r.at;
        const std::optional<double> level = a.margin_state(ps, px).margin_level_pct();
        ASSERT_TRUE(level);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", level " + std::to_string(*level));
        // The answer must be false even for the line just below the level, where true would be
        // correct: that close, rounding could decide it. False therefore means "not sure", and the
        // caller has to work out the exact level. The abs keeps the last line above a negative
        // level: -200 gives -100, while adding half of -200 would give -300.
        for (const double line :
             {std::nextafter(*level, 0.0), *level, std::nextafter(*level, 1e300), *level + std::abs(*level) / 2}) {
            EXPECT_FALSE(a.margin_level_clearly_above(ps, px, line)) << line;
        }
        // Only a positive level gets lower when divided by 1.01; -101 would become -100, a line
        // above the level.
        if (*level > 0.0) {
            EXPECT_TRUE(a.margin_level_clearly_above(ps, px, *level / 1.01));
            ++clear;
        }
    }
    // Keeps the test from passing while checking little: over half of the trials must have reached
    // the true branch.
    EXPECT_GT(clear, 500);
}

// A box of prices from the bound holds what it claims: at its corners and at random prices
// inside it, the exact level of a thousand random accounts stays above the line, also with the
// line just below the level at the box's centre (where no box may be given); and around a
// level far above the line a box is found.
TEST(AccountRecord, MarginClearBoxKeepsTheExactLevelAboveTheLineEverywhereInside) {
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int boxes = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        const RandomAccount r = random_account(random);
        const Account& a = r.account;
        const std::vector<Position>& ps = r.positions;
        const BidAsk at = r.at;
        FixedPrices px;
        px.prices["EURUSD"] = at;
        const std::optional<double> level = a.margin_state(ps, px).margin_level_pct();
        ASSERT_TRUE(level);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", level " + std::to_string(*level));
        // The lines come closer and closer to the level. With a negative level the first two end
        // up above it, -150 / 1.5 being -100, and there a box would be a false claim.
        for (const double line : {*level / 1.5, *level / 1.02, std::nextafter(*level, 0.0)}) {
            const std::optional<MarginClearBox> box = a.margin_clear_box(ps, at, line);
            // Giving no box is an allowed answer, so one trial proves little by itself; the count
            // after the loop makes sure that enough boxes were tested.
            if (!box) continue;
            ++boxes;
            EXPECT_TRUE(box->holds(at));
            std::vector<BidAsk> inside;
            // Buys are valued at the bid and sells at the ask, so which corner is worst depends on
            // the mix of positions. All four pairs are tried.
            for (const double b : {box->bid_low, box->bid_high}) {
                for (const double k : {box->ask_low, box->ask_high}) inside.push_back({b, k});
            }
            for (int i = 0; i < 20; ++i) {
                // Bid and ask are drawn separately, so the ask may fall below the bid. The box
                // makes its claim for such pairs as well.
                inside.push_back({box->bid_low + (box->bid_high - box->bid_low) * unit(random),
                                  box->ask_low + (box->ask_high - box->ask_low) * unit(random)});
            }
            for (const BidAsk& p : inside) {
                ASSERT_TRUE(box->holds(p));
                px.prices["EURUSD"] = p;
                const std::optional<double> there = a.margin_state(ps, px).margin_level_pct();
                ASSERT_TRUE(there);
                EXPECT_GT(*there, line) << p.bid << " " << p.ask;
            }
            px.prices["EURUSD"] = at;
        }
        // A level above 1000 is at least ten times the line, so here declining is not accepted.
        if (*level > 1000.0) EXPECT_TRUE(a.margin_clear_box(ps, at, 100.0)) << *level;
    }
    EXPECT_GT(boxes, 500);

    // Nothing to box: no positions, positions of two symbols, a conversion, a fixed margin.
    SymbolSpecMap specs = default_specs();
    specs.emplace("FUT", testing::with_fields(testing::eurusd_spec(), {{"margin_per_contract", 300.0}}));
    specs.emplace("EURJPX", testing::with_fields(testing::eurusd_spec(), {{"quote_currency", "JPY"}}));
    Account a("USD", 5000, 100, 100, 50, specs);
    const BidAsk at{1.1, 1.1002};
    const auto one = [](const char* symbol) {
        return Position{.symbol = symbol, .side = OrderSide::buy, .volume = 0.1, .open_price = 1.1};
    };
    // The control case: the same account and price with one plain EURUSD position does get a box,
    // so each refusal below comes from the one thing it changes.
    EXPECT_TRUE(a.margin_clear_box(std::vector{one("EURUSD")}, at, 100));
    EXPECT_FALSE(a.margin_clear_box(std::vector<Position>{}, at, 100));
    // A box is one range of bids and one of asks, which cannot describe the prices of two symbols.
    EXPECT_FALSE(a.margin_clear_box(std::vector{one("EURUSD"), one("GBPUSD")}, at, 100));
    EXPECT_FALSE(a.margin_clear_box(std::vector{one("EURJPX")}, at, 100));
    EXPECT_FALSE(a.margin_clear_box(std::vector{one("FUT")}, at, 100));
    EXPECT_FALSE(a.margin_clear_box(std::vector{one("EURUSD")}, {std::nan(""), 1.1}, 100));
}

TEST(AccountRecord, MarginLevelBoundLeavesWhatItCannotTellToTheExactLevel) {
    SymbolSpecMap specs = default_specs();
    specs.emplace("FUT", testing::with_fields(testing::eurusd_spec(), {{"margin_per_contract", 300.0}}));
    specs.emplace("EURJPX", testing::with_fields(testing::eurusd_spec(), {{"quote_currency", "JPY"}}));
    Account a("USD", 5000, 100, 100, 50, specs);
    FixedPrices px;
    // USDJPY is there for the conversion of EURJPX amounts into dollars. The exact level can then
    // be worked out, while the fast bound still declines.
    px.prices = {
        {"EURUSD", {1.1, 1.1002}}, {"FUT", {1.1, 1.1002}}, {"EURJPX", {160.0, 160.02}}, {"USDJPY", {145, 145}}};
    // The opening price can be set to force a loss. At 1.7 with a bid of 1.1, 0.1 lots lose 0.6 *
    // 0.1 * 100000 = 6000, more than the balance of 5000.
    const auto one = [](const char* symbol, double open = 1.1) {
        return std::vector<Position>{
            Position{.symbol = symbol, .side = OrderSide::buy, .volume = 0.1, .open_price = open}};
    };
    EXPECT_TRUE(a.margin_level_clearly_above(one("EURUSD"), px, 100));
    // The exact level is far above the line: with no profit or loss, 5000 over a margin of 0.1 *
    // 300 = 30 is about 16667 percent. The false that follows thus says nothing about danger, only
    // that the bound does not cover this kind of symbol.
    EXPECT_TRUE(*a.margin_level_pct(one("FUT"), px) > 100);
    EXPECT_FALSE(a.margin_level_clearly_above(one("FUT"), px, 100));  // a fixed margin per contract
    EXPECT_TRUE(*a.margin_level_pct(one("EURJPX", 160), px) > 100);
    EXPECT_FALSE(a.margin_level_clearly_above(one("EURJPX", 160), px, 100));  // a conversion
    EXPECT_FALSE(a.margin_level_clearly_above({}, px, 100));                  // no margin used
    FixedPrices none;
    EXPECT_FALSE(a.margin_level_clearly_above(one("EURUSD"), none, 100));  // no price
    // A loss beyond the balance: the level is negative.
    EXPECT_FALSE(a.margin_level_clearly_above(one("EURUSD", 1.7), px, 100));
    // Equity becomes NaN, and the bound must then answer false, as it does whenever it cannot
    // tell. This comes last because it spoils the account for further checks.
    a.balance = std::nan("");
    EXPECT_FALSE(a.margin_level_clearly_above(one("EURUSD"), px, 100));
}

TEST(CurrencyConversion, OneHopThroughTheDirectOrInversePair) {
    FixedPrices px;
    EXPECT_EQ(convert_amount(12.5, "USD", "USD", px), 12.5);
    EXPECT_EQ(px.calls, 0);  // equal currencies never ask

    // The rate is the mid price, (1.09 + 1.11) / 2 = 1.10. Going from EUR to USD multiplies by it,
    // and going back uses the same pair and divides.
    px.prices["EURUSD"] = {1.09, 1.11};
    EXPECT_DOUBLE_EQ(convert_amount(100.0, "EUR", "USD", px), 110.0);
    EXPECT_DOUBLE_EQ(convert_amount(110.0, "USD", "EUR", px), 100.0);

    // Only the two direct names are tried. The EURUSD price in the table does not help, as no
    // route through a third currency is looked for.
    EXPECT_EQ(error_of<ConversionError>([&] { convert_amount(1.0, "JPY", "USD", px); }),
              "No hay precio disponible para convertir JPY -> USD (se buscó JPYUSD y USDJPY)");
}

// One request and the result it should give. The three flags are separate and can be set together,
// as when a size steps down to 0 and is then raised to the minimum.
struct LotCase {
    double equity;
    RiskMode mode;
    double risk;
    double sl_pips;
    double lots;
    bool rounded_down;
    bool clamped_min;
    bool clamped_max;
};

TEST(RiskSizing, LotsAreSteppedDownAndClamped) {
    RiskManager rm("USD", 0.01, 100.0, 0.01, default_specs());
    NoPrices none;  // EURUSD is quoted in the account currency: 10 USD per pip and lot
    // The raw size is the risk money over the stop distance times 10 USD: 12.3 / (10 * 10) =
    // 0.123, cut to 0.12. A request of 200000 gives 2000 lots, cut to the maximum of 100. With
    // zero or negative equity, percent risk has no money to size from, so the minimum comes back
    // marked as clamped but not as rounded.
    const std::vector<LotCase> cases = {
        {10000, RiskMode::fixed_amount, 12.3, 10, 0.12, true, false, false},   // raw 0.123
        {10000, RiskMode::fixed_amount, 30.0, 10, 0.3, false, false, false},   // exact multiple
        {10000, RiskMode::percent_equity, 1.0, 10, 1.0, false, false, false},  // 100 USD
        {10000, RiskMode::fixed_amount, 0.5, 10, 0.01, true, true, false},     // raw 0.005 steps to 0
        {0, RiskMode::percent_equity, 1.0, 10, 0.01, false, true, false},
        {-500, RiskMode::percent_equity, 1.0, 10, 0.01, false, true, false},
        {10000, RiskMode::fixed_amount, 200000.0, 10, 100.0, false, false, true},
    };
    for (const auto& c : cases) {
        const LotSizeResult r = rm.lot_size_for_risk("EURUSD", c.equity, c.mode, c.risk, c.sl_pips, none);
        // Compared exactly, so the stepped size has to be the same double as the literal, and 0.3
        // must not lose a step to rounding.
        EXPECT_EQ(r.lots, c.lots) << c.risk;
        EXPECT_EQ(r.rounded_down, c.rounded_down) << c.risk;
        EXPECT_EQ(r.clamped_to_min, c.clamped_min) << c.risk;
        EXPECT_EQ(r.clamped_to_max, c.clamped_max) << c.risk;
        EXPECT_EQ(r.value_per_pip_account_currency, 10.0);
        // The actual risk follows from the lots handed back and not from the request: 0.12 lots
        // over 10 pips risk 12, not 12.3.
        EXPECT_DOUBLE_EQ(r.risk_money_actual_account_currency, r.lots * c.sl_pips * 10.0);
    }
    // Clamped to the minimum, the actual risk exceeds the asked one.
    const LotSizeResult small = rm.lot_size_for_risk("EURUSD", 10000, RiskMode::fixed_amount, 0.5, 10, none);
    EXPECT_EQ(small.risk_money_account_currency, 0.5);
    // 0.01 lots * 10 pips * 10 USD = 1.0, twice the 0.5 asked for. A caller with a hard limit on
    // risk has to look at clamped_to_min.
    EXPECT_DOUBLE_EQ(small.risk_money_actual_account_currency, 1.0);
}

// Zero is refused as well as negative values. For the stop distance this also avoids a division by
// zero, since the lots are the risk money divided by it.
TEST(RiskSizing, RefusesArgumentsThatCannotSize) {
    NoPrices none;
    RiskManager rm("USD", 0.01, 100.0, 0.01, default_specs());
    EXPECT_EQ(error_of<InvalidArgumentError>(
                  [&] { rm.lot_size_for_risk("EURUSD", 1000, RiskMode::fixed_amount, 10, 0.0, none); }),
              "sl_distance_pips debe ser positivo");
    EXPECT_EQ(error_of<InvalidArgumentError>(
                  [&] { rm.lot_size_for_risk("EURUSD", 1000, RiskMode::fixed_amount, 0.0, 10, none); }),
              "risk_value debe ser positivo");
    EXPECT_EQ(error_of<InvalidArgumentError>([&] { rm.risk_for_lot_size("EURUSD", 0.0, 10, none); }),
              "lots debe ser positivo");
    EXPECT_EQ(error_of<InvalidArgumentError>([&] { rm.risk_for_lot_size("EURUSD", 1.0, -1, none); }),
              "sl_distance_pips debe ser positivo");
    EXPECT_EQ(error_of<InvalidArgumentError>([] { RiskManager("USD", 0.0); }),
              "min_lot, max_lot y lot_step deben ser positivos");
    EXPECT_EQ(error_of<InvalidArgumentError>([] { RiskManager("USD", 0.01, 100, -0.01); }),
              "min_lot, max_lot y lot_step deben ser positivos");
    EXPECT_EQ(error_of<InvalidArgumentError>([] { RiskManager("USD", 2.0, 1.0); }),
              "min_lot no puede ser mayor que max_lot");
    // A quote currency other than the account's needs a price: the journal's provider has none.
    EXPECT_THROW(rm.value_per_pip_per_lot("USDJPY", none), ConversionError);
    FixedPrices px;
    px.prices["USDJPY"] = {150.0, 150.0};
    // A pip of one lot is worth 1000 JPY, which at 150 is about 6.67 USD.
    EXPECT_DOUBLE_EQ(rm.value_per_pip_per_lot("USDJPY", px), 1000.0 / 150.0);
}

TEST(SymbolSpecReading, WithoutOwnSpecsTheProcessCatalogueAnswers) {
    // The shipped catalogue alone: no learned file of this machine takes part.
    corvane::testing::TempDir learned;
    ::setenv("CORVANE_LEARNED_SYMBOLS_ROOT", learned.path().c_str(), 1);
    // Must come after the variable is set, so that the next load of the catalogue sees the empty
    // folder and not what was loaded before.
    config::invalidate();
    NoPrices none;
    const config::SymbolSpec& shipped = config::load_symbols()->at("EURUSD");
    // Contract size * 1 lot * 1.1 / leverage, where 100 is the account's default. Taking the
    // contract size from the catalogue keeps the test independent of its value.
    const double expected = shipped.contract_size() * 1.1 / 100.0;
    Account bare("USD", 1000);
    EXPECT_NEAR(bare.required_margin("EURUSD", 1, 1.1, none), expected, 1e-9);
    EXPECT_EQ(error_of<SymbolNotFoundError>([&] { bare.required_margin("ZZZQQQ", 1, 1.1, none); }),
              "símbolo desconocido: ZZZQQQ");
    // An empty map given counts as none; a map given is the only source.
    Account empty_map("USD", 1000, 100, 100, 50, SymbolSpecMap{});
    EXPECT_NEAR(empty_map.required_margin("EURUSD", 1, 1.1, none), expected, 1e-9);
    // This map lacks EURUSD, and the call throws although the catalogue has the symbol: the two
    // sources are not combined.
    Account own("USD", 1000, 100, 100, 50, SymbolSpecMap{{"USDJPY", testing::usdjpy_spec()}});
    EXPECT_THROW(own.required_margin("EURUSD", 1, 1.1, none), SymbolNotFoundError);
    ::unsetenv("CORVANE_LEARNED_SYMBOLS_ROOT");
    // Without this, later tests in the process could go on using the catalogue loaded here. The
    // temporary folder still exists at this point, as it is removed only when the scope ends. An
    // ASSERT added above could return early and skip both cleanup lines.
    config::invalidate();
}

TEST(SymbolSpecReading, CatalogueEntriesBecomeInstrumentSpecs) {
    const auto entry = common::ojson::parse(R"({"digits": 3, "pip_size": 0.01, "tick_size": 0.001,
        "tick_value": 100, "contract_size": 100000, "base_currency": "USD", "quote_currency": "JPY",
        "commission_per_lot": 7, "spread_typical_points": 12, "swap_long": -5.5, "swap_short": 1.2,
        "swap_triple_day": "Wednesday", "volume_min": null, "margin_per_contract": 250.0, "sessions": []})");
    const InstrumentSpec s = instrument_spec(config::SymbolSpec("USDJPY", entry));
    EXPECT_EQ(s.tick_size, 0.001);
    EXPECT_EQ(s.tick_value, 100.0);
    EXPECT_EQ(s.contract_size, 100000.0);
    EXPECT_EQ(s.quote_currency, "JPY");
    EXPECT_EQ(s.commission_currency, "JPY");  // none named: the quote currency
    EXPECT_EQ(s.commission_per_lot, 7.0);
    EXPECT_EQ(s.spread_typical_points, 12.0);
    EXPECT_EQ(s.swap_long, -5.5);
    // Weekdays count from Monday as 0, so Wednesday is 2.
    EXPECT_EQ(s.triple_swap_weekday, 2);
    EXPECT_EQ(s.margin_per_contract, 250.0);

    // Money fields may be absent and count as nothing; price fields may not.
    auto bare = entry;
    for (const char* key : {"commission_per_lot", "spread_typical_points", "swap_long", "swap_short", "swap_triple_day",
                            "margin_per_contract"}) {
        bare.erase(key);
    }
    const InstrumentSpec b = instrument_spec(config::SymbolSpec("USDJPY", bare));
    EXPECT_EQ(b.commission_per_lot, 0.0);
    EXPECT_EQ(b.spread_typical_points, 0.0);
    EXPECT_EQ(b.swap_short, 0.0);
    // A missing day is -1 because 0 is taken by Monday.
    EXPECT_EQ(b.triple_swap_weekday, -1);
    // Stays empty and does not become 0: an empty value means margin by leverage, while 0 would
    // read as a fixed margin of nothing.
    EXPECT_FALSE(b.margin_per_contract.has_value());

    auto broken = entry;
    broken.erase("tick_size");
    EXPECT_EQ(error_of<config::SpecFieldError>([&] { instrument_spec(config::SymbolSpec("USDJPY", broken)); }),
              "USDJPY: falta el campo 'tick_size'");
    // Starts again from the full entry, so that the wrong type is the only fault. A money field
    // may be absent, but one that holds text is refused and not counted as zero.
    broken = entry;
    broken["commission_per_lot"] = "siete";
    EXPECT_THROW(instrument_spec(config::SymbolSpec("USDJPY", broken)), config::SpecFieldError);
}

}  // namespace
}  // namespace corvane::engine
