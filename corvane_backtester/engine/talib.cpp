/*
 * Computes indicators through TA-Lib along two separate routes. The generic route reads TA-Lib's
 * abstract interface once into a table sorted by name; a caller looks up an entry and hands it to
 * run_talib, which checks the arguments, binds them to a parameter holder and runs the function.
 * The direct route calls fixed TA_* functions through one shared helper, aligned, without touching
 * the table. Both start after an unusable head of the data, let TA-Lib write compactly from that
 * point, and then move the results to the rows they belong to, with NaN around them. Apart from
 * the table, built once and then only read, the routes keep no state between calls.
 */
#include "corvane_backtester/engine/talib.hpp"

#include <ta_abstract.h>
#include <ta_common.h>
#include <ta_func.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "corvane_backtester/common/numbers.hpp"

namespace corvane::engine::talib {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips only when something remains afterwards: "inReal" loses "in", but a text equal to the
// prefix comes back whole, so a name never becomes empty. The comparison is case-sensitive.
std::string strip_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
    return std::string(text);
}

// "optInTimePeriod" -> "timeperiod", "optInSlowK_MAType" -> "slowk_matype".
std::string option_name(const char* param_name) { return lower(strip_prefix(param_name, "optIn")); }

// "inReal" -> "real", "inReal0" -> "real0", "inPeriods" -> "periods".
std::string input_name(const char* param_name) { return lower(strip_prefix(param_name, "in")); }

// "outReal" -> "real", "outRealUpperBand" -> "upperband", "outMACDSignal" -> "macdsignal".
std::string output_name(const char* param_name) {
    // Two prefixes come off in turn. "outRealUpperBand" becomes "RealUpperBand", then "UpperBand";
    // a bare "outReal" stops at "Real", so the output still has a name; "outInteger" loses only
    // "out".
    std::string rest = strip_prefix(param_name, "out");
    if (rest != "Real") rest = strip_prefix(rest, "Real");
    return lower(rest);
}

// Ties a TA-Lib price flag to the argument name that callers see.
struct PriceComponent {
    int flag;
    const char* name;
};
// The order matters twice. describe() lists a function's price arguments in this order, and
// run_talib uses the position here as the slot in its parts array, whose first six slots are
// passed on as open, high, low, close, volume and open interest. Reordering the rows would hand
// TA-Lib the wrong series without any error.
constexpr PriceComponent kPriceComponents[] = {
    {TA_IN_PRICE_OPEN, "open"},           {TA_IN_PRICE_HIGH, "high"},     {TA_IN_PRICE_LOW, "low"},
    {TA_IN_PRICE_CLOSE, "close"},         {TA_IN_PRICE_VOLUME, "volume"}, {TA_IN_PRICE_OPENINTEREST, "openinterest"},
    {TA_IN_PRICE_TIMESTAMP, "timestamp"},
};

// Turns any code other than TA_SUCCESS into a TalibCallError that names the function, the step
// that failed and TA-Lib's own name and text for the code. Every abstract-interface call that
// returns a code goes through here; the direct calls report through TalibRefusal instead.
void check(TA_RetCode code, std::string_view function, std::string_view step) {
    if (code == TA_SUCCESS) return;
    TA_RetCodeInfo info;
    TA_SetRetCodeInfo(code, &info);
    throw TalibCallError(std::string(function) + ": TA-Lib falló en " + std::string(step) + " con el código " +
                         std::to_string(static_cast<int>(code)) + " (" + info.enumStr + ": " + info.infoStr + ")");
}

// Copies TA-Lib's description of one function into plain types. Options and outputs get one entry
// per TA-Lib parameter, so their position in the vector is also the TA-Lib index that run_talib
// passes back. Inputs can get several entries per parameter and therefore carry param_index.
TalibFunction describe(const TA_FuncInfo& info) {
    TalibFunction fn;
    fn.name = info.name;
    fn.group = info.group ? info.group : "";
    fn.hint = info.hint ? info.hint : "";
    fn.handle = info.handle;
    for (unsigned i = 0; i < info.nbInput; ++i) {
        const TA_InputParameterInfo* p = nullptr;
        check(TA_GetInputParameterInfo(info.handle, i, &p), fn.name, "la descripción de entradas");
        if (p->type == TA_Input_Price) {
            // One price parameter becomes one input per flag that is set, each with the same
            // param_index. ATR, with a single high-low-close parameter, yields "high", "low" and
            // "close", all with index 0; run_talib uses the shared index to gather them again.
            for (const auto& c : kPriceComponents) {
                if (p->flags & c.flag) fn.inputs.push_back({c.name, i, c.flag, false});
            }
        } else {
            fn.inputs.push_back({input_name(p->paramName), i, 0, p->type == TA_Input_Integer});
        }
    }
    for (unsigned i = 0; i < info.nbOptInput; ++i) {
        const TA_OptInputParameterInfo* p = nullptr;
        check(TA_GetOptInputParameterInfo(info.handle, i, &p), fn.name, "la descripción de parámetros");
        TalibOption opt;
        opt.name = option_name(p->paramName);
        opt.display_name = p->displayName ? p->displayName : opt.name;
        opt.default_value = p->defaultValue;
        // dataSet is an untyped pointer whose real type follows from p->type, so each case must
        // cast to the struct that matches its own kind.
        switch (p->type) {
            case TA_OptInput_IntegerRange: {
                opt.kind = TalibOptionKind::integer_range;
                const auto* r = static_cast<const TA_IntegerRange*>(p->dataSet);
                opt.min = r->min;
                opt.max = r->max;
                break;
            }
            case TA_OptInput_RealRange: {
                opt.kind = TalibOptionKind::real_range;
                const auto* r = static_cast<const TA_RealRange*>(p->dataSet);
                opt.min = r->min;
                opt.max = r->max;
                break;
            }
            case TA_OptInput_IntegerList: {
                opt.kind = TalibOptionKind::integer_list;
                const auto* l = static_cast<const TA_IntegerList*>(p->dataSet);
                // The list values are copied as doubles next to their captions; validate_option
                // later accepts only a value equal to one of them.
                for (unsigned k = 0; k < l->nbElement; ++k)
                    opt.choices.emplace_back(l->data[k].value, l->data[k].string);
                break;
            }
            case TA_OptInput_RealList: {
                opt.kind = TalibOptionKind::real_list;
                const auto* l = static_cast<const TA_RealList*>(p->dataSet);
                for (unsigned k = 0; k < l->nbElement; ++k)
                    opt.choices.emplace_back(l->data[k].value, l->data[k].string);
                break;
            }
        }
        fn.options.push_back(std::move(opt));
    }
    for (unsigned i = 0; i < info.nbOutput; ++i) {
        const TA_OutputParameterInfo* p = nullptr;
        check(TA_GetOutputParameterInfo(info.handle, i, &p), fn.name, "la descripción de salidas");
        const bool integer = p->type == TA_Output_Integer;
        // TA-Lib tells index outputs apart only by their group: the integer outputs of the math
        // operators are positions; elsewhere they are pattern or mode codes.
        fn.outputs.push_back({output_name(p->paramName), integer, integer && fn.group == "Math Operators"});
    }
    return fn;
}

// Callback for TA_ForEachFunc; opaque is the vector that build_table passes along. It only stores
// the pointer, so describe(), which can throw, runs after TA-Lib's enumeration has returned.
void collect(const TA_FuncInfo* info, void* opaque) {
    static_cast<std::vector<const TA_FuncInfo*>*>(opaque)->push_back(info);
}

// TA_Initialize has to come before the enumeration. A failure in any step throws, so a partly
// filled table is never returned.
std::vector<TalibFunction> build_table() {
    check(TA_Initialize(), "TA-Lib", "la inicialización");
    std::vector<const TA_FuncInfo*> infos;
    check(TA_ForEachFunc(&collect, &infos), "TA-Lib", "la lista de funciones");
    std::vector<TalibFunction> table;
    table.reserve(infos.size());
    for (const TA_FuncInfo* info : infos) table.push_back(describe(*info));
    // find_talib_function does a binary search, so the table must be sorted with the same string
    // comparison that the search uses.
    std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return table;
}

// Prints integer options as whole numbers, so a message shows a period the way the user wrote it.
// The cast would drop a fraction, but validate_option calls this only after refusing non-finite
// values and, for integer options, fractional ones.
std::string option_text(const TalibOption& opt, double value) {
    if (opt.is_integer()) return common::py_repr(static_cast<long long>(value));
    return common::py_repr(value);
}

// Option value as TA-Lib will take it; refuses what TA-Lib would only answer with a bare
// "bad parameter".
void validate_option(const TalibFunction& fn, const TalibOption& opt, double value) {
    const std::string head = fn.name + ": " + opt.name + " = ";
    // Must come before the range test: NaN compares false with both limits and would pass as in
    // range.
    if (!std::isfinite(value)) {
        throw TalibArgumentError(head + common::py_repr(value) + " no es un número finito");
    }
    // Options arrive as doubles even when TA-Lib wants an int. 14.0 passes and 14.5 is refused;
    // the magnitude limit keeps the later cast to int in run_talib within range. The limit is
    // symmetric, so -2147483648 is refused too.
    if (opt.is_integer() && (value != std::trunc(value) || std::fabs(value) > 2147483647.0)) {
        throw TalibArgumentError(head + common::py_repr(value) + " debe ser un número entero");
    }
    switch (opt.kind) {
        case TalibOptionKind::integer_range:
        case TalibOptionKind::real_range:
            if (value < opt.min || value > opt.max) {
                throw TalibArgumentError(head + option_text(opt, value) + " fuera de rango [" +
                                         option_text(opt, opt.min) + ", " + option_text(opt, opt.max) + "]");
            }
            break;
        case TalibOptionKind::integer_list:
        case TalibOptionKind::real_list: {
            // Exact comparison works here because the admitted values are the doubles copied from
            // TA-Lib's own list, not computed ones.
            const bool known =
                std::any_of(opt.choices.begin(), opt.choices.end(), [&](const auto& c) { return c.first == value; });
            if (!known) {
                std::string allowed;
                for (const auto& c : opt.choices) {
                    if (!allowed.empty()) allowed += ", ";
                    allowed += option_text(opt, c.first) + " (" + c.second + ")";
                }
                throw TalibArgumentError(head + option_text(opt, value) + " no es válido (admitidos: " + allowed + ")");
            }
            break;
        }
    }
}

// Lets a unique_ptr free the parameter holder on every way out of run_talib, including the
// exceptions thrown by check().
struct HolderDeleter {
    void operator()(TA_ParamHolder* p) const { TA_ParamHolderFree(p); }
};

}  // namespace

// The function-local static makes the first caller build the table while concurrent callers wait.
// If build_table throws, nothing is stored and the next call tries again. References and pointers
// into the table stay valid because it is never modified afterwards.
const std::vector<TalibFunction>& talib_functions() {
    static const std::vector<TalibFunction> table = build_table();
    return table;
}

// lower_bound gives the first name not less than the one asked for, which may be a different
// function, hence the equality test. The match is case-sensitive: "SMA" is found, "sma" is not.
// The pointer refers into the shared table and must not be freed.
const TalibFunction* find_talib_function(std::string_view name) {
    const auto& table = talib_functions();
    auto it = std::lower_bound(table.begin(), table.end(), name,
                               [](const TalibFunction& f, std::string_view n) { return f.name < n; });
    return it != table.end() && it->name == name ? &*it : nullptr;
}

std::string talib_version() { return TA_GetVersionString(); }

// Checks first, writes later: argument counts, length and option values are settled before any
// output is touched, so a TalibArgumentError leaves the caller's buffers as they were. A
// TalibCallError comes after the outputs have been overwritten. The counts can be checked here,
// but not that each array really holds n values.
void run_talib(const TalibFunction& fn, std::span<const double* const> inputs, std::size_t n,
               std::span<const double> options, std::span<double* const> outputs) {
    if (inputs.size() != fn.inputs.size() || options.size() != fn.options.size() ||
        outputs.size() != fn.outputs.size()) {
        throw TalibArgumentError(fn.name + ": número de entradas, parámetros o salidas incorrecto");
    }
    // TA-Lib addresses rows with int, so a longer series could not be expressed in the end index
    // or the output count.
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw TalibArgumentError(fn.name + ": demasiados valores (" + std::to_string(n) + ")");
    }
    for (std::size_t k = 0; k < options.size(); ++k) validate_option(fn, fn.options[k], options[k]);

    // Filling up front covers the early return below and the rows that integer outputs never
    // reach. It also runs before the inputs are read, so an output sharing memory with an input
    // would wipe that input.
    for (double* out : outputs) std::fill(out, out + n, kNaN);

    // First index at which every input holds a number.
    std::size_t begin = 0;
    while (begin < n) {
        bool all_numbers = true;
        // All inputs must hold a number on the same row. With {NaN, NaN, 3} and {1, 2, 3}, begin
        // ends at 2. Only NaN is skipped; an infinity counts as a number here.
        for (const double* in : inputs) {
            if (std::isnan(in[begin])) {
                all_numbers = false;
                break;
            }
        }
        if (all_numbers) break;
        ++begin;
    }
    // No usable row, which includes n = 0: the outputs stay all NaN and TA-Lib is not called. Past
    // this point m is at least 1, so m - 1 below cannot wrap.
    if (begin == n) return;
    const std::size_t m = n - begin;

    TA_ParamHolder* raw = nullptr;
    check(TA_ParamHolderAlloc(static_cast<const TA_FuncHandle*>(fn.handle), &raw), fn.name, "la reserva de parámetros");
    std::unique_ptr<TA_ParamHolder, HolderDeleter> holder(raw);

    // TA-Lib keeps only the pointers it is given, so these converted copies must outlive
    // TA_CallFunc. Growing the outer vector moves the inner ones without relocating their data, so
    // pointers already handed over stay valid.
    std::vector<std::vector<int>> integer_inputs;
    // The step is taken inside the body because a price parameter uses up several entries at once.
    // For ATR, k goes from 0 straight to 3.
    for (std::size_t k = 0; k < fn.inputs.size();) {
        const TalibInput& in = fn.inputs[k];
        if (in.price_component != 0) {
            // One slot per row of kPriceComponents. Components the function did not ask for stay
            // null: for ATR only slots 1, 2 and 3 (high, low, close) are set.
            const double* parts[7] = {};
            std::size_t j = k;
            for (; j < fn.inputs.size() && fn.inputs[j].param_index == in.param_index; ++j) {
                for (std::size_t c = 0; c < std::size(kPriceComponents); ++c) {
                    if (kPriceComponents[c].flag == fn.inputs[j].price_component) parts[c] = inputs[j] + begin;
                }
            }
            check(TA_SetInputParamPricePtr(holder.get(), in.param_index, parts[0], parts[1], parts[2], parts[3],
                                           parts[4], parts[5]),
                  fn.name, "las entradas");
            k = j;
            continue;
        }
        if (in.integer) {
            std::vector<int>& values = integer_inputs.emplace_back(m);
            // Callers pass every series as doubles; this converts the usable rows to the int array
            // TA-Lib expects, dropping any fraction.
            for (std::size_t i = 0; i < m; ++i) values[i] = static_cast<int>(inputs[k][begin + i]);
            check(TA_SetInputParamIntegerPtr(holder.get(), in.param_index, values.data()), fn.name, "las entradas");
        } else {
            check(TA_SetInputParamRealPtr(holder.get(), in.param_index, inputs[k] + begin), fn.name, "las entradas");
        }
        ++k;
    }
    for (std::size_t k = 0; k < fn.options.size(); ++k) {
        const unsigned idx = static_cast<unsigned>(k);
        if (fn.options[k].is_integer()) {
            check(TA_SetOptInputParamInteger(holder.get(), idx, static_cast<int>(options[k])), fn.name,
                  "los parámetros");
        } else {
            check(TA_SetOptInputParamReal(holder.get(), idx, options[k]), fn.name, "los parámetros");
        }
    }
    // One slot per output keeps the indices aligned with fn.outputs; only integer outputs get a
    // buffer, since the caller's arrays are doubles and need a conversion after the call.
    std::vector<std::vector<int>> integer_outputs(fn.outputs.size());
    for (std::size_t k = 0; k < fn.outputs.size(); ++k) {
        const unsigned idx = static_cast<unsigned>(k);
        if (fn.outputs[k].integer) {
            integer_outputs[k].assign(m, 0);
            check(TA_SetOutputParamIntegerPtr(holder.get(), idx, integer_outputs[k].data()), fn.name, "las salidas");
        } else {
            // Real outputs are written straight into the caller's array from row begin, which
            // avoids a copy but leaves the values to be shifted afterwards.
            check(TA_SetOutputParamRealPtr(holder.get(), idx, outputs[k] + begin), fn.name, "las salidas");
        }
    }

    TA_Integer out_begin = 0;
    TA_Integer out_count = 0;
    // TA-Lib sees arrays that start at row begin, so its rows run from 0 to m - 1 inclusive and
    // out_begin is relative to begin, not to the caller's row 0.
    check(TA_CallFunc(holder.get(), 0, static_cast<TA_Integer>(m - 1), &out_begin, &out_count), fn.name, "el cálculo");

    // TA-Lib writes its out_count values from the start of each buffer; they belong at
    // begin + out_begin.
    const std::size_t first = std::min(n, begin + static_cast<std::size_t>(std::max<TA_Integer>(out_begin, 0)));
    // Since first is at most n, the subtraction cannot wrap, and first + count never passes the
    // end of the arrays. Negative counts are raised to 0 before the conversion to unsigned.
    const std::size_t count = std::min(n - first, static_cast<std::size_t>(std::max<TA_Integer>(out_count, 0)));
    for (std::size_t k = 0; k < fn.outputs.size(); ++k) {
        double* out = outputs[k];
        if (fn.outputs[k].integer) {
            // TA-Lib counts positions from row begin. With two leading NaN rows, a MAXINDEX result
            // of 3 means the caller's row 5, so begin is added; pattern and mode codes are left as
            // they are.
            const double shift = fn.outputs[k].is_index ? static_cast<double>(begin) : 0.0;
            for (std::size_t i = 0; i < count; ++i) out[first + i] = integer_outputs[k][i] + shift;
        } else {
            // The source and target ranges usually overlap, so memcpy would not do. For an SMA of
            // period 3 with n = 10 and begin = 2, TA-Lib reports out_begin 2 and out_count 6: rows
            // 2..7 move to 4..9.
            if (count > 0 && out_begin > 0) std::memmove(out + first, out + begin, count * sizeof(double));
            // After the move, the rows before first still hold the unshifted values (rows 2 and 3
            // in that example) and must be blanked, or they would pass for results.
            std::fill(out + begin, out + first, kNaN);
        }
        std::fill(out + first + count, out + n, kNaN);
    }
}

// ---- direct calls ---------------------------------------------------------------------------

TalibRefusal::TalibRefusal(std::string function, std::string info, std::string code_name)
    : common::CorvaneError("TA-Lib rechazó " + function + ": " + info + " (" + code_name + ")"),
      function_(std::move(function)),
      info_(std::move(info)),
      code_name_(std::move(code_name)) {}

// Stops at the first value that is not NaN, infinities included. Returns the full length when
// every value is NaN, and 0 for an empty input.
std::size_t leading_nan(Input in) {
    std::size_t i = 0;
    while (i < in.size() && std::isnan(in[i])) ++i;
    return i;
}

// Takes the latest first finite row, judging each input on its own. For {NaN, 1, NaN} and {NaN,
// NaN, 2} the answer is 2 even though the first input is NaN again there, unlike the scan in
// run_talib, which wants a row where all inputs are numbers. An input with no finite value counts
// with its whole length.
std::size_t leading_non_finite(std::initializer_list<Input> inputs) {
    std::size_t first = 0;
    for (Input in : inputs) {
        std::size_t i = 0;
        while (i < in.size() && !std::isfinite(in[i])) ++i;
        first = std::max(first, i);
    }
    return first;
}

namespace {

// call(end_index, &out_begin, &out_count, offset) runs the function over rows offset..n-1 and
// writes its outputs from out.data() + offset; they are moved to their rows here.
template <class Call>
void aligned(const char* function, std::size_t n, std::size_t offset, std::initializer_list<Output> outputs,
             Call call) {
    // Runs before the call reads anything, which is why an output may not overlap an input. Each
    // output needs at least n rows.
    for (Output out : outputs) std::fill(out.begin(), out.end(), kNaN);
    // Nothing to compute, so the result is all NaN. TA-Lib is not asked, so an invalid period goes
    // unreported in this case.
    if (offset >= n) return;
    TA_Integer out_begin = 0, out_count = 0;
    // The end index is inclusive and relative to offset: n = 10 and offset = 3 give 6, the last of
    // 7 rows.
    const TA_RetCode code = call(static_cast<TA_Integer>(n - offset - 1), &out_begin, &out_count, offset);
    if (code != TA_SUCCESS) {
        TA_RetCodeInfo info;
        TA_SetRetCodeInfo(code, &info);
        throw TalibRefusal(function, info.infoStr, info.enumStr);
    }
    // Converts TA-Lib's relative start to the caller's rows. With n = 10, offset = 3 and an SMA of
    // period 3, out_begin is 2 and out_count 5, so first is 5 and the values cover rows 5..9.
    const std::size_t first = std::min(n, offset + static_cast<std::size_t>(std::max<TA_Integer>(out_begin, 0)));
    const std::size_t count = std::min(n - first, static_cast<std::size_t>(std::max<TA_Integer>(out_count, 0)));
    for (Output out : outputs) {
        // Every output of one call shares the same begin and count, so each gets the same shift.
        // In the example rows 3..7 move to 5..9, an overlapping move; the fills then blank rows 3
        // and 4 and whatever follows the last value.
        if (count > 0 && first > offset) std::memmove(out.data() + first, out.data() + offset, count * sizeof(double));
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(offset), out.begin() + static_cast<std::ptrdiff_t>(first),
                  kNaN);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(first + count), out.end(), kNaN);
    }
}

using LineFunction = TA_RetCode (*)(int, int, const double[], int, int*, int*, double[]);

// Pairs a function with the name that a TalibRefusal reports for it.
struct LineEntry {
    const char* name;
    LineFunction function;
};

// Works because these functions share one signature: a single input, a single period and a single
// output. linearreg leaves the switch for the final return, so every path returns a callable
// function; a new enumerator without its own case would silently compute LINEARREG.
LineEntry line_entry(Line kind) {
    switch (kind) {
        case Line::sma:
            return {"SMA", TA_SMA};
        case Line::ema:
            return {"EMA", TA_EMA};
        case Line::wma:
            return {"WMA", TA_WMA};
        case Line::rsi:
            return {"RSI", TA_RSI};
        case Line::max:
            return {"MAX", TA_MAX};
        case Line::min:
            return {"MIN", TA_MIN};
        case Line::mom:
            return {"MOM", TA_MOM};
        case Line::roc:
            return {"ROC", TA_ROC};
        case Line::kama:
            return {"KAMA", TA_KAMA};
        case Line::tema:
            return {"TEMA", TA_TEMA};
        case Line::linearreg:
            break;
    }
    return {"LINEARREG", TA_LINEARREG};
}

}  // namespace

// The lambda adds the offset to input and output alike, so TA-Lib's row 0 is the same row in both;
// aligned relies on that when it moves the values. The other direct calls follow the same pattern.
void line(Line kind, Input in, int period, Output out, std::size_t offset) {
    const LineEntry entry = line_entry(kind);
    aligned(entry.name, in.size(), offset, {out}, [&](int end, int* begin, int* count, std::size_t at) {
        return entry.function(0, end, in.data() + at, period, begin, count, out.data() + at);
    });
}

void stddev(Input in, int period, double deviations, Output out, std::size_t offset) {
    aligned("STDDEV", in.size(), offset, {out}, [&](int end, int* begin, int* count, std::size_t at) {
        return TA_STDDEV(0, end, in.data() + at, period, deviations, begin, count, out.data() + at);
    });
}

// close sets the number of rows, so high and low must be at least as long. A true range needs the
// previous close, so period 14 gives its first value on row offset + 14.
void atr(Input high, Input low, Input close, int period, Output out, std::size_t offset) {
    aligned("ATR", close.size(), offset, {out}, [&](int end, int* begin, int* count, std::size_t at) {
        return TA_ATR(0, end, high.data() + at, low.data() + at, close.data() + at, period, begin, count,
                      out.data() + at);
    });
}

// The three bands come from one call and start on the same row. The two deviation factors are
// separate, so the bands need not be symmetric around the middle.
void bbands(Input in, int period, double deviations_up, double deviations_down, Output upper, Output middle,
            Output lower, std::size_t offset) {
    aligned("BBANDS", in.size(), offset, {upper, middle, lower}, [&](int end, int* begin, int* count, std::size_t at) {
        return TA_BBANDS(0, end, in.data() + at, period, deviations_up, deviations_down, TA_MAType_SMA, begin, count,
                         upper.data() + at, middle.data() + at, lower.data() + at);
    });
}

// The three lines start together, once the signal line exists, even though the MACD line could be
// computed earlier. With 12, 26 and 9 that is 25 + 8 = 33 rows after offset.
void macd(Input in, int fast, int slow, int signal, Output macd, Output signal_line, Output histogram,
          std::size_t offset) {
    aligned("MACD", in.size(), offset, {macd, signal_line, histogram},
            [&](int end, int* begin, int* count, std::size_t at) {
                return TA_MACD(0, end, in.data() + at, fast, slow, signal, begin, count, macd.data() + at,
                               signal_line.data() + at, histogram.data() + at);
            });
}

// The warm-ups of the three windows add up: with 5, 3 and 3, both lines start 4 + 2 + 2 = 8 rows
// after offset.
void stoch(Input high, Input low, Input close, int fast_k, int slow_k, int slow_d, Output slow_k_line,
           Output slow_d_line, std::size_t offset) {
    aligned("STOCH", close.size(), offset, {slow_k_line, slow_d_line},
            [&](int end, int* begin, int* count, std::size_t at) {
                return TA_STOCH(0, end, high.data() + at, low.data() + at, close.data() + at, fast_k, slow_k,
                                TA_MAType_SMA, slow_d, TA_MAType_SMA, begin, count, slow_k_line.data() + at,
                                slow_d_line.data() + at);
            });
}

// The name and the call are chosen by separate tests that must agree, or a refusal would name the
// wrong function; in both, whatever is not a DI falls through to ADX. ADX smooths twice and starts
// later: with period 14 its first value is 27 rows after offset, against 14 for the DI lines.
void directional(Directional kind, Input high, Input low, Input close, int period, Output out, std::size_t offset) {
    const char* name = kind == Directional::plus_di ? "PLUS_DI" : kind == Directional::minus_di ? "MINUS_DI" : "ADX";
    aligned(name, close.size(), offset, {out}, [&](int end, int* begin, int* count, std::size_t at) {
        const double* h = high.data() + at;
        const double* l = low.data() + at;
        const double* c = close.data() + at;
        if (kind == Directional::plus_di) return TA_PLUS_DI(0, end, h, l, c, period, begin, count, out.data() + at);
        if (kind == Directional::minus_di) return TA_MINUS_DI(0, end, h, l, c, period, begin, count, out.data() + at);
        return TA_ADX(0, end, h, l, c, period, begin, count, out.data() + at);
    });
}

// Needs only the rows of its own window, so period 20 gives its first value 19 rows after offset.
void cci(Input high, Input low, Input close, int period, Output out, std::size_t offset) {
    aligned("CCI", close.size(), offset, {out}, [&](int end, int* begin, int* count, std::size_t at) {
        return TA_CCI(0, end, high.data() + at, low.data() + at, close.data() + at, period, begin, count,
                      out.data() + at);
    });
}

// Results lie between -100 and 0; period 14 starts 13 rows after offset.
void willr(Input high, Input low, Input close, int period, Output out, std::size_t offset) {
    aligned("WILLR", close.size(), offset, {out}, [&](int end, int* begin, int* count, std::size_t at) {
        return TA_WILLR(0, end, high.data() + at, low.data() + at, close.data() + at, period, begin, count,
                        out.data() + at);
    });
}

// There is no close here, so high sets the number of rows and low must be at least as long. The
// first value comes one row after offset, because the starting direction is taken from two rows.
void sar(Input high, Input low, double acceleration, double maximum, Output out, std::size_t offset) {
    aligned("SAR", high.size(), offset, {out}, [&](int end, int* begin, int* count, std::size_t at) {
        return TA_SAR(0, end, high.data() + at, low.data() + at, acceleration, maximum, begin, count, out.data() + at);
    });
}

// TA-Lib writes down before up. Both are plain double arrays, so swapping them would compile and
// silently exchange the two lines.
void aroon(Input high, Input low, int period, Output down, Output up, std::size_t offset) {
    aligned("AROON", high.size(), offset, {down, up}, [&](int end, int* begin, int* count, std::size_t at) {
        return TA_AROON(0, end, high.data() + at, low.data() + at, period, begin, count, down.data() + at,
                        up.data() + at);
    });
}

}  // namespace corvane::engine::talib
