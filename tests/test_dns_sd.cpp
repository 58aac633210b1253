/*
 * Builds DNS messages byte by byte and checks what the PTR query builder writes and what the
 * answer parser makes of each response. MessageWriter assembles the messages, raising the header
 * counts and filling in record lengths as it goes, and VrchatAnswer uses it for one complete
 * answer with compressed names. Most tests then pass such bytes to ParseServiceAnswer with kId and
 * the service type, and look at the instances and withdrawn names it returns. When no answer comes
 * back, they look at the AnswerProblem instead. BeginRecord, the record's data and EndRecord must
 * follow one another in that order, since one remembered offset serves the record being written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "discovery/dns_sd.h"

namespace bridge::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// MessageWriter puts this ID in the header by default and the tests give the parser the same
// value, so a message matches unless a test alters its first two bytes.
constexpr std::uint16_t kId = 0x5A17;  // the query in flight

// Writes DNS messages the way responders do, with names compressed where asked.
class MessageWriter {
public:
    // The header is 12 bytes: ID, flags and four counts that start at zero. Flags 0x8400 mark an
    // authoritative response. The first name or record after it therefore begins at offset 12,
    // which the pointer loop case relies on.
    explicit MessageWriter(std::uint16_t id = kId, std::uint16_t flags = 0x8400) {
        Put16(id);
        Put16(flags);
        Put16(0);
        Put16(0);
        Put16(0);
        Put16(0);
    }
    // Writes `dotted`'s labels; returns where the name began, for later pointers.
    std::size_t Name(const std::string& dotted, int pointerTo = -1) {
        // Each label becomes a length byte and its characters, so "_tcp.local" gives 4, "_tcp", 5,
        // "local" and a closing 0. An empty `dotted` with a pointer writes just the two pointer
        // bytes. Label lengths are not checked here, so callers keep them within 63.
        const std::size_t start = bytes.size();
        std::size_t from = 0;
        while (from < dotted.size()) {
            std::size_t dot = dotted.find('.', from);
            // The last label has no dot after it. It ends with the string, and `from` then passes
            // the end and stops the loop.
            if (dot == std::string::npos) dot = dotted.size();
            bytes.push_back(static_cast<std::uint8_t>(dot - from));
            bytes.insert(bytes.end(), dotted.begin() + static_cast<long>(from),
                         dotted.begin() + static_cast<long>(dot));
            from = dot + 1;
        }
        if (pointerTo >= 0) {
            // The two top bits mark a pointer and the lower 14 hold an offset from the start of
            // the message: offset 68 is written as 0xC044. The pointer ends the name, so no zero
            // byte follows.
            Put16(static_cast<std::uint16_t>(0xC000 | pointerTo));
        } else {
            bytes.push_back(0);
        }
        return start;
    }
    void Question(const std::string& name, std::uint16_t type = 12, std::uint16_t klass = 1) {
        Name(name);
        Put16(type);
        Put16(klass);
        // Bytes 4 and 5 of the header hold the number of questions.
        Count(4);
    }
    // A record whose data the caller writes next, ended by EndRecord.
    void BeginRecord(const std::string& owner, std::uint16_t type, int ownerPointer = -1,
                     std::uint32_t timeToLive = 10) {
        Name(owner, ownerPointer);
        Put16(type);
        // Class IN with the top bit set, which in multicast DNS tells receivers to flush older
        // cached records.
        Put16(0x8001);
        Put16(static_cast<std::uint16_t>(timeToLive >> 16));
        Put16(static_cast<std::uint16_t>(timeToLive));
        // The data length is unknown until the caller has written the data, so a zero holds its
        // place and EndRecord overwrites it. Without EndRecord the record would claim to have no
        // data.
        lengthAt_ = bytes.size();
        Put16(0);
        // Bytes 6 and 7 count the answers. The additional records are counted here too, so the
        // other two counts stay zero.
        Count(6);
    }
    void EndRecord() {
        // The 2 bytes of the length field itself are not part of the data: an A record's four
        // address bytes give a length of 4.
        const std::size_t length = bytes.size() - lengthAt_ - 2;
        bytes[lengthAt_] = static_cast<std::uint8_t>(length >> 8);
        bytes[lengthAt_ + 1] = static_cast<std::uint8_t>(length);
    }
    void Put16(std::uint16_t value) {
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    void Count(std::size_t at) {
        // Reads the count as big-endian, adds one and writes it back, so 0x00FF carries into the
        // high byte and becomes 0x0100.
        const std::uint16_t value = static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]) + 1;
        bytes[at] = static_cast<std::uint8_t>(value >> 8);
        bytes[at + 1] = static_cast<std::uint8_t>(value);
    }
    Bytes bytes;

private:
    std::size_t lengthAt_ = 0;
};

// VRChat's legacy unicast answer as its responder gives it: the query's ID and question, the PTR
// answer, then SRV, TXT and A as additional records (counted here as answers; the parser reads
// all three sections alike), every time to live at most 10 s.
Bytes VrchatAnswer(const std::string& instance, std::uint16_t port, std::uint8_t lastOctet = 1) {
    MessageWriter writer;
    writer.Question("_oscjson._tcp.local");
    writer.BeginRecord("_oscjson._tcp.local", 12);
    // The instance name is written out once, inside the PTR data, and the SRV and TXT records
    // point back to it. It begins at offset 68: 12 bytes of header, 25 of question, 21 of owner
    // name and 10 of fixed record fields.
    const std::size_t instanceAt = writer.Name(instance + "._oscjson._tcp.local");
    writer.EndRecord();
    writer.BeginRecord("", 33, static_cast<int>(instanceAt));
    // SRV data starts with priority and weight, both zero here, before the port and the target
    // host.
    writer.Put16(0);
    writer.Put16(0);
    writer.Put16(port);
    // The A record's owner is a pointer to this target name. The parser has to follow it to join
    // the address to the instance.
    const std::size_t hostAt = writer.Name(instance + ".oscjson.local");
    writer.EndRecord();
    writer.BeginRecord("", 16, static_cast<int>(instanceAt));
    // A TXT string is a length byte followed by that many characters, here 4 and "txtv".
    writer.bytes.insert(writer.bytes.end(), {4, 't', 'x', 't', 'v'});
    writer.EndRecord();
    writer.BeginRecord("", 1, static_cast<int>(hostAt));
    writer.bytes.insert(writer.bytes.end(), {127, 0, 0, lastOctet});
    writer.EndRecord();
    return writer.bytes;
}

TEST(DnsSd, TheQueryAsksOnceForThePtrRecordsOfTheService) {
    const Bytes query = BuildPtrQuery(0x1234, kOscQueryServiceType);
    // The header carries the ID, zero flags and one question; the question is the name in labels,
    // type 12 (PTR) and class 1 (IN), 37 bytes in all.
    const Bytes expected = {0x12, 0x34, 0,   0,   0,   1,   0,   0,   0,  0,   0,   0,   8,
                            '_',  'o',  's', 'c', 'j', 's', 'o', 'n', 4,  '_', 't', 'c', 'p',
                            5,    'l',  'o', 'c', 'a', 'l', 0,   0,   12, 0,   1};
    EXPECT_EQ(query, expected);
    // An empty label would be a zero length byte, which ends a name early, so no query is built.
    EXPECT_TRUE(BuildPtrQuery(1, "a..local").empty());
    // A label may hold at most 63 bytes, because the two top bits of its length byte mark
    // pointers. 64 is the first length that must fail.
    EXPECT_TRUE(BuildPtrQuery(1, std::string(64, 'x') + ".local").empty());
}

TEST(DnsSd, AnAnswerWithCompressedNamesGivesTheInstanceItsPortAndAddress) {
    AnswerProblem problem;
    const auto answer = ParseServiceAnswer(VrchatAnswer("VRChat-Client-1A2B3C", 37125), kId,
                                           kOscQueryServiceType, problem);
    ASSERT_TRUE(answer) << problem.detail;
    ASSERT_EQ(answer->instances.size(), 1u);
    EXPECT_TRUE(answer->withdrawn.empty());
    const ServiceInstance& vrchat = answer->instances.front();
    EXPECT_EQ(vrchat.name, "VRChat-Client-1A2B3C");
    EXPECT_EQ(vrchat.target, "VRChat-Client-1A2B3C.oscjson.local");
    EXPECT_EQ(vrchat.port, 37125);
    EXPECT_EQ(vrchat.address, 0x7F000001u);
    EXPECT_EQ(vrchat.text, std::vector<std::string>{"txtv"});
    EXPECT_EQ(GameOf(vrchat), SocialPlatform::kVrchat);
    EXPECT_EQ(Ipv4Text(*vrchat.address), "127.0.0.1");
}

TEST(DnsSd, EachGameIsKnownByTheStartOfItsInstanceName) {
    // Letter case is ignored, but the prefix must be complete: "VRChat-Clien" is one letter short
    // and "ChilloutVR" lacks the dash, so neither names a game.
    const std::vector<std::pair<std::string, std::optional<SocialPlatform>>> cases = {
        {"VRChat-Client-1A2B3C", SocialPlatform::kVrchat},
        {"vrchat-client-abc", SocialPlatform::kVrchat},
        {"ChilloutVR-GameClient-ABC123", SocialPlatform::kChilloutVr},
        {"ChilloutVR-4F00AA", SocialPlatform::kChilloutVr},
        {"ChilloutVR", std::nullopt},
        {"VRChat-Clien", std::nullopt},
        {"VRCFT-1234", std::nullopt},
        {"OtherApp-1", std::nullopt}};
    for (const auto& [name, game] : cases) {
        ServiceInstance instance;
        instance.name = name;
        EXPECT_EQ(GameOf(instance), game) << name;
    }
    EXPECT_EQ(GameName(SocialPlatform::kVrchat), "VRChat");
    EXPECT_EQ(GameName(SocialPlatform::kChilloutVr), "ChilloutVR");
}

TEST(DnsSd, OnlyAnAnswerToTheQueryInFlightIsTaken) {
    struct Case {
        const char* what;
        Bytes message;
        bool taken;
    };
    std::vector<Case> cases;
    cases.push_back({"the query's ID and question", VrchatAnswer("VRChat-Client-1", 9001), true});
    {
        Bytes otherId = VrchatAnswer("VRChat-Client-1", 9001);
        // Flips the lowest bit of the ID's low byte, turning 0x5A17 into 0x5A16. The rest of the
        // message still matches.
        otherId[1] ^= 1;
        cases.push_back({"another ID", otherId, false});
    }
    {
        Bytes multicastId = VrchatAnswer("VRChat-Client-1", 9001);
        multicastId[0] = multicastId[1] = 0;
        cases.push_back({"ID 0, as every multicast response has", multicastId, false});
    }
    // The record is the same in all four cases, so the question alone decides. Names match in any
    // letter case, type 255 covers PTR, and 0x8001 is class IN with the bit that asks for a
    // unicast reply.
    for (const auto& [what, name, type, klass, taken] :
         std::vector<std::tuple<const char*, const char*, std::uint16_t, std::uint16_t, bool>>{
             {"a question for another service", "_http._tcp.local", 12, 1, false},
             {"a question for another type", "_oscjson._tcp.local", 1, 1, false},
             {"a question of another class", "_oscjson._tcp.local", 12, 3, false},
             {"the question for any type, unicast response asked", "_OSCJSON._tcp.local", 255,
              0x8001, true}}) {
        MessageWriter writer;
        writer.Question(name, type, klass);
        writer.BeginRecord("_oscjson._tcp.local", 12);
        writer.Name("VRChat-Client-1._oscjson._tcp.local");
        writer.EndRecord();
        cases.push_back({what, writer.bytes, taken});
    }
    {
        MessageWriter noQuestion;  // taken on its ID alone
        noQuestion.BeginRecord("_oscjson._tcp.local", 12);
        noQuestion.Name("VRChat-Client-1._oscjson._tcp.local");
        noQuestion.EndRecord();
        cases.push_back({"no question section", noQuestion.bytes, true});
    }
    for (const Case& c : cases) {
        AnswerProblem problem;
        const auto answer = ParseServiceAnswer(c.message, kId, kOscQueryServiceType, problem);
        EXPECT_EQ(answer.has_value(), c.taken) << c.what << ": " << problem.detail;
        if (answer) {
            EXPECT_EQ(answer->instances.size(), 1u) << c.what;
        } else {
            // The kind keeps an answer to something else apart from a malformed one, so a
            // well-formed message for another query must report exactly this.
            EXPECT_EQ(problem.kind, AnswerProblem::Kind::kNotForQuery) << c.what;
        }
    }
}

TEST(DnsSd, ARecordWithATimeToLiveOfZeroSaysGoodbye) {
    struct Case {
        const char* what;
        std::uint32_t ptr, srv, a;
        bool live;
        bool withdrawn;
        bool addressed;
    };
    // An ended PTR or SRV record withdraws the whole instance, and its name moves from `instances`
    // to `withdrawn`. An ended A record takes away just the address, and the instance stays listed
    // with its port.
    const std::vector<Case> cases = {
        {"all live", 10, 10, 10, true, false, true},
        {"the PTR record ended", 0, 10, 10, false, true, false},
        {"the SRV record ended", 10, 0, 10, false, true, false},
        {"the A record ended", 10, 10, 0, true, false, false},
    };
    for (const Case& c : cases) {
        MessageWriter writer;
        writer.Question("_oscjson._tcp.local");
        writer.BeginRecord("_oscjson._tcp.local", 12, -1, c.ptr);
        writer.Name("VRChat-Client-1._oscjson._tcp.local");
        writer.EndRecord();
        writer.BeginRecord("VRChat-Client-1._oscjson._tcp.local", 33, -1, c.srv);
        writer.Put16(0);
        writer.Put16(0);
        writer.Put16(9001);
        writer.Name("VRChat-Client-1.oscjson.local");
        writer.EndRecord();
        writer.BeginRecord("VRChat-Client-1.oscjson.local", 1, -1, c.a);
        writer.bytes.insert(writer.bytes.end(), {127, 0, 0, 1});
        writer.EndRecord();
        AnswerProblem problem;
        const auto answer = ParseServiceAnswer(writer.bytes, kId, kOscQueryServiceType, problem);
        ASSERT_TRUE(answer) << c.what << ": " << problem.detail;
        EXPECT_EQ(answer->instances.size(), c.live ? 1u : 0u) << c.what;
        EXPECT_EQ(answer->withdrawn, c.withdrawn ? std::vector<std::string>{"VRChat-Client-1"}
                                                 : std::vector<std::string>{})
            << c.what;
        // With no live instance the vector is empty, and front() on it would be undefined.
        if (c.live) {
            EXPECT_EQ(answer->instances.front().address.has_value(), c.addressed) << c.what;
        }
    }
}

TEST(DnsSd, EveryInstanceOfTheServiceIsListedWithWhatItsRecordsTell) {
    MessageWriter writer;
    // All PTR records come first, then the SRV records, then the A records, so the parser has to
    // join them by name and not by position. The instances are expected in the order of their PTR
    // records.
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
    // "VRCHAT-CLIENT-abc.local" differs in case from the SRV target "vrchat-client-ABC.local" and
    // must still give it its address. The first instance gets no A record, so its address stays
    // empty.
    for (const char* host : {"OtherApp-1.local", "VRCHAT-CLIENT-abc.local"}) {
        writer.BeginRecord(host, 1);
        writer.bytes.insert(writer.bytes.end(), {127, 0, 0, 2});
        writer.EndRecord();
    }
    AnswerProblem problem;
    const auto answer = ParseServiceAnswer(writer.bytes, kId, kOscQueryServiceType, problem);
    ASSERT_TRUE(answer) << problem.detail;
    const std::vector<ServiceInstance>& instances = answer->instances;
    ASSERT_EQ(instances.size(), 3u);
    EXPECT_EQ(instances[0].name, "VRChat-Client-NoAddress");
    EXPECT_EQ(instances[0].port, 9001);
    EXPECT_FALSE(instances[0].address);
    EXPECT_EQ(instances[1].name, "OtherApp-1");
    EXPECT_EQ(instances[1].address, 0x7F000002u);
    EXPECT_EQ(instances[2].name, "vrchat-client-ABC");
    EXPECT_EQ(instances[2].address, 0x7F000002u);
}

TEST(DnsSd, RecordsOfOtherServicesAndTypesAreSkipped) {
    MessageWriter writer;
    writer.Question("_oscjson._tcp.local");
    // A PTR record of another service is well formed, so it must be passed over without failing
    // the message.
    writer.BeginRecord("_http._tcp.local", 12);
    writer.Name("VRChat-Client-X._http._tcp.local");
    writer.EndRecord();
    writer.BeginRecord("_oscjson._tcp.local", 28);  // AAAA
    writer.bytes.insert(writer.bytes.end(), 16, 0);
    writer.EndRecord();
    AnswerProblem problem;
    const auto answer = ParseServiceAnswer(writer.bytes, kId, kOscQueryServiceType, problem);
    ASSERT_TRUE(answer) << problem.detail;
    EXPECT_TRUE(answer->instances.empty());
}

TEST(DnsSd, MalformedMessagesAreRefusedWithAReason) {
    struct Case {
        const char* what;
        Bytes message;
    };
    std::vector<Case> cases;
    cases.push_back({"shorter than a header", {0, 0, 0x84}});
    // The ID and the question match the query in flight, which leaves the missing response bit in
    // the flags as the ground for refusal.
    cases.push_back({"a query, not a response", BuildPtrQuery(kId, kOscQueryServiceType)});
    {
        MessageWriter self;  // a name whose pointer points at itself
        // The record's owner name begins at offset 12, right after the header, and is nothing but
        // a pointer to offset 12. A parser that followed it without a limit would not end.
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
        // The last record's data is four address bytes. Its length still says 4, but one byte is
        // left.
        truncated.resize(truncated.size() - 3);
        cases.push_back({"a record cut short", truncated});
    }
    {
        MessageWriter many;
        // Byte 6 is the high byte of the answer count, so the header claims records while the
        // message ends after 12 bytes.
        many.bytes[6] = 0xFF;  // 65280 answers claimed
        cases.push_back({"absurd counts", many.bytes});
    }
    {
        MessageWriter longName;
        std::string name;
        // Each label of 60 is allowed, but five of them with their length bytes already take 305
        // bytes, so the limit on the whole name is what must stop it.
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
        // The string claims 9 characters while the record's data holds one after the length byte.
        badTxt.bytes.insert(badTxt.bytes.end(), {9, 'a'});
        badTxt.EndRecord();
        cases.push_back({"a TXT string past its record", badTxt.bytes});
    }
    for (const Case& c : cases) {
        AnswerProblem problem;
        EXPECT_FALSE(ParseServiceAnswer(c.message, kId, kOscQueryServiceType, problem)) << c.what;
        // `problem` is new for each case, so a reason found here was set by this call.
        EXPECT_FALSE(problem.detail.empty()) << c.what;
    }
}

}  // namespace
}  // namespace bridge::discovery
