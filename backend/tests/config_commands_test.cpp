// "get-config" and "save-config" through the real program.

#include "backend_process.h"
#include "json_text.h"
#include "temp_home.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

const std::string default_reply =
    R"({"config":{"direct_apps":[],"direct_domains":["gosuslugi.ru","sberbank.ru","sber.ru","yandex.ru",)"
    R"("vk.com"],"dpi_apps":[],"dpi_domains":["youtube.com","googlevideo.com","telegram.org"],)"
    R"("mode_all_vpn_except_direct_apps":true,"routing_mode":"selected_apps","server_label":"Нидерланды",)"
    R"("vless_link":"","vpn_apps":[],"vpn_domains":["chatgpt.com","openai.com","telegram.org","t.me",)"
    R"("youtube.com","googlevideo.com","instagram.com","cdninstagram.com","play.google.com",)"
    R"("play.googleapis.com","ifconfig.me"]},"ok":true})"
    "\n";

const std::string default_file = R"({
  "server_label": "Нидерланды",
  "vless_link": "",
  "routing_mode": "selected_apps",
  "mode_all_vpn_except_direct_apps": true,
  "vpn_domains": [
    "chatgpt.com",
    "openai.com",
    "telegram.org",
    "t.me",
    "youtube.com",
    "googlevideo.com",
    "instagram.com",
    "cdninstagram.com",
    "play.google.com",
    "play.googleapis.com",
    "ifconfig.me"
  ],
  "direct_domains": [
    "gosuslugi.ru",
    "sberbank.ru",
    "sber.ru",
    "yandex.ru",
    "vk.com"
  ],
  "dpi_domains": [
    "youtube.com",
    "googlevideo.com",
    "telegram.org"
  ],
  "vpn_apps": [],
  "direct_apps": [],
  "dpi_apps": []
})";

// A complete record as the client sends it; `label` and `mode` vary per test.
std::string client_record(const std::string& label, const std::string& mode, bool all_but_direct) {
    return R"({"server_label":")" + label + R"(","vless_link":"vless://id@example.com:443",)" +
           R"("routing_mode":")" + mode + R"(","mode_all_vpn_except_direct_apps":)" +
           (all_but_direct ? "true" : "false") +
           R"(,"vpn_domains":[],"direct_domains":[],"dpi_domains":[],"vpn_apps":[],)"
           R"("direct_apps":["Browser.exe","keep.exe"],"dpi_apps":[]})";
}

const std::string ok_reply = "{\"ok\":true}\n";

class ConfigCommands : public ::testing::Test {
protected:
    ProcessOutput run(const std::vector<std::string>& arguments) const {
        return run_backend(arguments, home_.environment());
    }
    fs::path state_path() const { return home_.data_dir() / "state.json"; }

    TempHome home_;
};

TEST_F(ConfigCommands, FreshAccountGetsTheDefaultsAndTheFileHoldsThem) {
    auto output = run({"get-config"});
    EXPECT_EQ(output.out, default_reply);
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(read_bytes(state_path()), default_file);
}

TEST_F(ConfigCommands, GetConfigIgnoresArguments) {
    EXPECT_EQ(run({"get-config", "x"}).out, default_reply);
}

struct RefusedSave {
    std::string name;
    std::vector<std::string> arguments;
    std::string expected_line;
};

class ConfigCommandsRefuse : public ConfigCommands, public ::testing::WithParamInterface<RefusedSave> {};

TEST_P(ConfigCommandsRefuse, SaveConfigAndLeaveTheStoredFileUnchanged) {
    write_bytes(state_path(), default_file);
    auto output = run(GetParam().arguments);
    EXPECT_EQ(output.out, GetParam().expected_line + "\n");
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(read_bytes(state_path()), default_file);
}

const std::string invalid_reply = R"({"error":"invalid config json","ok":false})";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigCommandsRefuse,
    ::testing::Values(
        RefusedSave{"WithoutArgument", {"save-config"}, R"({"error":"config json is required","ok":false})"},
        RefusedSave{"EmptyText", {"save-config", ""}, invalid_reply},
        RefusedSave{"NotJson", {"save-config", "not json"}, invalid_reply},
        RefusedSave{"MissingLink",
                    {"save-config", R"({"server_label":"x","mode_all_vpn_except_direct_apps":true,)"
                                    R"("vpn_domains":[],"direct_domains":[],"dpi_domains":[],)"
                                    R"("vpn_apps":[],"direct_apps":[],"dpi_apps":[]})"},
                    invalid_reply},
        RefusedSave{"NullRoutingMode",
                    {"save-config", R"({"server_label":"x","vless_link":"","routing_mode":null,)"
                                    R"("mode_all_vpn_except_direct_apps":true,"vpn_domains":[],)"
                                    R"("direct_domains":[],"dpi_domains":[],"vpn_apps":[],"direct_apps":[],)"
                                    R"("dpi_apps":[]})"},
                    invalid_reply},
        RefusedSave{
            "DuplicateKey", {"save-config", R"({"vless_link":"a","vless_link":"b"})"}, invalid_reply}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(ConfigCommands, SavedSiteRoutingComesBackAsApplicationRoutingWithFlagTrue) {
    auto saved = run({"save-config", client_record("Германия", "proxy_domains", false)});
    EXPECT_EQ(saved.out, ok_reply);
    EXPECT_EQ(saved.exit_code, 0);
    // Stored exactly as sent until the next load.
    EXPECT_NE(read_bytes(state_path()).find("\"routing_mode\": \"proxy_domains\""), std::string::npos);

    auto loaded = run({"get-config"});
    EXPECT_EQ(loaded.out, R"({"config":{"direct_apps":["keep.exe"],"direct_domains":[],"dpi_apps":[],)"
                          R"("dpi_domains":[],"mode_all_vpn_except_direct_apps":true,)"
                          R"("routing_mode":"selected_apps","server_label":"Германия",)"
                          R"("vless_link":"vless://id@example.com:443","vpn_apps":[],"vpn_domains":[]},)"
                          R"("ok":true})"
                          "\n");
    EXPECT_NE(read_bytes(state_path()).find("\"routing_mode\": \"selected_apps\""), std::string::npos);
}

TEST_F(ConfigCommands, SavedEmptyLabelIsStoredAndComesBackAsTheDefaultLabel) {
    EXPECT_EQ(run({"save-config", client_record("", "selected_apps", false)}).out, ok_reply);
    EXPECT_NE(read_bytes(state_path()).find("\"server_label\": \"\","), std::string::npos);
    auto loaded = run({"get-config"});
    EXPECT_NE(loaded.out.find(R"("server_label":"Нидерланды")"), std::string::npos) << loaded.out;
    // With the flag false the browser entry stays.
    EXPECT_NE(loaded.out.find(R"("direct_apps":["Browser.exe","keep.exe"])"), std::string::npos)
        << loaded.out;
}

TEST_F(ConfigCommands, SaveConfigIgnoresExtraArgumentsAndUnknownKeys) {
    auto record = client_record("Германия", "selected_apps", false);
    record.insert(1, R"("theme":"dark",)");
    EXPECT_EQ(run({"save-config", record, "extra"}).out, ok_reply);
    EXPECT_EQ(read_bytes(state_path()).find("theme"), std::string::npos);
}

TEST_F(ConfigCommands, EmptyObjectInTheFileIsReplacedByTheDefaultsAndKept) {
    write_bytes(state_path(), "{}");
    EXPECT_EQ(run({"get-config"}).out, default_reply);
    EXPECT_EQ(read_bytes(state_path()), default_file);
    EXPECT_EQ(read_bytes(home_.data_dir() / "state.json.bad"), "{}");
}

TEST_F(ConfigCommands, LegacyRecordIsImportedOnceAndLeftInPlace) {
    auto legacy_path = home_.system_drive() / "VPN" / "QuorvelWindowsClient" / "state.json";
    auto legacy = client_record("Германия", "selected_apps", false);
    write_bytes(legacy_path, legacy);
    auto output = run({"get-config"});
    EXPECT_NE(output.out.find(R"("vless_link":"vless://id@example.com:443")"), std::string::npos)
        << output.out;
    EXPECT_EQ(read_bytes(legacy_path), legacy);
    EXPECT_TRUE(fs::exists(state_path()));
}

TEST_F(ConfigCommands, UnreadableFileFailsGetConfigWithTheSystemMessage) {
    fs::create_directories(state_path());
    auto output = run({"get-config"});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.out.rfind(R"({"error":")", 0), 0u) << output.out;
    EXPECT_NE(output.out.find("(os error "), std::string::npos) << output.out;
    EXPECT_TRUE(fs::is_directory(state_path()));
}

TEST_F(ConfigCommands, DaemonServesBothCommands) {
    Daemon daemon(home_.environment());
    auto record = client_record("Германия", "selected_apps", false);
    Json request = {{"cmd", "save-config"}, {"args", {record}}};
    EXPECT_EQ(daemon.request(encode_compact(request) + "\n"), ok_reply);
    auto reply = daemon.request(R"({"cmd":"get-config"})"
                                "\n");
    EXPECT_NE(reply.find(R"("server_label":"Германия")"), std::string::npos) << reply;
}

} // namespace
} // namespace quorvel::testing
