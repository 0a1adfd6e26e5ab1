#pragma once

// Internal to corvane_common: printf/strtod obey LC_NUMERIC, and the window toolkit sets the
// user's locale (a Spanish one writes "2,67"). Number text must never depend on it.

#include <locale.h>
#include <clocale>

namespace corvane::common::detail {

// The "C" locale object, created once for the process.
locale_t c_locale();

// Switches the calling thread to the "C" locale for its lifetime.
class ScopedCLocale {
public:
    ScopedCLocale() : previous_(uselocale(c_locale())) {}
    ~ScopedCLocale() { uselocale(previous_); }
    ScopedCLocale(const ScopedCLocale&) = delete;
    ScopedCLocale& operator=(const ScopedCLocale&) = delete;

private:
    locale_t previous_;
};

}  // namespace corvane::common::detail
