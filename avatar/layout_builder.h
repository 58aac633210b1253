#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "avatar/avatar_layout.h"
#include "avatar/avatar_tree.h"
#include "avatar/output_plan.h"

// The discovery thread's side of an avatar's layout: made from the game's tree, with its plan and
// its log line. Allocates as it likes; the receiver thread gets the layout through the mailbox.
namespace bridge::avatar {

// What the log says of an avatar's layout and plan.
struct LayoutSummary {
    std::size_t parameters = 0;  // every node the layout sends to
    std::size_t floats = 0;      // float nodes that take a value as it is
    std::size_t binaries = 0;    // binary-encoded parameters, each with its bits
    std::string prefix;          // what stands between "/avatar/parameters/" and "v2/"
    OutputPlan plan;
    bool viveStyle = false;  // the layout sends vive-style parameters the avatar has
};

// Builds the plan for the avatar the tree describes, and the layout of its own parameters:
// the tree's nodes matched against the Unified Expressions parameters, the tracking-status bools
// and the vive-style parameters. Never null. Discovery thread; allocates as it likes.
std::unique_ptr<AvatarLayout> BuildAvatarLayout(const AvatarTree& tree,
                                                const OutputSettings& settings,
                                                LayoutSummary& summary);

// The avatar's log line: "avatar <id>: <n> face-tracking parameters (<f> float, <b> binary,
// prefix <p>)", followed by ", plus " and what else its plan sends, where it sends more, and by
// "; <n> parameter paths skipped: not plain OSC addresses" where the tree had such paths.
std::string DescribeAvatar(const AvatarTree& tree, const LayoutSummary& summary);

}  // namespace bridge::avatar
