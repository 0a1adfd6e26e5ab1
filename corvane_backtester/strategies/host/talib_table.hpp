#pragma once

// The whole TA-Lib function table, read once from TA-Lib's abstract interface, and one generic
// call that serves every function. The Python `talib` module is built on top of it; nothing here
// touches Python.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::strategies {

// A value the caller chose wrongly: a missing or unknown argument, a length mismatch, an
// option outside its range. Python sees it as ValueError (TypeError for argument shape).
class TalibArgumentError : public common::BadInputError {
public:
    explicit TalibArgumentError(const std::string& message) : common::BadInputError(message) {}
};

// TA-Lib itself refused the call.
class TalibCallError : public common::CorvaneError {
public:
    explicit TalibCallError(const std::string& message) : common::CorvaneError(message) {}
};

// One array argument. A TA-Lib "price" input expands to one argument per component (open,
// high, low, close, volume), in that order.
struct TalibInput {
    std::string name;          // "real", "real0", "periods", "high", ...
    unsigned param_index = 0;  // TA-Lib input parameter it belongs to
    int price_component = 0;   // TA_IN_PRICE_* flag, 0 for a plain real or integer input
    bool integer = false;      // TA_Input_Integer: converted from the float array
};

enum class TalibOptionKind { integer_range, integer_list, real_range, real_list };

struct TalibOption {
    std::string name;          // "timeperiod", "nbdevup", "matype", ...
    std::string display_name;  // TA-Lib's own caption
    TalibOptionKind kind = TalibOptionKind::integer_range;
    double default_value = 0.0;
    double min = 0.0;  // ranges only
    double max = 0.0;
    std::vector<std::pair<double, std::string>> choices;  // lists only: value and caption

    bool is_integer() const { return kind == TalibOptionKind::integer_range || kind == TalibOptionKind::integer_list; }
};

struct TalibOutput {
    std::string name;  // "real", "upperband", "macdsignal", "integer", ...
    bool integer = false;
    // A position in the input arrays (MAXINDEX, MININDEX, MINMAXINDEX): always counted from the
    // start of the caller's arrays, leading NaN included.
    bool is_index = false;
};

struct TalibFunction {
    std::string name;   // "SMA"
    std::string group;  // "Overlap Studies"
    std::string hint;   // "Simple Moving Average"
    std::vector<TalibInput> inputs;
    std::vector<TalibOption> options;
    std::vector<TalibOutput> outputs;
    const void* handle = nullptr;  // TA_FuncHandle
};

// Every function of the linked TA-Lib, sorted by name. Built on first use, thread-safe.
const std::vector<TalibFunction>& talib_functions();

// The function of that name, or nullptr.
const TalibFunction* find_talib_function(std::string_view name);

// "0.6.0-dev"
std::string talib_version();

// Runs fn over n values. `inputs` holds one pointer per entry of fn.inputs, each to n values;
// `options` one value per entry of fn.options (integers as whole doubles); `outputs` one
// pointer per entry of fn.outputs, each to n writable values.
//
// Every output is as long as the input: positions TA-Lib does not define (the lookback) are
// NaN. Leading NaN in the inputs (an indicator fed with another indicator's warm-up) is
// skipped: the computation starts at the first index where every input is a number, and the
// lookback counts from there. A NaN further on is handed to TA-Lib as it is.
//
// Throws TalibArgumentError for an option outside its range or list, TalibCallError when
// TA-Lib fails. Safe to call from several threads at once.
void run_talib(const TalibFunction& fn, std::span<const double* const> inputs, std::size_t n,
               std::span<const double> options, std::span<double* const> outputs);

}  // namespace corvane::strategies
