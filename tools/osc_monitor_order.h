#pragma once

#include <vector>

#include "tools/parameter_board.h"

namespace bridge::tools {

// The parameters in the order the monitor shows them, the same whatever order they arrived in, so
// that a name stays where the eye looks for it: first the face bundle's weights in the order the
// face record carries them (52 blendshapes, then 20 visemes); then what the bridge adds after
// them, group by group: the vive-style parameters and tracking-status bools, VRChat's native eye
// and face tracking, the Unified Expressions names (each prefix on its own, each name with its
// binary bits and Negative beside it, in the order the bridge sends them); last anything else, by
// name. Points into `parameters`.
std::vector<const Parameter*> InDisplayOrder(const std::vector<Parameter>& parameters);

}  // namespace bridge::tools
