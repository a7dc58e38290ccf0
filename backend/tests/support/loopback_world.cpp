// What both forms of the loopback world share: the world server's ports, the behaviour rules,
// the request log and the redirections published in this process's environment. Starting and
// ending the world server is each system's own (loopback_world_posix.cpp, and
// backend/tests/win32/loopback_world_win32.cpp).

#include "loopback_world.h"

#include "backend_process.h"
#include "endpoints.h"
#include "platform.h"
#include "temp_home.h"

#include <fstream>

namespace quorvel::testing {
namespace {

constexpr std::uint16_t https_port = 443;

// A log that doesn't exist yet gives no lines, the same as an empty one.
std::vector<std::string> request_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream log(file, std::ios::binary);
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The rename swaps the file in one step, so a reader finds either the old text or the new text,
// never half of it. The temporary file sits beside the target because a rename can't cross file
// systems.
void write_atomically(const std::filesystem::path& file, const std::string& text) {
    auto temporary = file;
    temporary += ".tmp";
    write_bytes(temporary, text);
    std::filesystem::rename(temporary, file);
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

LoopbackWorld::~LoopbackWorld() {
    stop();
}

// Needs ports.json to be in place already. The log is counted here so that requests() can leave
// out what came before this world.
void LoopbackWorld::take_ports() {
    auto ports = Json::parse(read_bytes(folder_ / "ports.json"));
    direct_port_ = ports.at("direct").get<std::uint16_t>();
    tunnel_port_ = ports.at("tunnel").get<std::uint16_t>();
    requests_before_ = request_lines(folder_ / "requests.jsonl").size();

    for (auto host : endpoints::all_hosts) {
        targets_[std::string(host)] = direct_port_;
        core_targets_[std::string(host)] = direct_port_;
    }
    publish_connect_to();
    set_environment("QUORVEL_CA_FILE", platform::path_to_utf8(ca_file()));
}

void LoopbackWorld::set_rules(const Json& rules) {
    write_atomically(folder_ / "behaviour.json", encode_compact(Json{{"rules", rules}}));
}

std::vector<Json> LoopbackWorld::requests() const {
    auto lines = request_lines(folder_ / "requests.jsonl");
    std::vector<Json> requests;
    // With 3 earlier requests and 5 lines in the log, only the lines at index 3 and 4 are
    // returned.
    for (std::size_t index = requests_before_; index < lines.size(); ++index) {
        requests.push_back(Json::parse(lines[index]));
    }
    return requests;
}

void LoopbackWorld::make_unreachable(std::string_view host) {
    // The port has just been released with no listener on it, so connections are refused at once
    // instead of timing out.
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
    // Only the value from before the first change is kept. Publishing again would otherwise save
    // the world's own redirection as the one to restore.
    if (!saved_environment_.contains(name)) {
        saved_environment_[name] = platform::environment_variable(name);
    }
    set_environment_variable(name, value);
}

// A variable that was unset before is removed again, not set to empty. Clearing the map makes a
// second call do nothing.
void LoopbackWorld::restore_environment() {
    for (const auto& [name, value] : saved_environment_) {
        set_environment_variable(name, value);
    }
    saved_environment_.clear();
}

} // namespace quorvel::testing
