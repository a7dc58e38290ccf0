// "get-config" and "save-config" through the real program.

#include "backend_process.h"
#include "json_text.h"
#include "platform.h"
#include "temp_home.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

const std::string default_reply =
    R"({"config":{"connect_on_launch":false,"direct_apps":[],"direct_domains":["gosuslugi.ru","sberbank.ru",)"
    R"("sber.ru","yandex.ru","vk.com"],"dpi_apps":[],"dpi_domains":["youtube.com","googlevideo.com",)"
    R"("telegram.org"],"launch_at_logon":false,"mode_all_vpn_except_direct_apps":true,"routing_mode":"selected_apps","server_label":"Нидерланды",)"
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
  "dpi_apps": [],
  "launch_at_logon": false,
  "connect_on_launch": false
})";

// A complete record as an older client sends it, without the start-up switches; `label` and
// `mode` vary per test.
std::string client_record(const std::string& label, const std::string& mode, bool all_but_direct) {
    return R"({"server_label":")" + label + R"(","vless_link":"vless://id@example.com:443",)" +
           R"("routing_mode":")" + mode + R"(","mode_all_vpn_except_direct_apps":)" +
           (all_but_direct ? "true" : "false") +
           R"(,"vpn_domains":[],"direct_domains":[],"dpi_domains":[],"vpn_apps":[],)"
           R"("direct_apps":["Browser.exe","keep.exe"],"dpi_apps":[]})";
}

// The same record holding another link.
std::string record_with_link(const std::string& link) {
    auto record = client_record("Германия", "proxy_domains", false);
    const std::string stored_link = R"("vless_link":"vless://id@example.com:443")";
    return record.replace(record.find(stored_link), stored_link.size(),
                          R"("vless_link":)" + Json(link).dump());
}

const std::string uuid = "0b5e0f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
// 32 bytes in unpadded base64url, as REALITY servers give their public key.
const std::string reality_key = "eZ6cdiewNdvi_CETmjF9JLMUuMquYA-xy8cMX7-LnmU";

// A complete REALITY link with these extra query pairs.
std::string reality_link(const std::string& extra = "") {
    return "vless://" + uuid + "@vpn.example.com:443?type=tcp&security=reality&pbk=" + reality_key +
           "&sid=ab&sni=www.example.com" + extra + "#Demo";
}

std::string error_line(const std::string& message) {
    return encode_compact(Json{{"error", message}, {"ok", false}});
}

// The same record with the two start-up switches set.
std::string record_with_switches(bool launch_at_logon, bool connect_on_launch) {
    auto record = client_record("Германия", "selected_apps", false);
    record.pop_back();
    return record + R"(,"launch_at_logon":)" + (launch_at_logon ? "true" : "false") +
           R"(,"connect_on_launch":)" + (connect_on_launch ? "true" : "false") + "}";
}

const std::string ok_reply = "{\"ok\":true}\n";
const std::string client_name = "quorvel_unified";

class ConfigCommands : public ::testing::Test {
protected:
    ProcessOutput run(const std::vector<std::string>& arguments) const {
        return run_backend(arguments, home_.environment());
    }
    fs::path state_path() const { return home_.data_dir() / "state.json"; }

    // A copy of the backend in a folder of its own, as an installation lays it out (with a space
    // and Cyrillic in its path), with the client beside it or not.
    fs::path installed_backend(bool with_client) const {
        auto folder = home_.root() / platform::path_from_utf8("Программы/Quorvel VPN");
        fs::create_directories(folder);
        auto backend = folder / "quorvel_backend";
        fs::copy_file(QUORVEL_BACKEND_PATH, backend, fs::copy_options::overwrite_existing);
        if (with_client) {
            write_bytes(folder / client_name, "");
        }
        return backend;
    }
    ProcessOutput run_installed(const fs::path& backend, const std::vector<std::string>& arguments) const {
        return run_program(platform::path_to_utf8(backend), arguments, home_.environment());
    }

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
        RefusedSave{"DuplicateKey", {"save-config", R"({"vless_link":"a","vless_link":"b"})"}, invalid_reply},
        RefusedSave{"LaunchAtLogonAsText",
                    {"save-config",
                     client_record("x", "selected_apps", true).insert(1, R"("launch_at_logon":"true",)")},
                    invalid_reply},
        RefusedSave{"ConnectOnLaunchAsNull",
                    {"save-config",
                     client_record("x", "selected_apps", true).insert(1, R"("connect_on_launch":null,)")},
                    invalid_reply},
        // A pasted link with a value the core would refuse, named as a connect would name it.
        RefusedSave{
            "UnknownFingerprint",
            {"save-config", record_with_link(reality_link("&fp=xyz"))},
            error_line("в VLESS-ссылке fp=«xyz»: sing-box знает только chrome, chrome_psk, "
                       "chrome_psk_shuffle, chrome_padding_psk_shuffle, chrome_pq, chrome_pq_psk, firefox, "
                       "edge, safari, 360, qq, ios, android, random и randomized (или пустое fp без uTLS)")},
        RefusedSave{
            "ShortIdThatCrashesTheCore",
            {"save-config", record_with_link(reality_link("&sid=0123456789abcdef01"))},
            error_line("в VLESS-ссылке sid=«0123456789abcdef01»: короткий идентификатор REALITY должен "
                       "быть чётным числом шестнадцатеричных цифр, не больше 16")},
        RefusedSave{
            "KeyOfTheWrongLength",
            {"save-config", record_with_link(reality_link("&pbk=PUBLICKEY"))},
            error_line("в VLESS-ссылке pbk=«PUBLICKEY»: открытый ключ REALITY должен быть 32 байтами в "
                       "base64url без «=» (43 символа)")},
        RefusedSave{
            "XhttpTransport",
            {"save-config", record_with_link(reality_link("&type=xhttp"))},
            error_line("в VLESS-ссылке транспорт «xhttp», а sing-box умеет только tcp (raw), ws, grpc, "
                       "httpupgrade, http и quic")},
        RefusedSave{
            "QuicOverReality",
            {"save-config", record_with_link(reality_link("&type=quic"))},
            error_line("в VLESS-ссылке type=quic с security=«reality»: QUIC в sing-box работает только "
                       "с обычным TLS (security=tls)")},
        RefusedSave{
            "VlessEncryption",
            {"save-config", record_with_link(reality_link("&encryption=mlkem768x25519plus.native.0rtt.x"))},
            error_line("в VLESS-ссылке encryption=«mlkem768x25519plus.native.0rtt.x»: sing-box не умеет "
                       "шифрование VLESS, он подключается только с encryption=none")},
        RefusedSave{"OtherFlow",
                    {"save-config", record_with_link(reality_link("&flow=xtls-rprx-direct"))},
                    error_line("в VLESS-ссылке flow=«xtls-rprx-direct»: sing-box знает только flow "
                               "xtls-rprx-vision (или без flow)")}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(ConfigCommands, ARefusedLinkWritesNothingAtAll) {
    auto record = record_with_link(reality_link("&fp=xyz"));
    record.insert(1, R"("launch_at_logon":true,)");
    auto output = run_installed(installed_backend(true), {"save-config", record});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_NE(output.out.find("fp=«xyz»"), std::string::npos) << output.out;
    EXPECT_FALSE(fs::exists(state_path()));
    EXPECT_FALSE(platform::query_logon_entry(platform::LogonList::Run, "QuorvelVPN"));
}

TEST_F(ConfigCommands, LinksTheCoreTakesAreSavedAsSent) {
    for (const auto& link :
         {reality_link(), reality_link("&flow=xtls-rprx-vision&fp=firefox&encryption=none"),
          "vless://" + uuid + "@vpn.example.com:443?type=quic&security=tls#QUIC",
          "vless://" + uuid + "@vpn.example.com:443?security=none&type=ws&path=%2Fws"}) {
        EXPECT_EQ(run({"save-config", record_with_link(link)}).out, ok_reply) << link;
        EXPECT_NE(read_bytes(state_path()).find(Json(link).dump()), std::string::npos) << link;
    }
}

// Only the values are checked when a link is saved: one that is not yet complete is stored, and
// a connect tells what it lacks.
TEST_F(ConfigCommands, AnIncompleteLinkIsSavedEvenWithAValueTheCoreWouldRefuse) {
    const std::string link = "vless://" + uuid + "@vpn.example.com:443?fp=xyz";
    EXPECT_EQ(run({"save-config", record_with_link(link)}).out, ok_reply);
    EXPECT_NE(read_bytes(state_path()).find(Json(link).dump()), std::string::npos);
}

// A file written before the check, or by hand, keeps loading; the refusal comes at connect.
TEST_F(ConfigCommands, AStoredRefusedLinkStillLoadsAndIsRefusedAtConnect) {
    const std::string link = reality_link("&sid=0123456789abcdef01");
    auto stored = default_file;
    stored.replace(stored.find(R"("vless_link": "")"), 16, R"("vless_link": )" + Json(link).dump());
    write_bytes(state_path(), stored);
    auto loaded = run({"get-config"});
    EXPECT_EQ(loaded.exit_code, 0);
    EXPECT_NE(loaded.out.find(Json(link).dump()), std::string::npos) << loaded.out;
    EXPECT_EQ(read_bytes(state_path()), stored);

    write_bytes(home_.data_dir() / "runtime" / "sing-box.exe", "a core that is never started");
    auto connected = run({"connect"});
    EXPECT_EQ(connected.exit_code, 1);
    EXPECT_EQ(connected.out,
              error_line("в VLESS-ссылке sid=«0123456789abcdef01»: короткий идентификатор "
                         "REALITY должен быть чётным числом шестнадцатеричных цифр, не больше 16") +
                  "\n");
}

TEST_F(ConfigCommands, SavedSiteRoutingComesBackAsApplicationRoutingWithFlagTrue) {
    auto saved = run({"save-config", client_record("Германия", "proxy_domains", false)});
    EXPECT_EQ(saved.out, ok_reply);
    EXPECT_EQ(saved.exit_code, 0);
    // Stored exactly as sent until the next load.
    EXPECT_NE(read_bytes(state_path()).find("\"routing_mode\": \"proxy_domains\""), std::string::npos);

    auto loaded = run({"get-config"});
    EXPECT_EQ(loaded.out, R"({"config":{"connect_on_launch":false,"direct_apps":["keep.exe"],)"
                          R"("direct_domains":[],"dpi_apps":[],"dpi_domains":[],"launch_at_logon":false,)"
                          R"("mode_all_vpn_except_direct_apps":true,)"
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

TEST_F(ConfigCommands, RecordWithoutTheStartUpSwitchesIsSavedWithBothOff) {
    EXPECT_EQ(run({"save-config", client_record("Германия", "selected_apps", false)}).out, ok_reply);
    auto stored = read_bytes(state_path());
    EXPECT_TRUE(stored.ends_with("  \"launch_at_logon\": false,\n  \"connect_on_launch\": false\n}"))
        << stored;
    auto loaded = run({"get-config"}).out;
    EXPECT_NE(loaded.find(R"("connect_on_launch":false)"), std::string::npos) << loaded;
    EXPECT_NE(loaded.find(R"("launch_at_logon":false)"), std::string::npos) << loaded;
    EXPECT_FALSE(platform::query_logon_entry(platform::LogonList::Run, "QuorvelVPN"));
}

TEST_F(ConfigCommands, StartUpSwitchesAreStoredAndComeBack) {
    EXPECT_EQ(run_installed(installed_backend(true), {"save-config", record_with_switches(true, true)}).out,
              ok_reply);
    auto loaded = run({"get-config"}).out;
    EXPECT_NE(loaded.find(R"("connect_on_launch":true)"), std::string::npos) << loaded;
    EXPECT_NE(loaded.find(R"("launch_at_logon":true)"), std::string::npos) << loaded;
}

TEST_F(ConfigCommands, LaunchAtLogonWritesTheRunEntryAndRemovesItAgain) {
    auto backend = installed_backend(true);
    ASSERT_TRUE(platform::set_logon_entry(platform::LogonList::Run, "SomeoneElse", "other --start"));

    EXPECT_EQ(run_installed(backend, {"save-config", record_with_switches(true, false)}).out, ok_reply);
    auto expected = "\"" + platform::path_to_utf8(backend.parent_path() / client_name) + "\" --autostart";
    EXPECT_EQ(platform::query_logon_entry(platform::LogonList::Run, "QuorvelVPN"), expected);
    // Saving again with the switch on leaves one entry, the same.
    EXPECT_EQ(run_installed(backend, {"save-config", record_with_switches(true, true)}).out, ok_reply);
    EXPECT_EQ(platform::query_logon_entry(platform::LogonList::Run, "QuorvelVPN"), expected);

    EXPECT_EQ(run_installed(backend, {"save-config", record_with_switches(false, true)}).out, ok_reply);
    EXPECT_FALSE(platform::query_logon_entry(platform::LogonList::Run, "QuorvelVPN"));
    // A record without the switch means off as well, and removing what is gone is no failure.
    EXPECT_EQ(run_installed(backend, {"save-config", client_record("x", "selected_apps", true)}).out,
              ok_reply);
    EXPECT_FALSE(platform::query_logon_entry(platform::LogonList::Run, "QuorvelVPN"));
    EXPECT_EQ(platform::query_logon_entry(platform::LogonList::Run, "SomeoneElse"), "other --start");
}

TEST_F(ConfigCommands, LaunchAtLogonWithoutAClientBesideTheBackendSavesTheRestAndSaysWhy) {
    auto backend = installed_backend(false);
    auto output = run_installed(backend, {"save-config", record_with_switches(true, false)});
    EXPECT_EQ(output.exit_code, 1);
    auto expected = "settings saved, but starting with Windows could not be turned on: " + client_name +
                    " is not in the backend's folder " + platform::path_to_utf8(backend.parent_path());
    EXPECT_EQ(output.out, encode_compact(Json{{"error", expected}, {"ok", false}}) + "\n");
    EXPECT_FALSE(platform::query_logon_entry(platform::LogonList::Run, "QuorvelVPN"));
    EXPECT_NE(read_bytes(state_path()).find("\"launch_at_logon\": true"), std::string::npos);
}

TEST_F(ConfigCommands, RunEntryThatCannotBeWrittenFailsTheSave) {
    auto backend = installed_backend(true);
    // A file where the store's folder belongs: nothing can be written into it.
    write_bytes(platform::internet_settings_folder(), "not a folder");
    auto output = run_installed(backend, {"save-config", record_with_switches(true, false)});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_TRUE(output.out.starts_with(
        R"({"error":"settings saved, but starting with Windows could not be turned on: )"))
        << output.out;
    EXPECT_NE(output.out.find("(os error "), std::string::npos) << output.out;
}

} // namespace
} // namespace quorvel::testing
