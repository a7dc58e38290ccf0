// The loopback test world for the Windows build under Wine. The world server is a Linux program
// (Wine programs share the host's loopback), started once for the whole run by
// scripts/test-windows, which names its folder in QUORVEL_WORLD_DIR. Each world here takes it
// over for the life of the object: the behaviour rules start empty, and only the requests that
// arrive from then on are reported. The test programs that use it run one at a time (the
// `loopback_world` resource of ctest), which also keeps the core's local proxy port to one user.

#include "backend_process.h"
#include "endpoints.h"
#include "loopback_world.h"
#include "platform.h"
#include "temp_home.h"
#include "win32_test_support.h"

#include <fstream>
#include <stdexcept>
#include <stdlib.h>

namespace quorvel::testing {
namespace {

constexpr std::uint16_t https_port = 443;
constexpr const char* world_folder_variable = "QUORVEL_WORLD_DIR";

std::filesystem::path shared_world_folder() {
    auto folder = platform::environment_variable(world_folder_variable);
    if (!folder || folder->empty()) {
        throw std::runtime_error(std::string(world_folder_variable) +
                                 " names no world folder: scripts/test-windows starts the world server");
    }
    return platform::path_from_utf8(*folder);
}

std::vector<std::string> request_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream log(file, std::ios::binary);
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    return lines;
}

void write_atomically(const std::filesystem::path& file, const std::string& text) {
    auto temporary = file;
    temporary += ".tmp";
    write_bytes(temporary, text);
    std::filesystem::rename(temporary, file);
}

void set_variable(const std::string& name, const std::optional<std::string>& value) {
    auto wide_name = utf8_path(name).wstring();
    auto wide_value = value ? utf8_path(*value).wstring() : std::wstring();
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
}

std::string connect_to_entries(const std::map<std::string, std::uint16_t>& targets) {
    std::string entries;
    for (const auto& [host, port] : targets) {
        if (!entries.empty()) {
            entries += ',';
        }
        entries += host + ":" + std::to_string(https_port) + ":127.0.0.1:" + std::to_string(port);
    }
    return entries;
}

} // namespace

LoopbackWorld::LoopbackWorld(LocalProxyPort local_proxy) : folder_(shared_world_folder()) {
    if (local_proxy == LocalProxyPort::Served) {
        throw std::runtime_error("the shared world of the Windows tests serves no SOCKS port of its own");
    }
    auto ports = Json::parse(read_bytes(folder_ / "ports.json"));
    direct_port_ = ports.at("direct").get<std::uint16_t>();
    tunnel_port_ = ports.at("tunnel").get<std::uint16_t>();
    set_rules(Json::array());
    requests_before_ = request_lines(folder_ / "requests.jsonl").size();

    for (auto host : endpoints::all_hosts) {
        targets_[std::string(host)] = direct_port_;
        core_targets_[std::string(host)] = direct_port_;
    }
    publish_connect_to();
    set_environment("QUORVEL_CA_FILE", platform::path_to_utf8(ca_file()));
}

LoopbackWorld::~LoopbackWorld() {
    stop();
}

void LoopbackWorld::stop() {
    for (const auto& [name, value] : saved_environment_) {
        set_variable(name, value);
    }
    saved_environment_.clear();
    write_atomically(folder_ / "behaviour.json", encode_compact(Json{{"rules", Json::array()}}));
}

void LoopbackWorld::set_rules(const Json& rules) {
    write_atomically(folder_ / "behaviour.json", encode_compact(Json{{"rules", rules}}));
}

std::vector<Json> LoopbackWorld::requests() const {
    auto lines = request_lines(folder_ / "requests.jsonl");
    std::vector<Json> requests;
    for (std::size_t index = requests_before_; index < lines.size(); ++index) {
        requests.push_back(Json::parse(lines[index]));
    }
    return requests;
}

void LoopbackWorld::make_unreachable(std::string_view host) {
    targets_[std::string(host)] = free_loopback_port();
    publish_connect_to();
}

void LoopbackWorld::redirect_system_route(std::string_view host, std::uint16_t port) {
    targets_[std::string(host)] = port;
    publish_connect_to();
}

void LoopbackWorld::publish_connect_to() {
    set_environment("QUORVEL_CONNECT_TO", connect_to_entries(targets_));
    set_environment("QUORVEL_STAND_IN_CONNECT_TO", connect_to_entries(core_targets_));
}

void LoopbackWorld::set_environment(const std::string& name, const std::string& value) {
    if (!saved_environment_.contains(name)) {
        saved_environment_[name] = platform::environment_variable(name);
    }
    set_variable(name, value);
}

} // namespace quorvel::testing
