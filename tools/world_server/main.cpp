// The loopback test world: every outside HTTPS endpoint of the backend served on 127.0.0.1,
// with behaviours a test switches through a file. See README.md.

#include "behaviour.h"
#include "certificates.h"
#include "endpoints.h"
#include "socks_forwarder.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace world {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* loopback = "127.0.0.1";
constexpr std::size_t worker_threads = 32;
constexpr std::size_t largest_piece = 64 * 1024;
constexpr int status_internal_error = 500;
constexpr std::chrono::milliseconds stall_check_interval{50};

// Connections from this address came through the stand-in core's tunnel, whichever port they reached.
constexpr std::string_view default_tunnel_source = "127.0.0.2";
constexpr int https_port = 443;

struct Options {
    fs::path folder;
    std::optional<std::uint16_t> socks_port;
    std::vector<std::string> extra_hosts;
    std::optional<pid_t> parent; // end together with this process
    // Serve HTTPS on this address's port 443 instead of a loopback port (a host of the real-core
    // world), and count connections from `tunnel_source` as the tunnel's.
    std::optional<std::string> listen_address;
    std::string tunnel_source{default_tunnel_source};
};

// The world's files in its folder.
struct Files {
    fs::path folder;
    fs::path ca() const { return folder / "ca.pem"; }
    fs::path behaviour() const { return folder / "behaviour.json"; }
    fs::path requests() const { return folder / "requests.jsonl"; }
    fs::path ports() const { return folder / "ports.json"; }
    fs::path failure() const { return folder / "failed.txt"; }
};

// Writes through a temporary file and a rename, so a reader sees all of it or nothing.
void publish(const fs::path& file, const std::string& text) {
    fs::path temporary = file;
    temporary += ".tmp";
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        stream << text;
    }
    fs::rename(temporary, file);
}

// Entries the HTTP library adds to a request's headers about the connection; not sent by clients.

const std::set<std::string> connection_facts = {"LOCAL_ADDR", "LOCAL_PORT", "REMOTE_ADDR", "REMOTE_PORT"};

class RequestLog {
public:
    explicit RequestLog(fs::path file) : file_(std::move(file)) {}

    void record(const RequestFacts& facts, const httplib::Request& request) {
        Json headers = Json::object();
        for (const auto& [name, value] : request.headers) {
            if (connection_facts.contains(name)) {
                continue;
            }
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            headers[lower] = value;
        }
        Json line = {{"route", route_name(facts.route)}, {"method", facts.method},      {"host", facts.host},
                     {"target", request.target},         {"peer", request.remote_addr}, {"headers", headers},
                     {"body_bytes", request.body.size()}};
        std::lock_guard lock(mutex_);
        std::ofstream stream(file_, std::ios::binary | std::ios::app);
        stream << line.dump() << '\n';
    }

private:
    fs::path file_;
    std::mutex mutex_;
};

std::string host_without_port(std::string host) {
    auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']') == std::string::npos) {
        host.erase(colon);
    }
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return host;
}

void hold_stalled(const Behaviour& behaviour, httplib::DataSink& sink) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(behaviour.stall_ms);
    while (std::chrono::steady_clock::now() < until && sink.is_writable()) {
        std::this_thread::sleep_for(stall_check_interval);
    }
}

// Sends the body piece by piece, with the stalls and pauses the behaviour asks for.
void attach_body(httplib::Response& response, const Behaviour& behaviour, std::string body) {
    std::size_t total = behaviour.body_bytes.value_or(body.size());
    if (total == 0) {
        return;
    }
    auto content = std::make_shared<std::string>(std::move(body));
    auto provider = [behaviour, content, total](std::size_t offset, std::size_t length,
                                                httplib::DataSink& sink) {
        if (behaviour.stall_after_bytes && offset >= *behaviour.stall_after_bytes) {
            hold_stalled(behaviour, sink);
            return false; // give up the connection, the body unfinished
        }
        std::size_t piece = std::min({length, total - offset, largest_piece});
        if (behaviour.chunk_bytes > 0) {
            piece = std::min(piece, behaviour.chunk_bytes);
        }
        if (behaviour.stall_after_bytes) {
            piece = std::min(piece, *behaviour.stall_after_bytes - offset);
        }
        if (behaviour.body_bytes) {
            static const std::string filler(largest_piece, '0');
            sink.write(filler.data(), piece);
        } else {
            sink.write(content->data() + offset, piece);
        }
        if (behaviour.chunk_interval_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.chunk_interval_ms));
        }
        return true;
    };
    response.set_content_provider(total, behaviour.content_type, provider);
}

class World {
public:
    World(Files files, const Credentials& credentials, const Options& options)
        : files_(std::move(files)), log_(files_.requests()), listen_address_(options.listen_address),
          tunnel_source_(options.tunnel_source),
          direct_(credentials.certificate.get(), credentials.key.get()),
          tunnel_(credentials.certificate.get(), credentials.key.get()) {
        set_up(direct_, Route::Direct);
        set_up(tunnel_, Route::Tunnel);
    }

    std::uint16_t bind_direct() {
        if (!listen_address_) {
            return bind(direct_);
        }
        if (!direct_.bind_to_port(*listen_address_, https_port)) {
            throw std::runtime_error("cannot listen on " + *listen_address_);
        }
        return https_port;
    }
    std::uint16_t bind_tunnel() { return bind(tunnel_); }

    void serve() {
        std::thread tunnel([this] { tunnel_.listen_after_bind(); });
        direct_.listen_after_bind();
        tunnel.join();
    }

private:
    static std::uint16_t bind(httplib::SSLServer& server) {
        int port = server.bind_to_any_port(loopback);
        if (port <= 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        return static_cast<std::uint16_t>(port);
    }

    void set_up(httplib::SSLServer& server, Route route) {
        if (!server.is_valid()) {
            throw std::runtime_error("cannot set up TLS");
        }
        server.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
        auto handler = [this, route](const httplib::Request& request, httplib::Response& response) {
            answer(route, request, response);
        };
        server.Get(".*", handler);
        server.Post(".*", handler);
        server.Put(".*", handler);
        server.Delete(".*", handler);
    }

    void answer(Route route, const httplib::Request& request, httplib::Response& response) {
        // The stand-in core sends tunnelled connections from a loopback address of their own.
        if (request.remote_addr == tunnel_source_) {
            route = Route::Tunnel;
        }
        RequestFacts facts{route, request.method, host_without_port(request.get_header_value("Host")),
                           request.path, request.get_param_value("lang")};
        if (listen_address_) {
            facts.seen_address = request.remote_addr;
        }
        log_.record(facts, request);
        Behaviour behaviour;
        try {
            behaviour = behaviour_for(files_.behaviour(), facts);
        } catch (const std::exception& error) {
            response.status = status_internal_error;
            response.set_content(std::string("world_server: ") + error.what(), "text/plain");
            return;
        }
        if (behaviour.delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.delay_ms));
        }
        response.status = behaviour.status;
        if (!behaviour.location.empty()) {
            response.set_header("Location", behaviour.location);
        }
        std::string body =
            behaviour.echo_received_size ? Json{{"received", request.body.size()}}.dump() : behaviour.body;
        attach_body(response, behaviour, std::move(body));
    }

    Files files_;
    RequestLog log_;
    std::optional<std::string> listen_address_;
    std::string tunnel_source_;
    httplib::SSLServer direct_;
    httplib::SSLServer tunnel_;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const auto& argument = arguments[index];
        if (index + 1 >= arguments.size()) {
            return std::nullopt;
        }
        const auto& value = arguments[++index];
        if (argument == "--dir") {
            options.folder = value;
        } else if (argument == "--socks-port") {
            options.socks_port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (argument == "--exit-with-parent") {
            options.parent = static_cast<pid_t>(std::stol(value));
        } else if (argument == "--host") {
            options.extra_hosts.push_back(value);
        } else if (argument == "--listen") {
            options.listen_address = value;
        } else if (argument == "--tunnel-source") {
            options.tunnel_source = value;
        } else {
            return std::nullopt;
        }
    }
    if (options.folder.empty()) {
        return std::nullopt;
    }
    return options;
}

// A test that is killed must not leave its world behind: the kernel ends the world when the
// process that started it goes away, and a parent already gone ends it at once.
void follow_parent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
        std::exit(0);
    }
}

int run(const Options& options) {
    if (options.parent) {
        follow_parent(*options.parent);
    }
    Files files{options.folder};
    std::set<std::string> hosts(quorvel::endpoints::all_hosts.begin(), quorvel::endpoints::all_hosts.end());
    hosts.insert(options.extra_hosts.begin(), options.extra_hosts.end());
    try {
        fs::create_directories(files.folder);
        auto credentials = make_credentials(std::vector<std::string>(hosts.begin(), hosts.end()));
        publish(files.ca(), to_pem(credentials.authority.get()));

        World world(files, credentials, options);
        Json ports = {{"direct", world.bind_direct()}, {"tunnel", world.bind_tunnel()}, {"socks", nullptr}};
        std::unique_ptr<SocksForwarder> forwarder;
        if (options.socks_port) {
            forwarder = std::make_unique<SocksForwarder>(*options.socks_port, hosts,
                                                         ports["tunnel"].get<std::uint16_t>());
            ports["socks"] = *options.socks_port;
            std::thread([&forwarder] { forwarder->run(); }).detach();
        }
        publish(files.ports(), ports.dump());
        world.serve();
    } catch (const std::exception& error) {
        publish(files.failure(), error.what());
        std::cerr << "world_server: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace
} // namespace world

int main(int argc, char** argv) {
    auto options = world::parse_options(argc, argv);
    if (!options) {
        std::cerr << "usage: world_server --dir FOLDER [--socks-port PORT] [--host NAME]... "
                     "[--exit-with-parent PID] [--listen ADDRESS] [--tunnel-source ADDRESS]\n";
        return 2;
    }
    return world::run(*options);
}
