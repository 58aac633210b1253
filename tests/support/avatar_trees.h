#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "avatar/avatar_link.h"
#include "face/unified_expressions.h"

// Avatar trees made in place, as the tree parser would hand them over, and the derived
// parameters' indices by name.
namespace bridge::fixtures {

inline avatar::AvatarTree Tree(const std::vector<std::pair<std::string, char>>& nodes) {
    avatar::AvatarTree tree;
    tree.avatarId = "avtr_test";
    for (const auto& [path, type] : nodes) tree.parameters.push_back({path, type});
    return tree;
}

inline std::size_t ParameterIndex(const std::string& name) {
    for (std::size_t i = 0; i < face::kDerivedParameterCount; ++i) {
        if (name == face::DerivedParameter(i).name) return i;
    }
    ADD_FAILURE() << "no derived parameter " << name;
    return 0;
}

}  // namespace bridge::fixtures
