#include "corvane_backtester/strategies/visual/runtime_indicators.hpp"

#include <ta_func.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "corvane_backtester/engine/sqx_indicators.hpp"
#include "corvane_backtester/engine/strategy.hpp"

namespace corvane::visual::indicators {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::size_t first_finite(std::initializer_list<Input> inputs) {
    std::size_t first = 0;
    for (Input in : inputs) {
        std::size_t i = 0;
        while (i < in.size() && !std::isfinite(in[i])) ++i;
        first = std::max(first, i);
    }
    return first;
}

// call(offset, end_index, &begin, &count, outputs...) over rows offset..n-1; each output is
// placed at offset + begin and NaN elsewhere.
template <std::size_t K, class Call>
std::array<Series, K> run(const char* function, std::size_t n, std::size_t offset, Call call) {
    std::array<Series, K> out;
    for (Series& s : out) s.assign(n, kNaN);
    if (offset >= n) return out;
    std::array<Series, K> raw;
    for (Series& s : raw) s.assign(n - offset, kNaN);
    TA_Integer begin = 0, count = 0;
    const TA_RetCode code = call(offset, static_cast<TA_Integer>(n - offset - 1), &begin, &count, raw);
    if (code != TA_SUCCESS) {
        TA_RetCodeInfo info;
        TA_SetRetCodeInfo(code, &info);
        throw engine::StrategyError(std::string("TA-Lib rechazó ") + function + ": " + info.infoStr);
    }
    for (std::size_t k = 0; k < K; ++k) {
        for (TA_Integer j = 0; j < count; ++j) {
            out[k][offset + static_cast<std::size_t>(begin + j)] = raw[k][static_cast<std::size_t>(j)];
        }
    }
    return out;
}

using LineFn = TA_RetCode (*)(int, int, const double[], int, int*, int*, double[]);

LineFn line_function(Line kind) {
    switch (kind) {
        case Line::sma:
            return TA_SMA;
        case Line::ema:
            return TA_EMA;
        case Line::wma:
            return TA_WMA;
        case Line::rsi:
            return TA_RSI;
        case Line::max:
            return TA_MAX;
        case Line::min:
            return TA_MIN;
        case Line::mom:
            return TA_MOM;
        case Line::roc:
            return TA_ROC;
        case Line::kama:
            return TA_KAMA;
        case Line::tema:
            return TA_TEMA;
        case Line::linearreg:
            return TA_LINEARREG;
        case Line::stddev:
            break;
    }
    return nullptr;
}

}  // namespace

Series talib_line(Line kind, Input in, int period) {
    const std::size_t offset = first_finite({in});
    if (kind == Line::stddev) {
        return run<1>("STDDEV", in.size(), offset, [&](std::size_t o, int end, int* b, int* c, auto& raw) {
            return TA_STDDEV(0, end, in.data() + o, period, 1.0, b, c, raw[0].data());
        })[0];
    }
    const LineFn fn = line_function(kind);
    return run<1>("line", in.size(), offset, [&](std::size_t o, int end, int* b, int* c, auto& raw) {
        return fn(0, end, in.data() + o, period, b, c, raw[0].data());
    })[0];
}

Series atr(Input high, Input low, Input close, int period) {
    return run<1>(
        "ATR", close.size(), first_finite({high, low, close}), [&](std::size_t o, int end, int* b, int* c, auto& raw) {
            return TA_ATR(0, end, high.data() + o, low.data() + o, close.data() + o, period, b, c, raw[0].data());
        })[0];
}

Series bollinger(Input in, int period, double deviations, std::string_view band) {
    auto out = run<3>("BBANDS", in.size(), first_finite({in}), [&](std::size_t o, int end, int* b, int* c, auto& raw) {
        return TA_BBANDS(0, end, in.data() + o, period, deviations, deviations, TA_MAType_SMA, b, c, raw[0].data(),
                         raw[1].data(), raw[2].data());
    });
    return std::move(out[band == "upper" ? 0 : band == "middle" ? 1 : 2]);
}

Series macd(Input in, int fast, int slow, int signal, std::string_view component) {
    auto out = run<3>("MACD", in.size(), first_finite({in}), [&](std::size_t o, int end, int* b, int* c, auto& raw) {
        return TA_MACD(0, end, in.data() + o, fast, slow, signal, b, c, raw[0].data(), raw[1].data(), raw[2].data());
    });
    return std::move(out[component == "signal" ? 1 : 0]);
}

Series stochastic(Input high, Input low, Input close, int fast_k, int slow_k, int slow_d, std::string_view component) {
    auto out = run<2>("STOCH", close.size(), first_finite({high, low, close}),
                      [&](std::size_t o, int end, int* b, int* c, auto& raw) {
                          return TA_STOCH(0, end, high.data() + o, low.data() + o, close.data() + o, fast_k, slow_k,
                                          TA_MAType_SMA, slow_d, TA_MAType_SMA, b, c, raw[0].data(), raw[1].data());
                      });
    return std::move(out[component == "d" ? 1 : 0]);
}

Series cci(Input high, Input low, Input close, int period) {
    return run<1>(
        "CCI", close.size(), first_finite({high, low, close}), [&](std::size_t o, int end, int* b, int* c, auto& raw) {
            return TA_CCI(0, end, high.data() + o, low.data() + o, close.data() + o, period, b, c, raw[0].data());
        })[0];
}

Series adx(Input high, Input low, Input close, int period, std::string_view component) {
    return run<1>("ADX", close.size(), first_finite({high, low, close}),
                  [&](std::size_t o, int end, int* b, int* c, auto& raw) {
                      const double* h = high.data() + o;
                      const double* l = low.data() + o;
                      const double* cl = close.data() + o;
                      if (component == "plus_di") return TA_PLUS_DI(0, end, h, l, cl, period, b, c, raw[0].data());
                      if (component == "minus_di") return TA_MINUS_DI(0, end, h, l, cl, period, b, c, raw[0].data());
                      return TA_ADX(0, end, h, l, cl, period, b, c, raw[0].data());
                  })[0];
}

Series williams_r(Input high, Input low, Input close, int period) {
    return run<1>("WILLR", close.size(), first_finite({high, low, close}),
                  [&](std::size_t o, int end, int* b, int* c, auto& raw) {
                      return TA_WILLR(0, end, high.data() + o, low.data() + o, close.data() + o, period, b, c,
                                      raw[0].data());
                  })[0];
}

Series psar(Input high, Input low, double acceleration, double maximum) {
    return run<1>(
        "SAR", high.size(), first_finite({high, low}), [&](std::size_t o, int end, int* b, int* c, auto& raw) {
            return TA_SAR(0, end, high.data() + o, low.data() + o, acceleration, maximum, b, c, raw[0].data());
        })[0];
}

Series aroon(Input high, Input low, int period, std::string_view component) {
    auto out =
        run<2>("AROON", high.size(), first_finite({high, low}), [&](std::size_t o, int end, int* b, int* c, auto& raw) {
            return TA_AROON(0, end, high.data() + o, low.data() + o, period, b, c, raw[0].data(), raw[1].data());
        });
    return std::move(out[component == "up" ? 1 : 0]);
}

Series rolling_vwap(Input open, Input high, Input low, Input close, Input volume, int period) {
    Series out(close.size(), kNaN);
    engine::sqx::sq_rolling_vwap(open, high, low, close, volume, period, out);
    return out;
}

}  // namespace corvane::visual::indicators
