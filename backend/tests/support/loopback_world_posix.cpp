#include "loopback_world.h"

#include "backend_process.h"
#include "endpoints.h"
#include "locations.h"
#include "platform.h"
#include "temp_home.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds start_limit{30};
constexpr std::chrono::milliseconds start_poll{10};
constexpr std::chrono::seconds stop_limit{5};
constexpr std::uint16_t https_port = 443;

std::filesystem::path make_temporary_folder() {
    std::string pattern =
        platform::path_to_utf8(std::filesystem::temp_directory_path() / "quorvel-world-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    return pattern;
}

// The world server of this build. The test build names it when it knows the target; otherwise
// it is found where the build puts it beside the backend.
std::filesystem::path world_server_path() {
#ifdef QUORVEL_WORLD_SERVER_PATH
    return QUORVEL_WORLD_SERVER_PATH;
#else
    auto build_root =
        platform::path_from_utf8(QUORVEL_BACKEND_PATH).parent_path().parent_path().parent_path();
    return build_root / "tools" / "world_server" / "world_server";
#endif
}

// Blocks until this process holds the machine-wide lock of the local proxy port.
int lock_local_proxy_port() {
    auto path = std::filesystem::temp_directory_path() /
                ("quorvel-port-" + std::to_string(local_proxy_port) + ".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        throw std::runtime_error("cannot lock " + platform::path_to_utf8(path));
    }
    return fd;
}

void write_atomically(const std::filesystem::path& file, const std::string& text) {
    auto temporary = file;
    temporary += ".tmp";
    write_bytes(temporary, text);
    std::filesystem::rename(temporary, file);
}

} // namespace

LoopbackWorld::LoopbackWorld(LocalProxyPort local_proxy) : folder_(make_temporary_folder()) {
    if (local_proxy != LocalProxyPort::Ignored) {
        port_lock_ = lock_local_proxy_port();
    }
    std::vector<std::string> arguments = {"--dir", platform::path_to_utf8(folder_), "--exit-with-parent",
                                          std::to_string(::getpid())};
    if (local_proxy == LocalProxyPort::Served) {
        arguments.insert(arguments.end(), {"--socks-port", std::to_string(local_proxy_port)});
    }
    pid_ = spawn_detached(platform::path_to_utf8(world_server_path()), arguments);

    auto deadline = Clock::now() + start_limit;
    auto ports_file = folder_ / "ports.json";
    while (!std::filesystem::exists(ports_file)) {
        int status = 0;
        if (Clock::now() >= deadline || ::waitpid(pid_, &status, WNOHANG) == pid_) {
            auto reason = read_bytes(folder_ / "failed.txt");
            stop();
            throw std::runtime_error("the world server did not start: " + reason);
        }
        std::this_thread::sleep_for(start_poll);
    }
    auto ports = Json::parse(read_bytes(ports_file));
    direct_port_ = ports.at("direct").get<std::uint16_t>();
    tunnel_port_ = ports.at("tunnel").get<std::uint16_t>();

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
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    saved_environment_.clear();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(pid_, stop_limit)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    if (port_lock_ >= 0) {
        ::close(port_lock_); // releases the lock
        port_lock_ = -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void LoopbackWorld::set_rules(const Json& rules) {
    write_atomically(folder_ / "behaviour.json", encode_compact(Json{{"rules", rules}}));
}

std::vector<Json> LoopbackWorld::requests() const {
    std::vector<Json> requests;
    std::ifstream log(folder_ / "requests.jsonl");
    for (std::string line; std::getline(log, line);) {
        requests.push_back(Json::parse(line));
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

namespace {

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

void LoopbackWorld::publish_connect_to() {
    set_environment("QUORVEL_CONNECT_TO", connect_to_entries(targets_));
    set_environment("QUORVEL_STAND_IN_CONNECT_TO", connect_to_entries(core_targets_));
}

void LoopbackWorld::set_environment(const std::string& name, const std::string& value) {
    if (!saved_environment_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_environment_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

} // namespace quorvel::testing
