#include "discovery/dns_sd.h"

#include <algorithm>
#include <cstdio>

namespace bridge::discovery {

namespace {
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeSrv = 33;
constexpr std::uint16_t kTypeAny = 255;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kClassMask = 0x7FFF;  // without the unicast-response bit
constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameLength = 255;  // on the wire, lengths and terminator included
constexpr std::size_t kMaxLabelLength = 63;
// A pointer may only lead back, which alone ends every chain; the cap keeps the work small.
constexpr int kMaxPointerJumps = 32;
// Far more than any responder sends for one question, small enough to bound the work.
constexpr std::size_t kMaxQuestions = 16;
constexpr std::size_t kMaxRecords = 128;
constexpr std::size_t kMaxInstances = 16;
constexpr std::size_t kMaxTextStrings = 32;

using Labels = std::vector<std::string>;

bool SplitName(std::string_view name, Labels& labels) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::size_t wireLength = 1;
    while (!name.empty()) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > kMaxLabelLength) return false;
        wireLength += label.size() + 1;
        labels.emplace_back(label);
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    return !labels.empty() && wireLength <= kMaxNameLength;
}

bool SameLabel(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool SameName(const Labels& a, const Labels& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::string& x, const std::string& y) { return SameLabel(x, y); });
}

std::string Dotted(const Labels& labels) {
    std::string text;
    for (const std::string& label : labels) {
        if (!text.empty()) text += '.';
        text += label;
    }
    return text;
}

// Reads a message front to back; every read checks the bounds and the first failure sticks.
class MessageReader {
public:
    explicit MessageReader(std::span<const std::uint8_t> message) : message_(message) {}

    bool Failed() const { return !problem_.empty(); }
    const std::string& Problem() const { return problem_; }
    std::size_t Position() const { return position_; }

    std::uint16_t U16() {
        if (!Need(2)) return 0;
        const auto value =
            static_cast<std::uint16_t>(message_[position_] << 8 | message_[position_ + 1]);
        position_ += 2;
        return value;
    }
    std::uint32_t U32() {
        const std::uint32_t high = U16();
        return high << 16 | U16();
    }
    std::span<const std::uint8_t> Bytes(std::size_t count) {
        if (!Need(count)) return {};
        const auto bytes = message_.subspan(position_, count);
        position_ += count;
        return bytes;
    }

    // A possibly compressed name; afterwards the position is just past its first part.
    Labels Name() {
        Labels labels;
        std::size_t cursor = position_;
        std::size_t wireLength = 1;
        int jumps = 0;
        bool jumped = false;
        while (!Failed()) {
            if (cursor >= message_.size()) return FailName("a name runs past the end");
            const std::uint8_t length = message_[cursor];
            if ((length & 0xC0) == 0xC0) {
                if (cursor + 1 >= message_.size()) return FailName("a name runs past the end");
                const std::size_t target =
                    static_cast<std::size_t>(length & 0x3F) << 8 | message_[cursor + 1];
                if (target >= cursor || ++jumps > kMaxPointerJumps) {
                    return FailName("a name pointer does not lead back");
                }
                if (!jumped) position_ = cursor + 2;
                jumped = true;
                cursor = target;
            } else if ((length & 0xC0) != 0) {
                return FailName("a name has a label of unknown type");
            } else if (length == 0) {
                if (!jumped) position_ = cursor + 1;
                return labels;
            } else {
                wireLength += length + 1u;
                if (cursor + 1 + length > message_.size() || wireLength > kMaxNameLength) {
                    return FailName("a name is too long");
                }
                labels.emplace_back(reinterpret_cast<const char*>(&message_[cursor + 1]), length);
                cursor += 1 + length;
            }
        }
        return {};
    }

    void Fail(const char* problem) {
        if (problem_.empty()) problem_ = problem;
    }

private:
    Labels FailName(const char* problem) {
        Fail(problem);
        return {};
    }
    bool Need(std::size_t count) {
        if (message_.size() - position_ < count) Fail("the message ends inside a record");
        return !Failed();
    }

    std::span<const std::uint8_t> message_;
    std::size_t position_ = 0;
    std::string problem_;
};

struct Record {
    Labels owner;
    std::uint16_t type = 0;
    std::uint32_t timeToLive = 0;
    std::span<const std::uint8_t> data;
    std::size_t dataOffset = 0;  // where the data begins, for names compressed inside it
};

ServiceInstance* InstanceNamed(std::vector<ServiceInstance>& instances,
                               std::vector<Labels>& fullNames, const Labels& name) {
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (SameName(fullNames[i], name)) return &instances[i];
    }
    return nullptr;
}
}  // namespace

std::vector<std::uint8_t> BuildPtrQuery(std::uint16_t id, std::string_view serviceType) {
    Labels labels;
    if (!SplitName(serviceType, labels)) return {};
    std::vector<std::uint8_t> query = {static_cast<std::uint8_t>(id >> 8),
                                       static_cast<std::uint8_t>(id & 0xFF),
                                       0,
                                       0,  // a standard query
                                       0,
                                       1,  // one question
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0};
    for (const std::string& label : labels) {
        query.push_back(static_cast<std::uint8_t>(label.size()));
        query.insert(query.end(), label.begin(), label.end());
    }
    query.insert(query.end(), {0, 0, kTypePtr, 0, kClassIn});
    return query;
}

std::optional<ServiceAnswer> ParseServiceAnswer(std::span<const std::uint8_t> message,
                                                std::uint16_t queryId, std::string_view serviceType,
                                                AnswerProblem& problem) {
    const auto reject = [&problem](AnswerProblem::Kind kind, std::string detail) {
        problem = {kind, std::move(detail)};
        return std::nullopt;
    };
    constexpr auto kMalformed = AnswerProblem::Kind::kMalformed;
    constexpr auto kNotForQuery = AnswerProblem::Kind::kNotForQuery;
    Labels service;
    if (!SplitName(serviceType, service)) {
        return reject(kMalformed, "the service type is not a DNS name");
    }
    MessageReader reader(message);
    const std::uint16_t id = reader.U16();
    const std::uint16_t flags = reader.U16();
    const std::size_t questions = reader.U16();
    const std::size_t records = std::size_t{reader.U16()} + reader.U16() + reader.U16();
    if (reader.Failed()) {
        return reject(kMalformed, "shorter than a DNS header");
    }
    if ((flags & kFlagResponse) == 0) {
        return reject(kMalformed, "not a response");
    }
    if (id != queryId) {
        return reject(kNotForQuery, "not an answer to the query asked (another ID)");
    }
    if (questions > kMaxQuestions || records > kMaxRecords) {
        return reject(kMalformed, "more records than any answer to one question holds");
    }
    for (std::size_t i = 0; i < questions && !reader.Failed(); ++i) {
        const Labels name = reader.Name();
        const std::uint16_t type = reader.U16();
        const std::uint16_t questionClass = reader.U16();
        if (!reader.Failed() &&
            (!SameName(name, service) || (type != kTypePtr && type != kTypeAny) ||
             (questionClass & kClassMask) != kClassIn)) {
            return reject(kNotForQuery, "not an answer to the query asked (another question)");
        }
    }
    std::vector<Record> parsed;
    parsed.reserve(records);
    for (std::size_t i = 0; i < records && !reader.Failed(); ++i) {
        Record record;
        record.owner = reader.Name();
        record.type = reader.U16();
        reader.U16();  // class, with the cache-flush bit
        record.timeToLive = reader.U32();
        const std::uint16_t dataLength = reader.U16();
        record.dataOffset = reader.Position();
        record.data = reader.Bytes(dataLength);
        parsed.push_back(std::move(record));
    }
    if (reader.Failed()) {
        return reject(kMalformed, reader.Problem());
    }

    // PTR first, so that SRV, TXT and A records may come in any order after them. A record with
    // a time to live of 0 says goodbye; it is never used.
    ServiceAnswer answer;
    std::vector<ServiceInstance>& instances = answer.instances;
    std::vector<Labels> fullNames;
    const auto withdraw = [&](const Labels& instance) {
        if (std::find(answer.withdrawn.begin(), answer.withdrawn.end(), instance.front()) ==
                answer.withdrawn.end() &&
            answer.withdrawn.size() < kMaxInstances) {
            answer.withdrawn.push_back(instance.front());
        }
    };
    for (const Record& record : parsed) {
        if (record.type != kTypePtr || !SameName(record.owner, service)) continue;
        MessageReader data(message);
        data.Bytes(record.dataOffset);
        Labels instance = data.Name();
        if (data.Failed() || data.Position() > record.dataOffset + record.data.size()) {
            return reject(kMalformed,
                          data.Failed() ? data.Problem() : "a PTR record's name overruns its data");
        }
        // An instance name is one label of its own in front of the service type.
        if (instance.size() != service.size() + 1 ||
            !SameName(Labels(instance.begin() + 1, instance.end()), service) ||
            InstanceNamed(instances, fullNames, instance) != nullptr) {
            continue;
        }
        if (record.timeToLive == 0) {
            withdraw(instance);
            continue;
        }
        if (instances.size() == kMaxInstances) break;
        ServiceInstance found;
        found.name = instance.front();
        instances.push_back(std::move(found));
        fullNames.push_back(std::move(instance));
    }
    std::vector<Labels> targets(instances.size());
    for (const Record& record : parsed) {
        if (record.type == kTypeSrv && record.timeToLive == 0 && record.owner.size() > 1 &&
            SameName(Labels(record.owner.begin() + 1, record.owner.end()), service)) {
            withdraw(record.owner);
        }
        ServiceInstance* instance = InstanceNamed(instances, fullNames, record.owner);
        if (instance == nullptr || record.timeToLive == 0) continue;
        if (record.type == kTypeSrv) {
            MessageReader data(message);
            data.Bytes(record.dataOffset);
            data.U16();  // priority
            data.U16();  // weight
            const std::uint16_t port = data.U16();
            Labels target = data.Name();
            if (data.Failed() || data.Position() > record.dataOffset + record.data.size()) {
                return reject(kMalformed,
                              data.Failed() ? data.Problem() : "an SRV record overruns its data");
            }
            instance->port = port;
            instance->target = Dotted(target);
            targets[static_cast<std::size_t>(instance - instances.data())] = std::move(target);
        } else if (record.type == kTypeTxt) {
            instance->text.clear();
            std::span<const std::uint8_t> rest = record.data;
            while (!rest.empty() && instance->text.size() < kMaxTextStrings) {
                const std::size_t length = rest[0];
                if (length + 1 > rest.size()) {
                    return reject(kMalformed, "a TXT string overruns its record");
                }
                instance->text.emplace_back(reinterpret_cast<const char*>(rest.data() + 1), length);
                rest = rest.subspan(length + 1);
            }
        }
    }
    for (const Record& record : parsed) {
        if (record.type != kTypeA || record.data.size() != 4 || record.timeToLive == 0) continue;
        for (std::size_t i = 0; i < instances.size(); ++i) {
            if (targets[i].empty() || !SameName(targets[i], record.owner)) continue;
            instances[i].address = std::uint32_t{record.data[0]} << 24 |
                                   std::uint32_t{record.data[1]} << 16 |
                                   std::uint32_t{record.data[2]} << 8 | record.data[3];
        }
    }
    // A goodbye outweighs a live record for the same instance in one message.
    std::erase_if(instances, [&](const ServiceInstance& instance) {
        return std::any_of(answer.withdrawn.begin(), answer.withdrawn.end(),
                           [&](const std::string& gone) { return SameLabel(gone, instance.name); });
    });
    return answer;
}

std::optional<SocialPlatform> GameOf(const ServiceInstance& instance) {
    const auto begins = [&](std::string_view prefix) {
        return instance.name.size() >= prefix.size() &&
               SameLabel(std::string_view(instance.name).substr(0, prefix.size()), prefix);
    };
    if (begins(kVrchatInstancePrefix)) return SocialPlatform::kVrchat;
    if (begins(kChilloutVrInstancePrefix)) return SocialPlatform::kChilloutVr;
    return std::nullopt;
}

std::string_view GameName(SocialPlatform platform) {
    return platform == SocialPlatform::kChilloutVr ? "ChilloutVR" : "VRChat";
}

std::string Ipv4Text(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, address >> 16 & 0xFF,
                  address >> 8 & 0xFF, address & 0xFF);
    return text;
}

}  // namespace bridge::discovery
