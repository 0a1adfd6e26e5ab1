#pragma once

// The model's readers of strategy JSON. Every accessor answers the default for an absent key or a
// value of another kind, so the readers stay total over any JSON, not only the forms the schema
// builds.

#include <optional>
#include <string>

#include "corvane_backtester/common/json.hpp"

namespace corvane::visual::detail {

inline const common::ojson& member(const common::ojson& o, const char* key) {
    static const common::ojson absent;
    if (!o.is_object()) return absent;
    const auto it = o.find(key);
    return it == o.end() ? absent : *it;
}

// Present and not null.
inline bool present(const common::ojson& o, const char* key) { return !member(o, key).is_null(); }

inline std::string text(const common::ojson& o, const char* key, const char* def = "") {
    const common::ojson& v = member(o, key);
    return v.is_string() ? v.get<std::string>() : std::string(def);
}

// The node's "id" when it is text (an empty one included).
inline std::optional<std::string> id_of(const common::ojson& node) {
    const common::ojson& v = member(node, "id");
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

}  // namespace corvane::visual::detail
