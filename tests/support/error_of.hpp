#pragma once
// Test support: the message of the error of type E that f raises, or "<no error>".
#include <string>

namespace corvane::testing {

template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace corvane::testing
