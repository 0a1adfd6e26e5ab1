#pragma once

// The program's one way into TA-Lib. The whole function table, read once from TA-Lib's abstract
// interface, with one generic call that serves every function (the Python `talib` module of coded
// strategies is built on it); and direct calls of the fixed functions that chart studies and the
// visual runtime compute, aligned to their inputs. No TA-Lib type appears here.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::engine::talib {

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

// ---- direct calls ---------------------------------------------------------------------------

using Input = std::span<const double>;
using Output = std::span<double>;

// TA-Lib refused a direct call (a period outside its range, most often).
class TalibRefusal : public common::CorvaneError {
public:
    TalibRefusal(std::string function, std::string info, std::string code_name);
    const std::string& function() const { return function_; }
    const std::string& info() const { return info_; }            // TA-Lib's description of its code
    const std::string& code_name() const { return code_name_; }  // "TA_BAD_PARAM", ...

private:
    std::string function_, info_, code_name_;
};

// The rows before the first number of `in` (NaN skipped).
std::size_t leading_nan(Input in);
// The rows before every input has had its first finite value.
std::size_t leading_non_finite(std::initializer_list<Input> inputs);

// Each call reads rows offset..n-1 of its inputs, n the length of the last input named (close of
// high-low-close, high of high-low), and writes each whole output: what TA-Lib defines at its
// place, NaN before and after. Outputs must not overlap the inputs. Several threads may call at
// once: TA-Lib's globals stay as zero-initialised (no unstable periods, default compatibility).

enum class Line { sma, ema, wma, rsi, max, min, mom, roc, kama, tema, linearreg };

void line(Line kind, Input in, int period, Output out, std::size_t offset = 0);
void stddev(Input in, int period, double deviations, Output out, std::size_t offset = 0);
void atr(Input high, Input low, Input close, int period, Output out, std::size_t offset = 0);
// Simple-average middle band.
void bbands(Input in, int period, double deviations_up, double deviations_down, Output upper, Output middle,
            Output lower, std::size_t offset = 0);
void macd(Input in, int fast, int slow, int signal, Output macd, Output signal_line, Output histogram,
          std::size_t offset = 0);
// Both smoothings simple averages.
void stoch(Input high, Input low, Input close, int fast_k, int slow_k, int slow_d, Output slow_k_line,
           Output slow_d_line, std::size_t offset = 0);
enum class Directional { adx, plus_di, minus_di };
void directional(Directional kind, Input high, Input low, Input close, int period, Output out, std::size_t offset = 0);
void cci(Input high, Input low, Input close, int period, Output out, std::size_t offset = 0);
void willr(Input high, Input low, Input close, int period, Output out, std::size_t offset = 0);
void sar(Input high, Input low, double acceleration, double maximum, Output out, std::size_t offset = 0);
void aroon(Input high, Input low, int period, Output down, Output up, std::size_t offset = 0);

}  // namespace corvane::engine::talib
