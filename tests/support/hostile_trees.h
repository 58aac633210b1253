#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "avatar/oscquery.h"

// Avatar trees that a hostile service on this machine could serve within the largest body read,
// for the tests and the benchmarks of what reading them costs.
namespace bridge::fixtures {

// 64 parameter nodes /avatar/parameters/o<n> of 4,096 members each (FULL_PATH, TYPE and 4,094
// more, two letters naming each): the most members an object had before a wider one was refused.
inline std::string WideTree() {
    constexpr std::string_view kLetters =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";
    std::string body = R"({"FULL_PATH":"/avatar","CONTENTS":{"parameters":{"CONTENTS":{)";
    for (int o = 0; o < 64; ++o) {
        body += (o ? ",\"o" : "\"o") + std::to_string(o) +
                R"(":{"FULL_PATH":"/avatar/parameters/o)" + std::to_string(o) + R"(","TYPE":"f")";
        for (std::size_t k = 0; k < 4094; ++k) {
            body += {',', '"', kLetters[k / 64], kLetters[k % 64], '"', ':', '0'};
        }
        body += "}";
    }
    return body + "}}}}";
}

// Nearly all of the largest body read, in empty lists: no node at all, only values.
inline std::string EmptyLists() {
    std::string body = R"({"CONTENTS":{"a":[)";
    while (body.size() + 8 < avatar::kMaxAvatarTreeBody) body += "[],";
    return body + "[]]}}";
}

}  // namespace bridge::fixtures
