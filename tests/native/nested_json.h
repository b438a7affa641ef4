// A JSON value of containers nested `depth` deep, for the depth-limit tests of the model and of the
// depth checks. Built by moves, so no level is copied.
#pragma once

#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

/// Arrays each holding the next, or objects each holding it under "k"; the innermost is empty.
inline nlohmann::json nestedJson(std::size_t depth, bool objects) {
    using nlohmann::json;
    json value = objects ? json::object() : json::array();
    for (std::size_t i = 1; i < depth; ++i) {
        json outer = objects ? json::object() : json::array();
        if (objects) {
            outer["k"] = std::move(value);
        } else {
            outer.push_back(std::move(value));
        }
        value = std::move(outer);
    }
    return value;
}
