/*
 * Turns a parsed strategy spec into the source text of a MetaTrader 4 or 5 expert advisor. The
 * spec's JSON is walked once per section, and each section returns a block of text that is joined
 * into one program. Both platforms share the trading logic: platform differences sit behind
 * helpers with the same names, so the rule code calls one set of functions. Sections agree only
 * through the names they build from node id prefixes and parameter names, so a naming change must
 * be made wherever that name is written. Nothing here checks the spec, and many unrecognised
 * values fall back to a default.
 */
#include "corvane_backtester/strategies/visual/mql_generator.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/strategies/visual/detail/json_access.hpp"
#include "corvane_backtester/strategies/visual/mql_compatibility.hpp"

namespace corvane::visual {

using common::ojson;

namespace {

using detail::member;
using detail::text;

// Every local and argument name the generated functions declare.
const std::set<std::string, std::less<>> kLocals{
    "value",       "handle",     "buffer",       "shift",      "values", "lots",   "step",  "minimum",   "maximum",
    "money",       "distance",   "tick_size",    "tick_value", "digits", "moment", "parts", "direction", "scope",
    "ok",          "ticket",     "type",         "price",      "i",      "n",      "a",     "b",         "left_now",
    "left_before", "right_now",  "right_before", "now",        "older",  "entry",  "stop",  "target",    "stop_atr",
    "target_atr",  "open_price", "close_price",  "open_time",  "tick",   "reason"};

// Any number, a fraction cut toward zero (the model's own integer reader refuses fractions).
long long number_as_integer(const ojson& node, const char* key, long long fallback) {
    // 2.9 gives 2 and -2.9 gives -2; a missing or non-numeric value gives the fallback.
    const ojson& v = member(node, key);
    return v.is_number() ? v.get<long long>() : fallback;
}

// Leading and trailing blank lines removed.
std::string trimmed(const std::string& section) {
    // Only whole blank lines go from the front, so the first line with text keeps its indentation:
    // "\n  \n   x\n\n" becomes "   x". The search moves line by line because cutting all leading
    // whitespace would lose that indentation.
    std::size_t begin = 0;
    while (begin < section.size()) {
        const std::size_t eol = section.find('\n', begin);
        const std::string_view line =
            std::string_view(section).substr(begin, eol == std::string::npos ? std::string::npos : eol - begin);
        if (line.find_first_not_of(" \t") != std::string_view::npos) break;
        // The last line is blank and has no newline after it, so the section holds no text at all.
        if (eol == std::string::npos) return {};
        begin = eol + 1;
    }
    // The end never moves before begin, so a section made up only of newlines comes out empty.
    std::size_t end = section.size();
    while (end > begin && (section[end - 1] == '\n' || section[end - 1] == ' ' || section[end - 1] == '\t')) --end;
    return section.substr(begin, end - begin);
}

// Builds one advisor for one spec and target. It keeps references and pointers into the spec, so
// the spec has to outlive it. Building conditions fills created_ and conditions_; the other
// section methods are const or static and return their text.
class Generator {
public:
    Generator(const StrategySpec& spec, MqlTarget target, std::string_view run_id, std::string_view fingerprint)
        : spec_(spec), form_(spec.json), mql5_(target == MqlTarget::mql5), run_id_(run_id), fingerprint_(fingerprint) {
        // Parameter references in the spec carry ids, while the generated code needs names. The
        // identifier comes from the same function that globals() uses to declare the inputs, so a
        // reference and its declaration match.
        for (const ojson& p : member(form_, "parameters"))
            params_[text(p, "id")] = mql_safe_identifier(text(p, "name"));
        for (const ojson& i : member(form_, "indicators")) indicators_[text(i, "id")] = &i;
    }

    std::string render() {
        // Condition functions first: the bar handler names them.
        const ojson& rules = member(form_, "rules");
        // The calls are made for their side effect: each appends its text to conditions_, and the
        // returned name is dropped. They must finish before the section list below copies
        // conditions_, or the advisor would call functions it does not define.
        for (const ojson& rule : rules) condition_function(member(rule, "when"));
        std::string entries;
        for (const ojson& rule : rules) {
            if (text(rule, "kind") == "entry") entries += entry_function(rule) + "\n";
        }
        // The order here is the order in the output: inputs and state variables, then the platform
        // helpers, then the shared ones, and last the code that calls them.
        std::vector<std::string> sections{
            header(),    globals(), platform_block(), common_block(),  indicator_functions(),
            conditions_, entries,   bar_handler(),    event_handlers()};
        std::string out;
        for (const std::string& section : sections) {
            const std::string body = trimmed(section);
            // A strategy without indicators has an empty section; skipping it avoids a double gap
            // in the output.
            if (body.empty()) continue;
            if (!out.empty()) out += "\n\n";
            out += body;
        }
        return out + "\n";
    }

private:
    // ---- names and values -------------------------------------------------------------------

    std::string timeframe_constant() const {
        // A timeframe without a common constant falls back to the timeframe of the chart the
        // advisor runs on.
        return mql_timeframe_constant(spec_.timeframe).value_or("PERIOD_CURRENT");
    }

    // The parentheses keep a negative number one operand inside a larger expression, as in "entry
    // - (-5) * CVN_TickSize()".
    std::string literal(double v) const { return "(" + mql_number(v) + ")"; }

    // A literal or a parameter reference.
    std::string value(const ojson& node) const {
        // A parameter becomes the name of an input, so the user can still change it in the
        // terminal; a literal is fixed in the source. An id with no known parameter becomes "(0)".
        if (text(node, "type") == "parameter_ref") {
            const auto it = params_.find(text(node, "parameter_id"));
            return it == params_.end() ? "(0)" : it->second;
        }
        const ojson& v = member(node, "value");
        return literal(v.is_number() ? v.get<double>() : 0.0);
    }

    // The shift is passed as source text, not as a number, because loops need expressions such as
    // "1 + i". An indicator gives "CVN_Indicator_...(1)" and a price gives "iClose(CVN_Symbol,
    // CVN_TIMEFRAME, 1)".
    std::string series(const ojson& node, const std::string& shift) const {
        if (text(node, "type") == "indicator_ref") {
            return "CVN_Indicator_" + mql_node_prefix(text(node, "indicator_id")) + "(" + shift + ")";
        }
        return price_function(text(node, "field")) + "(CVN_Symbol, CVN_TIMEFRAME, " + shift + ")";
    }

    static std::string price_function(const std::string& field) {
        if (field == "open") return "iOpen";
        if (field == "high") return "iHigh";
        if (field == "low") return "iLow";
        return "iClose";
    }

    // MetaTrader counts bars backwards and shift 0 is the bar still forming. Adding 1 makes offset
    // 0 the last closed bar, so offset 2 reads shift 4 - 1 = 3, and conditions do not read
    // unfinished prices.
    static std::string shift_text(long long offset_bars) { return std::to_string(1 + offset_bars); }

    // A compare operand: a value, or a series at shift 1 + offset.
    std::string scalar(const ojson& node) const {
        if (text(node, "type") == "series_value") {
            return series(member(node, "series"), shift_text(number_as_integer(node, "offset_bars", 0)));
        }
        return value(node);
    }

    // ---- sections -----------------------------------------------------------------------------

    std::string header() const {
        std::string out;
        out += "// Generated by Corvane Backtester from an immutable tested StrategySpec snapshot.\n";
        out += std::string("// Target: ") + (mql5_ ? "MQL5" : "MQL4") + "\n";
        out += "// Source run: " + run_id_ + "\n";
        out += "// Strategy id: " + spec_.id + "\n";
        out += "// Strategy fingerprint: " + fingerprint_ + "\n";
        out += "// IMPORTANT: MetaTrader and Corvane can differ in feed, spread, slippage,\n";
        out += "// commission, swaps and broker execution. Compile and forward-test before live use.\n";
        out += "#property strict\n";
        out += "#property version   \"1.00\"\n";
        if (mql5_) out += "#include <Trade/Trade.mqh>\nCTrade CVN_Trade;\n";
        return out;
    }

    std::string globals() const {
        std::string out;
        out += "input string CVN_Symbol = \"" + spec_.symbol + "\";\n";
        // The magic number tags the advisor's own trades; the position helpers ignore trades on
        // the symbol that carry another one.
        out += "input long CVN_Magic = " + std::to_string(magic()) + ";\n";
        out += "input int CVN_MaxSlippagePoints = 20;\n";
        out += "input int CVN_BrokerUtcOffsetMinutes = 0;\n";
        out += "#define CVN_TIMEFRAME " + timeframe_constant() + "\n";
        for (const ojson& p : member(form_, "parameters")) {
            const ojson& d = member(p, "default");
            // Inputs are declared double whatever the parameter is used for, which is why periods
            // and lookbacks are cast to int where they are used.
            out += "input double " + mql_safe_identifier(text(p, "name")) + " = " +
                   mql_number(d.is_number() ? d.get<double>() : 0.0) + ";\n";
        }
        for (const ojson& rule : member(form_, "rules")) {
            // Remembers whether the entry condition held on the previous bar. It lives at global
            // level because the bar handler's locals are gone by the next bar.
            if (text(rule, "kind") == "entry")
                out += "bool CVN_Previous_" + mql_node_prefix(text(rule, "id")) + " = false;\n";
        }
        out += "datetime CVN_LastOpenTime = 0;\n";
        // Set when a close succeeds; an exit that closed a position consumes the bar for entries.
        out += "bool CVN_ClosedThisBar = false;\n";
        // Set when a condition meets a value it cannot read yet: that rule does not hold,
        // whatever its other branches say, as in the backtest.
        out += "bool CVN_NotReady = false;\n";
        if (mql5_) {
            for (const ojson& i : member(form_, "indicators")) {
                out += "int CVN_Handle_" + mql_node_prefix(text(i, "id")) + " = INVALID_HANDLE;\n";
            }
        }
        return out;
    }

    // Derives the number from the first 8 characters of the strategy id that are not hyphens, read
    // as hex, so exports of one strategy share it. The remainder keeps it within a signed 32-bit
    // int, which the MQL4 order call casts it to: ffffffff is 4294967295 and becomes 294967295. An
    // empty id gives 0; an id that does not begin with a hex digit makes std::stoull throw. A
    // different derivation would make a new export ignore positions opened by an earlier one.
    long long magic() const {
        std::string hex;
        for (char c : spec_.id) {
            if (c != '-') hex.push_back(c);
            if (hex.size() == 8) break;
        }
        return static_cast<long long>(std::stoull(hex.empty() ? "0" : hex, nullptr, 16) % 2000000000ULL);
    }

    std::string platform_block() const {
        if (mql5_) {
            // Position loops run from the last index down because a close removes an entry and
            // shifts the ones after it. PositionGetTicket also selects the position, so the reads
            // after it refer to that one. CVN_CloseSelected takes 0 for both sides, 1 for buys and
            // 2 for sells, and returns true when nothing matched. CVN_ReadHandle turns a failed
            // read into EMPTY_VALUE, which CVN_Valid later rejects.
            return R"(double CVN_Point() { return SymbolInfoDouble(CVN_Symbol, SYMBOL_POINT); }
int CVN_Digits() { return (int)SymbolInfoInteger(CVN_Symbol, SYMBOL_DIGITS); }
double CVN_TickSize() { return SymbolInfoDouble(CVN_Symbol, SYMBOL_TRADE_TICK_SIZE); }
double CVN_Equity() { return AccountInfoDouble(ACCOUNT_EQUITY); }
double CVN_Bid() {
   MqlTick tick;
   if (!SymbolInfoTick(CVN_Symbol, tick)) return 0.0;
   return tick.bid;
}
double CVN_Ask() {
   MqlTick tick;
   if (!SymbolInfoTick(CVN_Symbol, tick)) return 0.0;
   return tick.ask;
}
double CVN_ReadHandle(int handle, int buffer, int shift) {
   if (handle == INVALID_HANDLE) return EMPTY_VALUE;
   double values[];
   if (CopyBuffer(handle, buffer, shift, 1, values) != 1) return EMPTY_VALUE;
   return values[0];
}
double CVN_NormalizeLots(double lots) {
   double step = SymbolInfoDouble(CVN_Symbol, SYMBOL_VOLUME_STEP);
   double minimum = SymbolInfoDouble(CVN_Symbol, SYMBOL_VOLUME_MIN);
   double maximum = SymbolInfoDouble(CVN_Symbol, SYMBOL_VOLUME_MAX);
   if (step <= 0) return 0;
   return MathMax(minimum, MathMin(maximum, MathFloor(lots / step + 1e-9) * step));
}
double CVN_LotsForRisk(double money, double distance) {
   double tick_size = CVN_TickSize();
   double tick_value = SymbolInfoDouble(CVN_Symbol, SYMBOL_TRADE_TICK_VALUE);
   if (money <= 0 || distance <= 0 || tick_size <= 0 || tick_value <= 0) return 0;
   return CVN_NormalizeLots(money / (distance / tick_size * tick_value));
}
int CVN_PositionDirection() {
   int direction = 0;
   for (int i = PositionsTotal() - 1; i >= 0; i--) {
      ulong ticket = PositionGetTicket(i);
      if (ticket == 0) continue;
      if (PositionGetString(POSITION_SYMBOL) != CVN_Symbol || PositionGetInteger(POSITION_MAGIC) != CVN_Magic) continue;
      direction = PositionGetInteger(POSITION_TYPE) == POSITION_TYPE_BUY ? 1 : -1;
   }
   return direction;
}
bool CVN_CloseSelected(int scope) {
   bool ok = true;
   CVN_Trade.SetExpertMagicNumber(CVN_Magic);
   CVN_Trade.SetDeviationInPoints(CVN_MaxSlippagePoints);
   for (int i = PositionsTotal() - 1; i >= 0; i--) {
      ulong ticket = PositionGetTicket(i);
      if (ticket == 0) continue;
      if (PositionGetString(POSITION_SYMBOL) != CVN_Symbol || PositionGetInteger(POSITION_MAGIC) != CVN_Magic) continue;
      long type = PositionGetInteger(POSITION_TYPE);
      if (scope == 1 && type != POSITION_TYPE_BUY) continue;
      if (scope == 2 && type != POSITION_TYPE_SELL) continue;
      if (CVN_Trade.PositionClose(ticket)) CVN_ClosedThisBar = true;
      else ok = false;
   }
   return ok;
})";
        }
        // Same helper names and meanings as the MQL5 block, so the rule code does not change. Lots
        // are the money divided by the loss of one lot: 100 at risk over 0.0050, with ticks of
        // 0.00001 worth 1 each, is 100 / 500 = 0.2. The 1e-9 protects exact multiples of the step:
        // 0.3 / 0.1 is slightly under 3 in floating point and would be floored to 2 steps. The
        // trade list also holds pending orders, so order types are tested; a buy closes at the bid
        // and a sell at the ask.
        return R"(double CVN_Point() { return MarketInfo(CVN_Symbol, MODE_POINT); }
int CVN_Digits() { return (int)MarketInfo(CVN_Symbol, MODE_DIGITS); }
double CVN_TickSize() { return MarketInfo(CVN_Symbol, MODE_TICKSIZE); }
double CVN_Equity() { return AccountEquity(); }
double CVN_Bid() { return MarketInfo(CVN_Symbol, MODE_BID); }
double CVN_Ask() { return MarketInfo(CVN_Symbol, MODE_ASK); }
double CVN_NormalizeLots(double lots) {
   double step = MarketInfo(CVN_Symbol, MODE_LOTSTEP);
   double minimum = MarketInfo(CVN_Symbol, MODE_MINLOT);
   double maximum = MarketInfo(CVN_Symbol, MODE_MAXLOT);
   if (step <= 0) return 0;
   return MathMax(minimum, MathMin(maximum, MathFloor(lots / step + 1e-9) * step));
}
double CVN_LotsForRisk(double money, double distance) {
   double tick_size = CVN_TickSize();
   double tick_value = MarketInfo(CVN_Symbol, MODE_TICKVALUE);
   if (money <= 0 || distance <= 0 || tick_size <= 0 || tick_value <= 0) return 0;
   return CVN_NormalizeLots(money / (distance / tick_size * tick_value));
}
int CVN_PositionDirection() {
   int direction = 0;
   for (int i = OrdersTotal() - 1; i >= 0; i--) {
      if (!OrderSelect(i, SELECT_BY_POS, MODE_TRADES)) continue;
      if (OrderSymbol() != CVN_Symbol || OrderMagicNumber() != CVN_Magic) continue;
      if (OrderType() == OP_BUY) direction = 1;
      else if (OrderType() == OP_SELL) direction = -1;
   }
   return direction;
}
bool CVN_CloseSelected(int scope) {
   bool ok = true;
   for (int i = OrdersTotal() - 1; i >= 0; i--) {
      if (!OrderSelect(i, SELECT_BY_POS, MODE_TRADES)) continue;
      if (OrderSymbol() != CVN_Symbol || OrderMagicNumber() != CVN_Magic) continue;
      int type = OrderType();
      if (type != OP_BUY && type != OP_SELL) continue;
      if (scope == 1 && type != OP_BUY) continue;
      if (scope == 2 && type != OP_SELL) continue;
      double price = type == OP_BUY ? CVN_Bid() : CVN_Ask();
      if (OrderClose(OrderTicket(), OrderLots(), price, CVN_MaxSlippagePoints, clrNONE)) CVN_ClosedThisBar = true;
      else ok = false;
   }
   return ok;
})";
    }

    // Helpers that need no platform variant. With 3 or 5 digits a pip is ten points, otherwise
    // one. Weekdays are rotated from MetaTrader's Sunday = 0 to Monday = 0, so Sunday is (0 + 6) %
    // 7 = 6. CVN_Missing returns false so that a condition can raise the flag and leave in one
    // statement. CVN_Ready reads the flag and clears it, so one rule's missing value does not
    // spoil the next rule.
    static std::string common_block() {
        // The runtime's clock for a bar is the event that revealed it, at or after its close: the
        // open of the bar now forming (shift 0), not the open of the closed bar.
        return R"(bool CVN_Valid(double value) { return value != EMPTY_VALUE && MathIsValidNumber(value); }
double CVN_PipSize() {
   int digits = CVN_Digits();
   return (digits == 3 || digits == 5) ? CVN_Point() * 10 : CVN_Point();
}
int CVN_Hour(datetime moment) {
   MqlDateTime parts;
   TimeToStruct(moment, parts);
   return parts.hour;
}
int CVN_Weekday(datetime moment) {
   MqlDateTime parts;
   TimeToStruct(moment, parts);
   return (parts.day_of_week + 6) % 7;
}
datetime CVN_ClosedBarUtc() { return iTime(CVN_Symbol, CVN_TIMEFRAME, 0) - CVN_BrokerUtcOffsetMinutes * 60; }
bool CVN_Missing() {
   CVN_NotReady = true;
   return false;
}
bool CVN_Ready(bool value) {
   bool ready = !CVN_NotReady;
   CVN_NotReady = false;
   return ready && value;
})";
    }

    // WMA maps to MetaTrader's linear weighted average; a method other than EMA or WMA gives a
    // simple average.
    static std::string ma_method(const std::string& method) {
        if (method == "EMA") return "MODE_EMA";
        if (method == "WMA") return "MODE_LWMA";
        return "MODE_SMA";
    }

    static std::string applied_price(const ojson& source) {
        const std::string field = text(source, "field");
        if (field == "open") return "PRICE_OPEN";
        if (field == "high") return "PRICE_HIGH";
        if (field == "low") return "PRICE_LOW";
        return "PRICE_CLOSE";
    }

    // The platform call without its shift: iMA(symbol, timeframe, period, 0, method, price).
    std::string indicator_call(const ojson& node) const {
        // The text ends without a closing parenthesis because the callers differ. MQL4 passes the
        // shift in the call itself and appends ", shift)", while MQL5 gets a handle from a call
        // without a shift and appends only ")".
        const std::string type = text(node, "type");
        // The period may be an input of type double, and the platform functions take an int.
        const std::string period = "(int)(" + value(member(node, "period")) + ")";
        if (type == "moving_average") {
            return "iMA(CVN_Symbol, CVN_TIMEFRAME, " + period + ", 0, " + ma_method(text(node, "method")) + ", " +
                   applied_price(member(node, "source"));
        }
        if (type == "rsi") {
            return "iRSI(CVN_Symbol, CVN_TIMEFRAME, " + period + ", " + applied_price(member(node, "source"));
        }
        // A type other than the two above is written as an ATR, which takes no applied price.
        return "iATR(CVN_Symbol, CVN_TIMEFRAME, " + period;
    }

    // Gives both platforms the same CVN_Indicator_ function with a shift argument. On MQL5 it
    // reads a handle opened in OnInit; on MQL4 it calls the indicator directly.
    std::string indicator_functions() const {
        std::string out;
        for (const ojson& node : member(form_, "indicators")) {
            const std::string name = mql_node_prefix(text(node, "id"));
            out += "double CVN_Indicator_" + name + "(int shift) {\n";
            if (mql5_) {
                out += "   return CVN_ReadHandle(CVN_Handle_" + name + ", 0, shift);\n";
            } else {
                out += "   return " + indicator_call(node) + ", shift);\n";
            }
            out += "}\n";
        }
        return out;
    }

    // Post-order, one function per condition node id; a node met again keeps its function.
    std::string condition_function(const ojson& node) {
        // Writes the function for a condition and returns its name for the caller to use. The
        // body's text depends on the node type; the inputs of a logic node are written first.
        const std::string id = text(node, "id");
        const std::string name = "CVN_Condition_" + mql_node_prefix(id);
        // The whole id decides whether the node is known, while the function name uses only its
        // prefix. Two ids with the same prefix would therefore give two functions of one name,
        // which is why prefixes must be unique before rendering.
        if (!created_.insert(id).second) return name;
        const std::string type = text(node, "type");
        std::vector<std::string> inputs;
        if (type == "logic") {
            // The recursive calls append the inputs' functions to conditions_ before this node's
            // own, and their names are kept for the body.
            for (const ojson& input : member(node, "inputs")) inputs.push_back(condition_function(input));
        }
        std::string body;
        if (type == "compare") {
            body += "   double a = " + scalar(member(node, "left")) + ";\n";
            body += "   double b = " + scalar(member(node, "right")) + ";\n";
            // The test comes before the comparison because EMPTY_VALUE is a huge ordinary number
            // that would compare as a real one.
            body += "   if (!CVN_Valid(a) || !CVN_Valid(b)) return CVN_Missing();\n";
            body += "   return a " + comparison(text(node, "operator")) + " b;\n";
        } else if (type == "cross") {
            const long long offset = number_as_integer(node, "offset_bars", 0);
            // With offset 0 the cross is looked for between shift 2 and shift 1, the last two
            // closed bars.
            const std::string now = shift_text(offset), before = shift_text(offset + 1);
            const ojson& left = member(node, "left");
            const ojson& right = member(node, "right");
            const std::string right_type = text(right, "type");
            // The right side may be a fixed level. A value has no history, so the same text then
            // serves for both bars.
            const bool right_series = right_type == "ohlc" || right_type == "indicator_ref";
            body += "   double left_now = " + series(left, now) + ";\n";
            body += "   double left_before = " + series(left, before) + ";\n";
            body += "   double right_now = " + (right_series ? series(right, now) : value(right)) + ";\n";
            body += "   double right_before = " + (right_series ? series(right, before) : value(right)) + ";\n";
            body +=
                "   if (!CVN_Valid(left_now) || !CVN_Valid(left_before) || !CVN_Valid(right_now) || "
                "!CVN_Valid(right_before)) return CVN_Missing();\n";
            // Equality counts on the earlier bar and not on the later one, so a touch followed by
            // a move through is one cross. Upwards, a left side going 11 to 12 against a level of
            // 11 holds, while 10 to 11 does not until the next bar goes above.
            if (text(node, "operator") == "crosses_below") {
                body += "   return left_before >= right_before && left_now < right_now;\n";
            } else {
                body += "   return left_before <= right_before && left_now > right_now;\n";
            }
        } else if (type == "trend") {
            // A lookback of 3 makes three comparisons over four bars: shift 1 with 2, 2 with 3 and
            // 3 with 4. A lookback of zero or less runs no comparison and the condition holds.
            const std::string base = std::to_string(1 + number_as_integer(node, "offset_bars", 0));
            const ojson& s = member(node, "series");
            // Every value is read before the answer, as the backtest reads them all.
            body += "   int n = (int)(" + value(member(node, "lookback")) + ");\n";
            // A failed comparison only clears ok and the loop goes on. Returning at once would
            // hide a missing value further back, and the rule would then count as ready.
            body += "   bool ok = true;\n";
            body += "   for (int i = 0; i < n; i++) {\n";
            body += "      double now = " + series(s, base + " + i") + ";\n";
            body += "      double older = " + series(s, base + " + i + 1") + ";\n";
            body += "      if (!CVN_Valid(now) || !CVN_Valid(older)) return CVN_Missing();\n";
            // The comparison is strict, so two equal neighbours break both a rising and a falling
            // trend.
            body += std::string("      if (!(now ") + (text(node, "operator") == "falling" ? "<" : ">") +
                    " older)) ok = false;\n";
            body += "   }\n";
            body += "   return ok;\n";
        } else if (type == "position_state") {
            // Any state other than long or short asks for no open position.
            const std::string state = text(node, "state");
            body += std::string("   return CVN_PositionDirection() == ") +
                    (state == "long"    ? "1"
                     : state == "short" ? "-1"
                                        : "0") +
                    ";\n";
        } else if (type == "constant") {
            // Only the JSON value true gives true; a number or a text such as "true" gives false.
            body += std::string("   return ") + (member(node, "value") == ojson(true) ? "true" : "false") + ";\n";
        } else if (type == "bar_direction") {
            const std::string base = std::to_string(1 + number_as_integer(node, "offset_bars", 0));
            body += "   bool ok = true;\n";
            // The count is written into the source as a number, with 1 as the default, unlike the
            // trend's lookback, which can be an input.
            body +=
                "   for (int i = 0; i < " + std::to_string(number_as_integer(node, "consecutive", 1)) + "; i++) {\n";
            body += "      double open_price = iOpen(CVN_Symbol, CVN_TIMEFRAME, " + base + " + i);\n";
            body += "      double close_price = iClose(CVN_Symbol, CVN_TIMEFRAME, " + base + " + i);\n";
            // iOpen and iClose return 0 when the bar is not available, so a price of zero or less
            // means missing data here, not EMPTY_VALUE.
            body += "      if (open_price <= 0 || close_price <= 0) return CVN_Missing();\n";
            // A bar whose close equals its open is bearish, as in the backtest.
            if (text(node, "direction") == "bearish") {
                body += "      if (close_price > open_price) ok = false;\n";
            } else {
                body += "      if (!(close_price > open_price)) ok = false;\n";
            }
            body += "   }\n";
            body += "   return ok;\n";
        } else if (type == "time_window") {
            // The start hour is inside the window and the end hour is outside it. A window from 22
            // to 6 passes midnight and needs "n >= 22 || n < 6", since no hour satisfies both.
            // Equal hours also take that form, and 8 to 8 then covers the whole day.
            const long long start = number_as_integer(node, "start_hour", 0),
                            end = number_as_integer(node, "end_hour", 0);
            body += "   int n = CVN_Hour(CVN_ClosedBarUtc());\n";
            if (start < end) {
                body += "   return n >= " + std::to_string(start) + " && n < " + std::to_string(end) + ";\n";
            } else {
                body += "   return n >= " + std::to_string(start) + " || n < " + std::to_string(end) + ";\n";
            }
        } else if (type == "weekday") {
            // The day is numbered from Monday = 0, as CVN_Weekday returns it, and is taken after
            // the shift to UTC, so it can differ from the broker's day near midnight.
            body += "   int n = CVN_Weekday(CVN_ClosedBarUtc());\n";
            body += std::string("   return n ") + (text(node, "operator") == "is_not" ? "!=" : "==") + " " +
                    std::to_string(number_as_integer(node, "weekday", 0)) + ";\n";
        } else if (type == "logic") {
            // Every input is evaluated, none skipped: one that is not ready makes the rule not ready.
            const std::string op = text(node, "operator");
            if (op == "not") {
                // Without an input the text is "!true", so the condition is false.
                body += "   return !" + (inputs.empty() ? std::string("true") : inputs.front() + "()") + ";\n";
            } else {
                // Inputs are counted in separate statements because && and || stop early and could
                // skip a call that raises CVN_NotReady. For "and" with three inputs the test is "n
                // == 3". With no inputs, "and" holds and "or" does not.
                body += "   int n = 0;\n";
                for (const std::string& input : inputs) body += "   if (" + input + "()) n++;\n";
                body +=
                    std::string("   return n ") + (op == "or" ? "> 0" : "== " + std::to_string(inputs.size())) + ";\n";
            }
        }
        conditions_ += "bool " + name + "() {\n" + body + "}\n\n";
        return name;
    }

    // An operator that is not listed becomes "!=".
    static std::string comparison(const std::string& op) {
        if (op == "gt") return ">";
        if (op == "gte") return ">=";
        if (op == "lt") return "<";
        if (op == "lte") return "<=";
        if (op == "eq") return "==";
        return "!=";
    }

    // The protection's price for a side (+1 buy, -1 sell). The ATR read, when there is one, is
    // declared as `atr_local` before and checked with the stop.
    std::string protection(const ojson& node, bool buy, bool stop, const std::string& atr_local) const {
        // Returns an expression, not a number: the advisor works it out from its own "entry" at
        // the moment of the order.
        const std::string mode = text(node, "mode");
        const std::string v = value(member(node, "value"));
        // A price level is already absolute, so neither the side nor the entry price plays a part.
        if (mode == "price_level") return v;
        // A buy's stop and a sell's target lie below the entry, a sell's stop and a buy's target
        // above it. Both "below" cases are those where buy equals stop: true and true, or false
        // and false.
        const std::string sign = (buy == stop) ? " - " : " + ";
        if (mode == "ticks") return "entry" + sign + v + " * CVN_TickSize()";
        if (mode == "atr_multiple") return "entry" + sign + v + " * " + atr_local;
        // Any other mode is measured in pips: a buy at 1.1000 with 50 pips on a 5-digit symbol
        // puts the stop at 1.1000 - 50 * 0.0001 = 1.0950.
        return "entry" + sign + v + " * CVN_PipSize()";
    }

    std::string lots(const ojson& action) const {
        const ojson& risk = member(action, "risk");
        std::string mode = text(risk, "mode");
        std::string amount;
        // "global" takes both the mode and the amount from the strategy's money management. The
        // amount there is read as a plain number, while an action's own risk may refer to a
        // parameter.
        if (mode == "global") {
            const ojson& mm = member(form_, "money_management");
            mode = text(mm, "mode");
            const ojson& v = member(mm, "value");
            amount = literal(v.is_number() ? v.get<double>() : 0.0);
        } else {
            amount = value(member(risk, "value"));
        }
        // Fixed lots need no stop distance. The other modes use "entry" and "stop", so this text
        // must come after both are declared in the entry function.
        if (mode == "fixed_lots") return "CVN_NormalizeLots(" + amount + ")";
        if (mode == "fixed_amount") return "CVN_LotsForRisk(" + amount + ", MathAbs(entry - stop))";
        // Any remaining mode is a percentage of equity: 1 on an equity of 10000 risks 100.
        return "CVN_LotsForRisk(CVN_Equity() * " + amount + " / 100.0, MathAbs(entry - stop))";
    }

    std::string entry_function(const ojson& rule) const {
        // Only the rule's first action becomes an entry, and the function is named after that
        // action's id, not the rule's. The bar handler builds its call from the same id.
        const ojson& action = member(rule, "then")[0];
        const bool buy = text(action, "action") == "buy";
        const ojson& sl = member(action, "stop_loss");
        const ojson& tp = member(action, "take_profit");
        std::string out = "bool CVN_Enter_" + mql_node_prefix(text(action, "id")) + "() {\n";
        // A buy fills at the ask and a sell at the bid, so stop, target and lot size are measured
        // from the expected fill.
        out += std::string("   double entry = ") + (buy ? "CVN_Ask()" : "CVN_Bid()") + ";\n";
        std::string checks = "entry <= 0";
        if (text(sl, "mode") == "atr_multiple") {
            // The ATR is read from the last closed bar. It must be declared before the stop line,
            // which uses it by this name.
            out += "   double stop_atr = CVN_Indicator_" + mql_node_prefix(text(sl, "atr_indicator_id")) + "(1);\n";
            checks += " || !CVN_Valid(stop_atr)";
        }
        const bool has_target = tp.is_object();
        if (has_target && text(tp, "mode") == "atr_multiple") {
            out += "   double target_atr = CVN_Indicator_" + mql_node_prefix(text(tp, "atr_indicator_id")) + "(1);\n";
            checks += " || !CVN_Valid(target_atr)";
        }
        out += "   double stop = " + protection(sl, buy, true, "stop_atr") + ";\n";
        // MetaTrader reads a target of 0.0 as no take profit.
        out += "   double target = " + (has_target ? protection(tp, buy, false, "target_atr") : std::string("0.0")) +
               ";\n";
        // The stop must be positive while the target only has to be a valid number, because 0.0 is
        // the normal value when there is no target.
        checks += " || !CVN_Valid(stop) || stop <= 0 || !CVN_Valid(target)";
        out += "   if (" + checks + ") return false;\n";
        // Sizing follows the checks because it divides by the distance from entry to stop. A size
        // of zero means the symbol's data or the risk amount gave no usable volume, and no order
        // is sent.
        out += "   double lots = " + lots(action) + ";\n";
        out += "   if (lots <= 0) return false;\n";
        std::string comment = text(action, "comment");
        if (comment.empty()) comment = spec_.name;
        const std::string literal_comment = "\"" + mql_comment_text(comment) + "\"";
        if (mql5_) {
            out += "   CVN_Trade.SetExpertMagicNumber(CVN_Magic);\n";
            out += "   CVN_Trade.SetDeviationInPoints(CVN_MaxSlippagePoints);\n";
            // A price of 0.0 lets CTrade use the current market price; the stop and target still
            // come from the quote read above.
            out += std::string("   return CVN_Trade.") + (buy ? "Buy" : "Sell") +
                   "(lots, CVN_Symbol, 0.0, stop, target, " + literal_comment + ");\n";
        } else {
            out += std::string("   int ticket = OrderSend(CVN_Symbol, ") + (buy ? "OP_BUY" : "OP_SELL") +
                   ", lots, entry, CVN_MaxSlippagePoints, stop, target, " + literal_comment +
                   ", (int)CVN_Magic, 0, clrNONE);\n";
            // OrderSend returns -1 on failure, so any ticket from 0 up is a success.
            out += "   return ticket >= 0;\n";
        }
        out += "}\n";
        return out;
    }

    // Exits first, then ascending priority, then position in the spec.
    std::vector<const ojson*> ordered_rules() const {
        // The tuples compare left to right, so an exit of priority 200 still goes before an entry
        // of priority 1. The position in the spec makes every key different, which fixes the order
        // of equal priorities although std::sort is not stable.
        std::vector<std::pair<std::tuple<int, long long, std::size_t>, const ojson*>> keyed;
        const ojson& rules = member(form_, "rules");
        for (std::size_t i = 0; i < rules.size(); ++i) {
            keyed.push_back(
                {{text(rules[i], "kind") == "exit" ? 0 : 1, number_as_integer(rules[i], "priority", 100), i},
                 &rules[i]});
        }
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<const ojson*> out;
        for (const auto& k : keyed) out.push_back(k.second);
        return out;
    }

    std::string opposite_policy(bool buy) const {
        const ojson& policy = member(form_, "execution_policy");
        // A buy meets an opposite position only when that position is short, so a buy reads the
        // setting for shorts and a sell the one for longs. An empty setting falls back to the
        // common one.
        const std::string side = text(policy, buy ? "opposite_signal_policy_short" : "opposite_signal_policy_long");
        return side.empty() ? text(policy, "opposite_signal_policy") : side;
    }

    // Writes the handler in four passes: evaluate the rules, store the entry states, run the
    // exits, then try the entries. All conditions are evaluated before the first trade, so a
    // condition on the position sees the state at the start of the bar, whatever an exit does
    // later.
    std::string bar_handler() const {
        const auto rules = ordered_rules();
        std::string out = "void CVN_OnClosedBar() {\n";
        out += "   CVN_ClosedThisBar = false;\n";
        out += "   CVN_NotReady = false;\n";
        for (const ojson* rule : rules) {
            const std::string r = mql_node_prefix(text(*rule, "id"));
            out += "   bool CVN_Cond_" + r + " = CVN_Ready(CVN_Condition_" +
                   mql_node_prefix(text(member(*rule, "when"), "id")) + "());\n";
            if (text(*rule, "kind") == "entry") {
                // An entry fires only when its condition turns true. One that holds for three bars
                // in a row fires on the first of them and must turn false before it can fire
                // again.
                out += "   bool CVN_Fire_" + r + " = CVN_Cond_" + r + " && !CVN_Previous_" + r + ";\n";
            }
        }
        for (const ojson* rule : rules) {
            if (text(*rule, "kind") != "entry") continue;
            const std::string r = mql_node_prefix(text(*rule, "id"));
            // Stored after the firing test, which needs the old value, and on every bar, even when
            // the entry is blocked below. A signal that begins on a blocked bar is therefore used
            // up and does not fire late.
            out += "   CVN_Previous_" + r + " = CVN_Cond_" + r + ";\n";
        }
        for (const ojson* rule : rules) {
            if (text(*rule, "kind") != "exit") continue;
            // The numbers must match the scope argument of CVN_CloseSelected; a scope other than
            // long or short closes both sides.
            const std::string scope = text(member(member(*rule, "then")[0], "selector"), "scope");
            out += "   if (CVN_Cond_" + mql_node_prefix(text(*rule, "id")) + ") CVN_CloseSelected(" +
                   (scope == "long"    ? "1"
                    : scope == "short" ? "2"
                                       : "0") +
                   ");\n";
        }
        out += "   bool CVN_EntryTaken = false;\n";
        for (const ojson* rule : rules) {
            if (text(*rule, "kind") != "entry") continue;
            const std::string r = mql_node_prefix(text(*rule, "id"));
            const ojson& action = member(*rule, "then")[0];
            const bool buy = text(action, "action") == "buy";
            const std::string enter = "CVN_Enter_" + mql_node_prefix(text(action, "id")) + "()";
            // An exit that closed a position on this bar leaves no entry to this bar (exits first).
            out += "   if (!CVN_ClosedThisBar && !CVN_EntryTaken && CVN_Fire_" + r + ") {\n";
            // The direction is read again for each entry because exits may have changed it since
            // the conditions were evaluated.
            out += "      int direction = CVN_PositionDirection();\n";
            out += "      if (direction == 0) {\n";
            out += "         " + enter + ";\n";
            // The bar counts as used once an entry is attempted, whatever the order call returned,
            // so a rule of lower rank does not step in.
            out += "         CVN_EntryTaken = true;\n";
            out += "      }";
            const std::string policy = opposite_policy(buy);
            // For other policies no branch is written. The bar then stays free when a position is
            // open, as it also does when that position is on the entry's own side, and a later
            // rule may still act.
            if (policy == "close" || policy == "close_and_reverse") {
                out += std::string(" else if (direction == ") + (buy ? "-1" : "1") + ") {\n";
                if (policy == "close") {
                    out += "         CVN_CloseSelected(0);\n";
                } else {
                    // Reversing needs both a close without failures and a check that no position
                    // is left, so the new entry does not overlap the old one. CVN_ClosedThisBar is
                    // set by then but does not block this entry, because it is tested only on the
                    // way in.
                    out += "         if (CVN_CloseSelected(0) && CVN_PositionDirection() == 0) " + enter + ";\n";
                }
                out += "         CVN_EntryTaken = true;\n";
                out += "      }";
            }
            out += "\n   }\n";
        }
        out += "}\n";
        return out;
    }

    std::string event_handlers() const {
        std::string out = "int OnInit() {\n";
        if (mql5_) {
            out += "   CVN_Trade.SetExpertMagicNumber(CVN_Magic);\n";
            for (const ojson& node : member(form_, "indicators")) {
                const std::string handle = "CVN_Handle_" + mql_node_prefix(text(node, "id"));
                // Handles are opened once here and reused on each read. The ")" closes the call
                // that indicator_call leaves open.
                out += "   " + handle + " = " + indicator_call(node) + ");\n";
                // A failed handle stops the advisor at start, where otherwise its conditions would
                // stay not ready.
                out += "   if (" + handle + " == INVALID_HANDLE) return INIT_FAILED;\n";
            }
        }
        out += "   return INIT_SUCCEEDED;\n";
        out += "}\n\n";
        out += "void OnDeinit(const int reason) {\n";
        if (mql5_) {
            for (const ojson& node : member(form_, "indicators")) {
                const std::string handle = "CVN_Handle_" + mql_node_prefix(text(node, "id"));
                out += "   if (" + handle + " != INVALID_HANDLE) IndicatorRelease(" + handle + ");\n";
                out += "   " + handle + " = INVALID_HANDLE;\n";
            }
        }
        out += "}\n\n";
        // The strategy runs once per bar, on the first tick that shows a new open time. A time of
        // zero means no data yet, and the next tick tries again. The time is stored before the
        // handler runs, so a failed order is not repeated on later ticks of the same bar.
        // CVN_LastOpenTime starts at 0, so the first tick with data also runs the handler.
        out += R"(void OnTick() {
   datetime open_time = iTime(CVN_Symbol, CVN_TIMEFRAME, 0);
   if (open_time <= 0 || open_time == CVN_LastOpenTime) return;
   CVN_LastOpenTime = open_time;
   CVN_OnClosedBar();
}
)";
        return out;
    }

    const StrategySpec& spec_;
    const ojson& form_;
    bool mql5_;
    std::string run_id_;
    std::string fingerprint_;
    std::map<std::string, std::string> params_;  // parameter id -> safe identifier
    std::map<std::string, const ojson*> indicators_;
    // Ids of the conditions already written, so a condition shared by several rules is defined
    // once.
    std::set<std::string> created_;
    // Text of the condition functions, inputs before the conditions that use them.
    std::string conditions_;
};

}  // namespace

// The set compares with std::less<>, so a string_view is looked up without building a string.
bool is_mql_generator_local(std::string_view name) { return kLocals.contains(name); }

// Twelve significant digits hide binary rounding, so 0.1 + 0.2 prints as 0.3, and whole numbers
// print without a point. Small values take exponent form: 0.00001 becomes "1e-05". The buffer is
// well above the longest text this format can give.
std::string mql_number(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.12g", value);
    return buffer;
}

// Prepares text for a double-quoted MQL string. A quote would end the string early, so it becomes
// an apostrophe; a backslash would start an escape, and a line break would split the literal, so
// these become spaces.
std::string mql_comment_text(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            clean.push_back('\'');
        } else if (c == '\\' || c < 0x20 || c == 0x7F) {
            clean.push_back(' ');
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            clean.push_back(' ');  // a C1 control character, two bytes
            // Skips the second byte, so the pair leaves one space and no stray half of a UTF-8
            // character.
            ++i;
        } else {
            clean.push_back(static_cast<char>(c));
        }
    }
    // The limit is applied last, so it counts the cleaned text that ends up in the order comment.
    return common::truncate_code_points(clean, 120);
}

// Only writes text and does not run the compatibility analysis: a spec that has not passed it
// would be rendered with fallbacks instead of being refused.
std::string render_mql_advisor(const StrategySpec& spec, MqlTarget target, std::string_view source_run_id,
                               std::string_view strategy_fingerprint) {
    return Generator(spec, target, source_run_id, strategy_fingerprint).render();
}

}  // namespace corvane::visual
