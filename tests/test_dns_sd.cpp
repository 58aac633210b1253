#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "avatar/dns_sd.h"

namespace bridge::avatar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes DNS messages the way responders do, with names compressed where asked.
class MessageWriter {
public:
    explicit MessageWriter(std::uint16_t flags = 0x8400) {
        Put16(0);
        Put16(flags);
        Put16(0);
        Put16(0);
        Put16(0);
        Put16(0);
    }
    // Writes `dotted`'s labels; returns where the name began, for later pointers.
    std::size_t Name(const std::string& dotted, int pointerTo = -1) {
        const std::size_t start = bytes.size();
        std::size_t from = 0;
        while (from < dotted.size()) {
            std::size_t dot = dotted.find('.', from);
            if (dot == std::string::npos) dot = dotted.size();
            bytes.push_back(static_cast<std::uint8_t>(dot - from));
            bytes.insert(bytes.end(), dotted.begin() + static_cast<long>(from),
                         dotted.begin() + static_cast<long>(dot));
            from = dot + 1;
        }
        if (pointerTo >= 0) {
            Put16(static_cast<std::uint16_t>(0xC000 | pointerTo));
        } else {
            bytes.push_back(0);
        }
        return start;
    }
    void Question(const std::string& name) {
        Name(name);
        Put16(12);
        Put16(1);
        Count(4);
    }
    // A record whose data the caller writes next, ended by EndRecord.
    void BeginRecord(const std::string& owner, std::uint16_t type, int ownerPointer = -1) {
        Name(owner, ownerPointer);
        Put16(type);
        Put16(0x8001);
        Put16(0);
        Put16(120);
        lengthAt_ = bytes.size();
        Put16(0);
        Count(6);
    }
    void EndRecord() {
        const std::size_t length = bytes.size() - lengthAt_ - 2;
        bytes[lengthAt_] = static_cast<std::uint8_t>(length >> 8);
        bytes[lengthAt_ + 1] = static_cast<std::uint8_t>(length);
    }
    void Put16(std::uint16_t value) {
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    void Count(std::size_t at) {
        const std::uint16_t value = static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]) + 1;
        bytes[at] = static_cast<std::uint8_t>(value >> 8);
        bytes[at + 1] = static_cast<std::uint8_t>(value);
    }
    Bytes bytes;

private:
    std::size_t lengthAt_ = 0;
};

// VRChat's answer as python-zeroconf gives it: the PTR answer, then SRV, TXT and A as additional
// records (counted here as answers; the parser reads all three sections alike).
Bytes VrchatAnswer(const std::string& instance, std::uint16_t port, std::uint8_t lastOctet = 1) {
    MessageWriter writer;
    writer.BeginRecord("_oscjson._tcp.local", 12);
    const std::size_t instanceAt = writer.Name(instance + "._oscjson._tcp.local");
    writer.EndRecord();
    writer.BeginRecord("", 33, static_cast<int>(instanceAt));
    writer.Put16(0);
    writer.Put16(0);
    writer.Put16(port);
    const std::size_t hostAt = writer.Name("vrchat-host.local");
    writer.EndRecord();
    writer.BeginRecord("", 16, static_cast<int>(instanceAt));
    writer.bytes.insert(writer.bytes.end(), {4, 't', 'x', 't', 'v'});
    writer.EndRecord();
    writer.BeginRecord("", 1, static_cast<int>(hostAt));
    writer.bytes.insert(writer.bytes.end(), {127, 0, 0, lastOctet});
    writer.EndRecord();
    return writer.bytes;
}

TEST(DnsSd, TheQueryAsksOnceForThePtrRecordsOfTheService) {
    const Bytes query = BuildPtrQuery(0x1234, kOscQueryServiceType);
    const Bytes expected = {0x12, 0x34, 0,   0,   0,   1,   0,   0,   0,  0,   0,   0,   8,
                            '_',  'o',  's', 'c', 'j', 's', 'o', 'n', 4,  '_', 't', 'c', 'p',
                            5,    'l',  'o', 'c', 'a', 'l', 0,   0,   12, 0,   1};
    EXPECT_EQ(query, expected);
    EXPECT_TRUE(BuildPtrQuery(1, "a..local").empty());
    EXPECT_TRUE(BuildPtrQuery(1, std::string(64, 'x') + ".local").empty());
}

TEST(DnsSd, AnAnswerWithCompressedNamesGivesTheInstanceItsPortAndAddress) {
    std::string problem;
    const auto instances = ParseServiceInstances(VrchatAnswer("VRChat-Client-1A2B3C", 37125),
                                                 kOscQueryServiceType, problem);
    ASSERT_TRUE(instances) << problem;
    ASSERT_EQ(instances->size(), 1u);
    const ServiceInstance& vrchat = instances->front();
    EXPECT_EQ(vrchat.name, "VRChat-Client-1A2B3C");
    EXPECT_EQ(vrchat.target, "vrchat-host.local");
    EXPECT_EQ(vrchat.port, 37125);
    EXPECT_EQ(vrchat.address, 0x7F000001u);
    EXPECT_EQ(vrchat.text, std::vector<std::string>{"txtv"});
    EXPECT_EQ(FindVrchatInstance(*instances), &vrchat);
    EXPECT_EQ(Ipv4Text(*vrchat.address), "127.0.0.1");
}

TEST(DnsSd, OnlyAnInstanceNamedVRChatClientWithPortAndAddressIsChosen) {
    MessageWriter writer;
    for (const char* name : {"VRChat-Client-NoAddress", "OtherApp-1", "vrchat-client-ABC"}) {
        writer.BeginRecord("_oscjson._tcp.local", 12);
        writer.Name(std::string(name) + "._OSCJSON._tcp.local");
        writer.EndRecord();
    }
    for (const char* name : {"VRChat-Client-NoAddress", "OtherApp-1", "vrchat-client-ABC"}) {
        writer.BeginRecord(std::string(name) + "._oscjson._tcp.local", 33);
        writer.Put16(0);
        writer.Put16(0);
        writer.Put16(9001);
        writer.Name(std::string(name) + ".local");
        writer.EndRecord();
    }
    for (const char* host : {"OtherApp-1.local", "VRCHAT-CLIENT-abc.local"}) {
        writer.BeginRecord(host, 1);
        writer.bytes.insert(writer.bytes.end(), {127, 0, 0, 2});
        writer.EndRecord();
    }
    std::string problem;
    const auto instances = ParseServiceInstances(writer.bytes, kOscQueryServiceType, problem);
    ASSERT_TRUE(instances) << problem;
    ASSERT_EQ(instances->size(), 3u);
    const ServiceInstance* vrchat = FindVrchatInstance(*instances);
    ASSERT_NE(vrchat, nullptr);
    EXPECT_EQ(vrchat->name, "vrchat-client-ABC");
}

TEST(DnsSd, RecordsOfOtherServicesAndTypesAreSkipped) {
    MessageWriter writer;
    writer.Question("_oscjson._tcp.local");
    writer.BeginRecord("_http._tcp.local", 12);
    writer.Name("VRChat-Client-X._http._tcp.local");
    writer.EndRecord();
    writer.BeginRecord("_oscjson._tcp.local", 28);  // AAAA
    writer.bytes.insert(writer.bytes.end(), 16, 0);
    writer.EndRecord();
    std::string problem;
    const auto instances = ParseServiceInstances(writer.bytes, kOscQueryServiceType, problem);
    ASSERT_TRUE(instances) << problem;
    EXPECT_TRUE(instances->empty());
}

TEST(DnsSd, MalformedMessagesAreRefusedWithAReason) {
    struct Case {
        const char* what;
        Bytes message;
    };
    std::vector<Case> cases;
    cases.push_back({"shorter than a header", {0, 0, 0x84}});
    cases.push_back({"a query, not a response", BuildPtrQuery(7, kOscQueryServiceType)});
    {
        MessageWriter self;  // a name whose pointer points at itself
        self.BeginRecord("", 12, 12);
        self.EndRecord();
        cases.push_back({"a pointer loop", self.bytes});
    }
    {
        MessageWriter forward;  // a pointer past the end of the message
        forward.BeginRecord("", 12, 0x3FFF);
        forward.EndRecord();
        cases.push_back({"a pointer forward", forward.bytes});
    }
    {
        Bytes truncated = VrchatAnswer("VRChat-Client-1", 9001);
        truncated.resize(truncated.size() - 3);
        cases.push_back({"a record cut short", truncated});
    }
    {
        MessageWriter many;
        many.bytes[6] = 0xFF;  // 65280 answers claimed
        cases.push_back({"absurd counts", many.bytes});
    }
    {
        MessageWriter longName;
        std::string name;
        for (int i = 0; i < 5; ++i) name += std::string(60, 'a') + ".";
        longName.BeginRecord(name + "local", 1);
        longName.EndRecord();
        cases.push_back({"a name over 255 bytes", longName.bytes});
    }
    {
        MessageWriter badTxt;
        badTxt.BeginRecord("_oscjson._tcp.local", 12);
        badTxt.Name("VRChat-Client-1._oscjson._tcp.local");
        badTxt.EndRecord();
        badTxt.BeginRecord("VRChat-Client-1._oscjson._tcp.local", 16);
        badTxt.bytes.insert(badTxt.bytes.end(), {9, 'a'});
        badTxt.EndRecord();
        cases.push_back({"a TXT string past its record", badTxt.bytes});
    }
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_FALSE(ParseServiceInstances(c.message, kOscQueryServiceType, problem)) << c.what;
        EXPECT_FALSE(problem.empty()) << c.what;
    }
}

}  // namespace
}  // namespace bridge::avatar
