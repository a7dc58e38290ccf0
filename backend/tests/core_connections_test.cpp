// The core's control API as the backend reads it: the answer of GET "/connections" in the shape
// the real core writes it, the program and time fields, the reply of the "connections" command
// (newest first, capped) and the access the core's document carries.

#include "connections_command.h"
#include "control_api.h"
#include "core_connections.h"
#include "singbox_config.h"
#include "temp_home.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// One entry as the core's API writes it (its field order and types, strings for the ports).
Json core_entry(std::string host, std::string address, std::string port, std::string process_path,
                std::string chain, std::string start, std::int64_t upload = 10, std::int64_t download = 20) {
    // The id, source address, rule and the other fixed fields are the same in each entry, so two
    // entries differ just by the arguments. The ports go in as text, which leaves the reader to
    // turn "443" into a number.
    return Json{{"id", "2c4a2f9e-5d0c-4b5e-9a8f-0d1c2b3a4f5e"},
                {"metadata",
                 {{"network", "tcp"},
                  {"type", "tun/tun-in"},
                  {"sourceIP", "172.19.0.1"},
                  {"destinationIP", address},
                  {"sourcePort", "50412"},
                  {"destinationPort", port},
                  {"host", host},
                  {"dnsMode", "normal"},
                  {"processPath", process_path}}},
                {"upload", upload},
                {"download", download},
                {"start", start},
                {"chains", Json::array({chain})},
                {"rule", "process_name=[Telegram.exe] => route(proxy)"},
                {"rulePayload", ""}};
}

TEST(ReadCoreConnections, ReadsTheCoresAnswer) {
    // The first entry has all its fields filled; the second leaves out host and process path and
    // takes the default byte counts. The download total is larger than 32 bits can hold
    // (4294967295), so a reader that narrowed it would fail here.
    const Json answer{{"downloadTotal", 123456789012},
                      {"uploadTotal", 4567},
                      {"memory", 1000},
                      {"connections",
                       {core_entry("api.telegram.org", "198.18.0.5", "443", "/opt/tg/Telegram.exe (root)",
                                   "proxy", "2026-01-05T03:02:11.123456789+03:00", 1500, 64000),
                        core_entry("", "192.0.2.10", "53", "", "direct", "2026-01-05T00:02:12Z")}}};
    auto traffic = read_core_connections(answer.dump());
    ASSERT_TRUE(traffic) << traffic.error().message;
    EXPECT_EQ(traffic->download_total, 123456789012U);
    EXPECT_EQ(traffic->upload_total, 4567U);
    ASSERT_EQ(traffic->connections.size(), 2U);
    // Traced from the first entry: the path loses its folder and its " (root)" ending, the port
    // text becomes 443, and 03:02:11.123456789 at +03:00 is 00:02:11.123 UTC, which is
    // 1767571331123 ms. The digits past the milliseconds are dropped.
    EXPECT_EQ(traffic->connections[0], (CoreConnection{"api.telegram.org", 443, "Telegram.exe", "proxy", 1500,
                                                       64000, 1767571331123, "tcp"}));
    // Without a name the address stands for the host.
    EXPECT_EQ(traffic->connections[1].host, "192.0.2.10");
    // An empty process path is no reason to drop the entry; its program is just left empty.
    EXPECT_EQ(traffic->connections[1].program, "");
    EXPECT_EQ(traffic->connections[1].started_ms, 1767571332000);
}

// `read` tells whether the answer as a whole is accepted. `connections` is compared only when it
// is, so the 0 in the refused cases has no meaning.
struct AnswerCase {
    const char* name;
    std::string answer;
    bool read;
    std::size_t connections;
};

class ReadCoreConnectionsShapes : public ::testing::TestWithParam<AnswerCase> {};

// Two kinds of trouble are kept apart: an answer that is no JSON object fails as a whole with
// NoAnswer, while a single entry that cannot be used is dropped and the rest of the list is kept.
TEST_P(ReadCoreConnectionsShapes, TakesWhatItCanAndLeavesOutTheRest) {
    auto traffic = read_core_connections(GetParam().answer);
    ASSERT_EQ(traffic.has_value(), GetParam().read);
    if (traffic) {
        EXPECT_EQ(traffic->connections.size(), GetParam().connections);
    } else {
        EXPECT_EQ(traffic.error().kind, ControlApiFailure::NoAnswer);
    }
}

// An entry the reader accepts, to be put beside a bad one. A count of 1 then shows that the bad
// neighbour was dropped without taking this one along.
const std::string good_entry = core_entry("a.example", "", "443", "", "proxy", "2026-01-05T00:00:00Z").dump();

// A null list and a missing list both read as no connections, not as a failure. "[]" is valid JSON
// and is still refused, because the top level must be an object. Each bad entry differs from a
// good one in a single respect: the chain "dns-out", the port "https", or being the number 7.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadCoreConnectionsShapes,
    ::testing::Values(
        AnswerCase{"NothingOpenIsNull", R"({"connections":null,"downloadTotal":5,"uploadTotal":6})", true, 0},
        AnswerCase{"NoList", R"({"downloadTotal":5})", true, 0},
        AnswerCase{"NotJson", "404 page not found", false, 0}, AnswerCase{"NotAnObject", "[]", false, 0},
        AnswerCase{"AnOutboundTheDocumentHasNot",
                   R"({"connections":[)" +
                       core_entry("a.example", "", "443", "", "dns-out", "2026-01-05T00:00:00Z").dump() +
                       "," + good_entry + "]}",
                   true, 1},
        AnswerCase{"APortThatIsNoNumber",
                   R"({"connections":[)" +
                       core_entry("a.example", "", "https", "", "proxy", "2026-01-05T00:00:00Z").dump() +
                       "]}",
                   true, 0},
        AnswerCase{"AnEntryThatIsNoObject", R"({"connections":[7,)" + good_entry + "]}", true, 1}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// An empty `program` means that the path names no program.
struct ProgramCase {
    const char* process_path;
    const char* program;
};

class ProgramOfProcessPath : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramOfProcessPath, IsTheImagesBaseName) {
    EXPECT_EQ(program_of_process_path(GetParam().process_path), GetParam().program);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProgramOfProcessPath,
    ::testing::Values(ProgramCase{"/usr/bin/curl (1000)", "curl"},
                      ProgramCase{"/usr/bin/curl (root)", "curl"}, ProgramCase{"/usr/bin/curl", "curl"},
                      ProgramCase{R"(C:\Program Files (x86)\App\app.exe)", "app.exe"},
                      ProgramCase{R"(C:\Users\Ира\AppData\Telegram.exe (DESKTOP\Ира))", "Telegram.exe"},
                      ProgramCase{"1000", ""}, ProgramCase{"", ""},
                      ProgramCase{"Telegram.exe", "Telegram.exe"}));

// No value means the text is refused; 0 is a real result, the epoch itself.
struct TimeCase {
    const char* text;
    std::optional<std::int64_t> unix_ms;
};

class UnixMsOfRfc3339 : public ::testing::TestWithParam<TimeCase> {};

TEST_P(UnixMsOfRfc3339, ReadsTheCoresTimes) {
    EXPECT_EQ(unix_ms_of_rfc3339(GetParam().text), GetParam().unix_ms);
}

// The offset is subtracted, so 19:02:12 at -05:00 on the 4th is 00:02:12 UTC on the 5th. Fractions
// are cut and not rounded: .999999999 gives 999 ms, not the next second. 30 February is refused
// instead of rolling into March, as are a space in place of the "T" and a time without an offset.
// Times before 1970 come out negative.
INSTANTIATE_TEST_SUITE_P(Times, UnixMsOfRfc3339,
                         ::testing::Values(TimeCase{"1970-01-01T00:00:00Z", 0},
                                           TimeCase{"2026-01-05T00:02:12Z", 1767571332000},
                                           TimeCase{"2026-01-05T03:02:12.5+03:00", 1767571332500},
                                           TimeCase{"2026-01-04T19:02:12.999999999-05:00", 1767571332999},
                                           TimeCase{"2024-02-29T12:00:00Z", 1709208000000},
                                           TimeCase{"2026-02-30T00:00:00Z", std::nullopt},
                                           TimeCase{"2026-01-05 00:02:12Z", std::nullopt},
                                           TimeCase{"2026-01-05T00:02:12", std::nullopt},
                                           TimeCase{"0001-01-01T00:00:00Z", -62135596800000},
                                           TimeCase{"", std::nullopt}));

// Only the start time and the host vary, as the reply is ordered by the one and the tests tell
// entries apart by the other.
CoreConnection started_at(std::int64_t started_ms, std::string host = "a.example") {
    return CoreConnection{std::move(host), 443, "", "proxy", 0, 0, started_ms, "tcp"};
}

TEST(ConnectionsReply, NewestFirstWithTheCoresOrderAmongEqualsAndTheKeysTheClientReads) {
    // Two entries share the start time 20 and are given as "first", "second". An ordering that did
    // not keep equal entries in place could swap them. The totals 7 and 8 differ so that mixing up
    // download and upload would show.
    CoreTraffic traffic{
        7,
        8,
        {started_at(10, "old"), started_at(30, "new"), started_at(20, "first"), started_at(20, "second")}};
    const Json reply = connections_reply(traffic);
    std::vector<std::string> hosts;
    for (const auto& entry : reply.at("connections")) {
        hosts.push_back(entry.at("host").get<std::string>());
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{"new", "first", "second", "old"}));
    // The whole object is compared, so a key added, renamed or lost in the reply fails here and
    // not just a wrong value.
    EXPECT_EQ(reply.at("connections")[0], (Json{{"download", 0},
                                                {"host", "new"},
                                                {"network", "tcp"},
                                                {"port", 443},
                                                {"program", ""},
                                                {"route", "proxy"},
                                                {"started_ms", 30},
                                                {"upload", 0}}));
    EXPECT_EQ(reply.at("download_total"), 7);
    EXPECT_EQ(reply.at("upload_total"), 8);
    // The note is there even when it has nothing to say, so a client can read the key without
    // checking for it.
    EXPECT_EQ(reply.at("note"), "");
}

TEST(ConnectionsReply, ListsOnlyTheNewestUpToTheCap) {
    CoreTraffic traffic;
    // The starts run from 0 to the cap plus 4, oldest first. A reply that cut the list before
    // ordering it would keep 0 and lose the newest.
    for (std::size_t i = 0; i < connections_listed_max + 5; ++i) {
        traffic.connections.push_back(started_at(static_cast<std::int64_t>(i)));
    }
    const Json listed = connections_reply(traffic).at("connections");
    ASSERT_EQ(listed.size(), connections_listed_max);
    // Five entries too many means that starts 0 to 4 are left out, so the list runs from the cap
    // plus 4 down to 5.
    EXPECT_EQ(listed.front().at("started_ms"), connections_listed_max + 4);
    EXPECT_EQ(listed.back().at("started_ms"), 5);
}

TEST(ConnectionsReply, WithoutAListIsEmptyWithZeroTotalsAndTheNote) {
    // The reply without a list has the same four keys as the one with a list, so the client reads
    // one shape in both cases.
    EXPECT_EQ(connections_reply_without_list(connections_note_no_api),
              (Json{{"connections", Json::array()},
                    {"download_total", 0},
                    {"note", connections_note_no_api},
                    {"upload_total", 0}}));
}

// ---- The access in the core's document ----

TEST(ControlApiAccess, EachNewAccessHasItsOwnSecretAndAFreeLoopbackPort) {
    auto first = new_control_api_access();
    auto second = new_control_api_access();
    ASSERT_TRUE(first && second);
    // 64 characters of lower-case hex stand for 32 bytes. The two secrets must differ, while the
    // two ports are not compared with each other.
    EXPECT_EQ(first->secret.size(), 64U);
    EXPECT_EQ(first->secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first->secret, second->secret);
    EXPECT_NE(first->port, 0);
}

TEST(ControlApiAccess, TheDocumentCarriesItOnLoopbackAndGivesItBack) {
    const ControlApiAccess access{40123, "s3cret"};
    const Json member = control_api_member(access);
    EXPECT_EQ(member,
              (Json{{"clash_api", {{"external_controller", "127.0.0.1:40123"}, {"secret", "s3cret"}}}}));
    // What was put under "experimental" reads back as the same port and secret; a document without
    // that member gives no access and no error.
    EXPECT_EQ(control_api_access_in(Json{{"experimental", member}}), access);
    EXPECT_EQ(control_api_access_in(Json{{"log", Json::object()}}), std::nullopt);
    // An API anywhere but on loopback is none of ours.
    Json elsewhere = member;
    // Port and secret stay as they were, so the address alone decides the refusal.
    elsewhere["clash_api"]["external_controller"] = "0.0.0.0:40123";
    EXPECT_EQ(control_api_access_in(Json{{"experimental", elsewhere}}), std::nullopt);
}

// The routing check keeps what a running core was given; connect makes a new one each time.
class WrittenControlApi : public ::testing::Test {
protected:
    // The core is a shell script that prints a version and the build tags, which is what the
    // writer of the document learns about it. The members are declared below but are already
    // initialised when this body runs, so `tags` and `home` can be used here.
    WrittenControlApi() {
        const auto core = home.data_dir() / "runtime" / "sing-box.exe";
        testing::write_bytes(core,
                             "#!/bin/sh\necho 'sing-box version 1.14.1'\necho\necho 'Tags: " + tags + "'\n");
        // The script has to be executable, or asking it for its version could not start it.
        std::filesystem::permissions(core, std::filesystem::perms::owner_all);
        link.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
        link.host = "vpn.example.com";
        link.port = 443;
        link.security = "tls";
        config = default_config();
    }

    // Writes the document and then reads back the access it carries, none if it has none. EXPECT
    // is used because ASSERT cannot stand in a function that returns a value.
    std::optional<ControlApiAccess> write(ControlApiChoice choice) {
        auto path = write_singbox_config(link, config, choice);
        EXPECT_TRUE(path) << path.error().message;
        return written_control_api_access();
    }

    std::string tags = "with_gvisor,with_clash_api";
    testing::TempHome home;
    VlessLink link;
    AppConfig config;
};

TEST_F(WrittenControlApi, ConnectMakesANewOneAndTheRoutingCheckKeepsIt) {
    auto connected = write(ControlApiChoice::Fresh);
    ASSERT_TRUE(connected);
    // The whole access is compared here, port and secret; after the second fresh write the secret
    // alone is enough to tell the two apart.
    EXPECT_EQ(write(ControlApiChoice::KeepWritten), connected);
    auto reconnected = write(ControlApiChoice::Fresh);
    ASSERT_TRUE(reconnected);
    EXPECT_NE(reconnected->secret, connected->secret);
}

class WrittenControlApiWithoutTheTag : public WrittenControlApi {
protected:
    // The base constructor has by now written a script with its own tags, and changing `tags` here
    // would come too late. So the script is written over, before the first `write` asks it
    // anything.
    WrittenControlApiWithoutTheTag() {
        const auto core = home.data_dir() / "runtime" / "sing-box.exe";
        testing::write_bytes(core,
                             "#!/bin/sh\necho 'sing-box version 1.14.1'\necho\necho 'Tags: with_gvisor'\n");
    }
};

TEST_F(WrittenControlApiWithoutTheTag, ACoreBuiltWithoutTheApiGetsNone) {
    EXPECT_EQ(write(ControlApiChoice::Fresh), std::nullopt);
    // Keeping has nothing to keep, as the fresh write before it left no access in the document; it
    // must not make one up either.
    EXPECT_EQ(write(ControlApiChoice::KeepWritten), std::nullopt);
}

} // namespace
} // namespace quorvel
