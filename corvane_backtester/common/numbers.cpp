#include "corvane_backtester/common/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "corvane_backtester/common/c_locale.hpp"
#include "corvane_backtester/common/text.hpp"

namespace corvane::common {

namespace detail {

locale_t c_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr))
            throw std::runtime_error("no se pudo crear la configuración regional C");
        return l;
    }();
    return loc;
}

}  // namespace detail

std::string py_repr(double value) {
    std::string out;
    out.reserve(32);
    append_py_repr(out, value);
    return out;
}

void append_py_repr(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }

    // Shortest round-trip digits in the shorter of the fixed and scientific forms. Over the
    // magnitudes that numbers usually have (1e-4 <= |x| < 1e16) that is Python's text already,
    // short of the ".0" of a whole number; the rest takes the scientific path below.
    char buf[64];
    {
        const auto res = std::to_chars(buf, buf + sizeof(buf), value);
        const auto len = static_cast<std::size_t>(res.ptr - buf);
        if (std::memchr(buf, 'e', len) == nullptr) {
            if (std::memchr(buf, '.', len) != nullptr) {
                out.append(buf, len);
                return;
            }
            if (len - (buf[0] == '-' ? 1 : 0) <= 16) {
                out.append(buf, len);
                out += ".0";
                return;
            }
        }
    }

    // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
    const auto res = std::to_chars(buf, buf + sizeof(buf), std::fabs(value), std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    char digit_buf[32];
    std::size_t n_digits = 0;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digit_buf[n_digits++] = c;
    }
    const std::string_view digits(digit_buf, n_digits);
    int exp10 = 0;
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);

    if (std::signbit(value)) out.push_back('-');

    if (exp10 < -4 || exp10 >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits.substr(1));
        }
        out.push_back('e');
        out.push_back(exp10 < 0 ? '-' : '+');
        const int mag = exp10 < 0 ? -exp10 : exp10;
        if (mag < 10) out.push_back('0');
        char mag_buf[8];
        const auto mag_end = std::to_chars(mag_buf, mag_buf + sizeof(mag_buf), mag).ptr;
        out.append(mag_buf, static_cast<std::size_t>(mag_end - mag_buf));
    } else if (exp10 < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out.append(digits);
    } else {
        const auto int_len = static_cast<std::size_t>(exp10) + 1;
        if (digits.size() <= int_len) {
            out.append(digits);
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits.substr(0, int_len));
            out.push_back('.');
            out.append(digits.substr(int_len));
        }
    }
}

std::string py_repr(long long value) { return std::to_string(value); }

namespace {

// Python's limits: more digits than any double holds change nothing; fewer than -308 give 0.
constexpr int kNdigitsMax = 323;
constexpr int kNdigitsMin = -308;

double parse_c(const std::string& text) { return strtod_l(text.c_str(), nullptr, detail::c_locale()); }

// Rounds |x| to a multiple of 10^k (k >= 1) half to even, on the exact binary value.
double round_to_power_of_ten(double x, int k) {
    const double ax = std::fabs(x);
    const double whole = std::trunc(ax);
    const bool has_fraction = whole != ax;

    // Exact decimal digits of the integer part (every double integer prints exactly).
    std::string digits;
    {
        detail::ScopedCLocale c_numbers;
        char stack_buf[400];
        const int n = std::snprintf(stack_buf, sizeof(stack_buf), "%.0f", whole);
        digits.assign(stack_buf, static_cast<std::size_t>(n));
    }
    const auto uk = static_cast<std::size_t>(k);
    std::string result;
    if (digits.size() < uk) {
        // Fewer than k integer digits: below 10^(k-1), so below half of 10^k.
        result = "0";
    } else {
        std::string kept = digits.substr(0, digits.size() - uk);
        const std::string_view dropped(digits.data() + kept.size(), uk);
        bool up = false;
        if (dropped[0] > '5') {
            up = true;
        } else if (dropped[0] == '5') {
            bool rest_nonzero = has_fraction;
            for (std::size_t i = 1; i < dropped.size() && !rest_nonzero; ++i) rest_nonzero = dropped[i] != '0';
            const int last = kept.empty() ? 0 : kept.back() - '0';
            up = rest_nonzero || (last % 2 == 1);
        }
        if (kept.empty()) kept = "0";
        if (up) {
            std::size_t i = kept.size();
            while (i > 0) {
                --i;
                if (kept[i] == '9') {
                    kept[i] = '0';
                } else {
                    ++kept[i];
                    break;
                }
                if (i == 0) kept.insert(kept.begin(), '1');
            }
        }
        result = kept + "e" + std::to_string(k);
    }
    const double r = parse_c(result);
    return std::signbit(x) ? -r : r;
}

}  // namespace

double py_round(double x, int ndigits) {
    if (!std::isfinite(x) || x == 0.0) return x;
    if (ndigits > kNdigitsMax) return x;
    if (ndigits < kNdigitsMin) return std::copysign(0.0, x);
    if (ndigits < 0) return round_to_power_of_ten(x, -ndigits);

    // Away from a tie the scaled double rounds to the same integer k as the exact value (its
    // error is below 2e-7 here), and k / 10^n is one correctly rounded division: the double
    // nearest to the decimal result, as the printed form gives. Sums over many trades round
    // once per trade, so this path keeps them off the formatter.
    if (ndigits <= 15) {
        static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const double scale = kPowersOfTen[ndigits];
        const double y = x * scale;
        if (std::abs(y) < 1e9) {
            const double fraction = y - std::floor(y);
            if (std::abs(fraction - 0.5) > 1e-6) return std::nearbyint(y) / scale;
        }
    }

    // glibc prints the correctly rounded exact value, ties to even in the default rounding mode.
    std::string text(400 + static_cast<std::size_t>(ndigits), '\0');
    int n;
    {
        detail::ScopedCLocale c_numbers;
        n = std::snprintf(text.data(), text.size(), "%.*f", ndigits, x);
    }
    text.resize(static_cast<std::size_t>(n));
    return parse_c(text);
}

std::string fixed_text(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    decimals = std::clamp(decimals, 0, 100);
    std::string text(400 + static_cast<std::size_t>(decimals), '\0');
    int n;
    {
        detail::ScopedCLocale c_numbers;
        n = std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    }
    text.resize(static_cast<std::size_t>(std::max(n, 0)));
    return text;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes '_' that sits between two digits; false when any other '_' appears.
bool remove_digit_underscores(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '_') {
            if (i == 0 || i + 1 >= in.size() || !is_digit(in[i - 1]) || !is_digit(in[i + 1])) return false;
            continue;
        }
        out.push_back(in[i]);
    }
    return true;
}

bool iequals(std::string_view a, std::string_view b) { return to_lower_ascii(a) == b; }

}  // namespace

std::optional<double> parse_py_float(std::string_view text, bool allow_non_finite) {
    const std::string trimmed = strip(text);
    std::string_view body(trimmed);
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;

    if (iequals(body, "inf") || iequals(body, "infinity")) {
        if (!allow_non_finite) return std::nullopt;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (iequals(body, "nan")) {
        if (!allow_non_finite) return std::nullopt;
        return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    }

    std::string clean;
    if (!remove_digit_underscores(body, clean)) return std::nullopt;

    // digits [. digits] [(e|E) [sign] digits], with at least one mantissa digit.
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < clean.size() && is_digit(clean[i])) ++i, ++mantissa_digits;
    if (i < clean.size() && clean[i] == '.') {
        ++i;
        while (i < clean.size() && is_digit(clean[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < clean.size() && (clean[i] == 'e' || clean[i] == 'E')) {
        ++i;
        if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < clean.size() && is_digit(clean[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != clean.size()) return std::nullopt;

    double value = parse_c(clean);
    if (!allow_non_finite && !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

std::optional<long long> parse_py_int(std::string_view text) {
    const std::string trimmed = strip(text);
    std::string_view body(trimmed);
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    std::string clean;
    if (body.empty() || !remove_digit_underscores(body, clean)) return std::nullopt;
    for (char c : clean) {
        if (!is_digit(c)) return std::nullopt;
    }
    // Accumulate as a negative number so LLONG_MIN fits.
    long long value = 0;
    constexpr long long kMin = std::numeric_limits<long long>::min();
    for (char c : clean) {
        const int d = c - '0';
        if (value < (kMin + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

}  // namespace corvane::common
