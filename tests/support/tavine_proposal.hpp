#pragma once
// Test support: the Tavine Lab builder's proposal as the model writes it, for the loopback
// stand-in of the Messages API to answer with.
#include <string>

#include "corvane_backtester/common/json.hpp"

namespace corvane::testing {

// One typed operation of a proposal.
inline common::ojson tavine_operation(const char* name, common::ojson target, common::ojson payload) {
    return common::ojson{{"op", name},
                         {"client_op_id", std::string("c-") + name},
                         {"target_node_id", std::move(target)},
                         {"payload", std::move(payload)}};
}

// A proposal of these operations; the fields it leaves out take the gateway's defaults.
inline common::ojson tavine_proposal(common::ojson operations, common::ojson parent = nullptr) {
    return common::ojson{{"hypothesis", "Una media rápida más corta entra antes en la tendencia."},
                         {"parent_candidate_id", std::move(parent)},
                         {"operations", std::move(operations)},
                         {"expected_effect", {{"primary", "increase_return"}, {"direction", "increase"}}},
                         {"stop_condition", "Sin mejora en dos generaciones."},
                         {"explanation", "Acorta el periodo de la media rápida."}};
}

// The smallest real change of a template: a new value of one parameter node, a period say.
inline common::ojson tavine_value_change(const std::string& node_id, long long value) {
    return tavine_proposal(
        common::ojson::array({tavine_operation("change_parameter", node_id, {{"field", "value"}, {"value", value}})}));
}

}  // namespace corvane::testing
