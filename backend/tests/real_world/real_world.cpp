/*
 * Connects the tests to a prepared network: its settings are read once from "world.env" into one
 * shared read-only object, and links, ports, log paths and the certificate file are looked up
 * there by key. What the servers saw is read from their logs anew at each call, so a later call
 * can return more than an earlier one. The rest runs processes against that network: a core
 * started and stopped by pid, and copies of curl and dnsmasq under chosen image names, kept in
 * temporary folders that their objects remove.
 */
#include "real_world.h"

#include "endpoints.h"
#include "locations.h"
#include "platform.h"
#include "temp_home.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace quorvel::testing {
namespace {

constexpr std::string_view world_folder_variable = "QUORVEL_REAL_WORLD_DIR";
constexpr std::string_view world_file_name = "world.env";
constexpr std::string_view curl_program = "/usr/bin/curl";
constexpr std::string_view unshare_program = "/usr/bin/unshare";
constexpr std::string_view name_server_program = "/usr/sbin/dnsmasq";
constexpr std::string_view system_resolver_image = "svchost.exe";
constexpr auto resolver_start_limit = std::chrono::seconds(10);
constexpr auto resolver_start_pause = std::chrono::milliseconds(100);
// Serves twice in each round of the start loop: as the limit handed to the connection attempt and
// as the sleep after a failed round.
constexpr auto core_poll_pause = std::chrono::milliseconds(1);
constexpr auto core_start_limit = std::chrono::seconds(10);
// Applies to each of the two waits in stop_real_core, so a core that ignores SIGTERM can hold the
// caller for about twice this long.
constexpr auto core_exit_limit = std::chrono::seconds(10);
constexpr std::string_view tun_interface = "QuorvelTun";
// An outside address whose route tells that the TUN carries the host's traffic, as the backend asks.
constexpr std::string_view outside_address = "1.1.1.1";
// Generous for a loaded machine: a request through a tunnel that is being set up.
constexpr std::string_view curl_time_limit = "30";

// Splits each line at its first '=', so "A=b=c" gives "A" the value "b=c". Lines without '=' are
// skipped, nothing is trimmed or unquoted, and for a repeated key the first value stays, because
// emplace does not overwrite.
std::map<std::string, std::string, std::less<>> read_values(const std::filesystem::path& file) {
    std::ifstream stream(file);
    if (!stream) {
        throw std::runtime_error("no real-core world: cannot read " + platform::path_to_utf8(file));
    }
    std::map<std::string, std::string, std::less<>> values;
    for (std::string line; std::getline(stream, line);) {
        auto equals = line.find('=');
        if (equals != std::string::npos) {
            values.emplace(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return values;
}

std::filesystem::path world_folder() {
    const char* folder = std::getenv(std::string(world_folder_variable).c_str());
    // An empty variable counts as unset; otherwise "world.env" would be looked for in the working
    // directory.
    if (folder == nullptr || *folder == '\0') {
        throw std::runtime_error(
            "no real-core world: QUORVEL_REAL_WORLD_DIR is not set (run scripts/test-real-core)");
    }
    return platform::path_from_utf8(folder);
}

// Changes ASCII letters only, whatever the locale; digits and underscores pass through, so
// "tls_ws" becomes "TLS_WS" and port() looks up "QV_PORT_TLS_WS".
std::string upper_case(std::string_view text) {
    std::string upper(text);
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

void run_world_script(const std::vector<std::string>& arguments) {
    auto output = run_program(std::string(QUORVEL_SOURCE_DIR) + "/scripts/real-world", arguments);
    if (output.exit_code != 0) {
        throw std::runtime_error("scripts/real-world failed: " + output.err);
    }
}

} // namespace

// The values are read through folder_, so folder_ must stay declared before values_ in the class:
// members are initialised in declaration order.
RealWorld::RealWorld(std::filesystem::path folder)
    : folder_(std::move(folder)), values_(read_values(folder_ / world_file_name)) {}

const RealWorld& RealWorld::get() {
    // Built on the first call and kept until the process ends, so later edits to "world.env" go
    // unseen. If construction throws, the next call tries again.
    static const RealWorld world(world_folder());
    return world;
}

const std::string& RealWorld::value(std::string_view name) const {
    // The map's std::less<> lets a string_view be looked up without building a string first.
    auto found = values_.find(name);
    if (found == values_.end()) {
        throw std::runtime_error("the real-core world has no " + std::string(name));
    }
    return found->second;
}

std::uint16_t RealWorld::port(std::string_view variant) const {
    return static_cast<std::uint16_t>(std::stoul(value("QV_PORT_" + upper_case(variant))));
}

std::string RealWorld::link_to(std::string_view variant, const std::string& query) const {
    return "vless://" + value("QV_UUID") + "@" + value("QV_VLESS_NAME") + ":" +
           std::to_string(port(variant)) + "?" + query + "#" + std::string(variant);
}

// `extra` is appended directly after "fp=chrome", so it must be empty or start with '&', as in
// "&flow=xtls-rprx-vision".
std::string RealWorld::reality_query(std::string_view type, std::string_view extra) const {
    return "security=reality&type=" + std::string(type) + "&sni=" + value("QV_REALITY_SERVER_NAME") +
           "&pbk=" + value("QV_REALITY_PUBLIC_KEY") + "&sid=" + value("QV_SHORT_ID") + "&fp=chrome" +
           std::string(extra);
}

std::string RealWorld::reality_vision_link() const {
    return link_to("reality_vision", reality_query("tcp", "&flow=xtls-rprx-vision"));
}

void RealWorld::stop_vless_server() const {
    run_world_script({"vless", "stop", platform::path_to_utf8(folder_)});
}

void RealWorld::start_vless_server() const {
    run_world_script({"vless", "start", platform::path_to_utf8(folder_)});
}

// Reads the whole log on each call. An asker appears once however often it asked, and a log that
// cannot be opened gives an empty set.
std::set<std::string> RealWorld::dns_askers(std::string_view name) const {
    // dnsmasq logs each question as "... query[A] <name> from <address>".
    const std::regex question(R"(query\[[A-Z]+\] (\S+) from (\S+))");
    std::set<std::string> askers;
    std::ifstream log(value("QV_DNS_LOG"));
    for (std::string line; std::getline(log, line);) {
        std::smatch match;
        // The logged name must equal `name` in full and in case, so a question for a subdomain
        // does not count.
        if (std::regex_search(line, match, question) && match[1].str() == name) {
            askers.insert(match[2]);
        }
    }
    return askers;
}

// Expects one complete JSON value per line; a line that does not parse throws. A log that cannot
// be opened gives an empty list.
std::vector<Json> RealWorld::service_requests() const {
    std::vector<Json> requests;
    std::ifstream log(platform::path_from_utf8(value("QV_SERVICES_DIR")) / "requests.jsonl");
    for (std::string line; std::getline(log, line);) {
        requests.push_back(Json::parse(line));
    }
    return requests;
}

std::optional<pid_t> start_real_core(const std::filesystem::path& program,
                                     const std::filesystem::path& document) {
    auto core =
        spawn_detached(platform::path_to_utf8(program),
                       {"run", "-c", platform::path_to_utf8(document), std::string(core_disable_color_flag)});
    auto deadline = std::chrono::steady_clock::now() + core_start_limit;
    // The port is tried first, and the route is asked about only once it accepts. Both must hold
    // in the same round, since an open port alone does not show that the TUN carries traffic.
    while (!(platform::connect_to_loopback(local_proxy_port, core_poll_pause) &&
             platform::routes_through_interface(tun_interface, outside_address))) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The caller gets no pid on failure, so the core has to be ended here or nobody could
            // stop it.
            stop_real_core(core);
            return std::nullopt;
        }
        std::this_thread::sleep_for(core_poll_pause);
    }
    return core;
}

void stop_real_core(pid_t core) {
    ::kill(core, SIGTERM);
    // SIGKILL is the last resort, because it leaves the core no chance to remove its TUN and
    // routes.
    if (!wait_for_exit(core, core_exit_limit)) {
        ::kill(core, SIGKILL);
        wait_for_exit(core, core_exit_limit);
    }
}

NamedProgram::NamedProgram(std::string image_name) {
    // The process id and image name together keep parallel test processes, and differently named
    // programs within one process, out of each other's folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("quorvel-program-" + std::to_string(::getpid()) + "-" + image_name);
    std::filesystem::create_directories(folder_);
    program_ = folder_ / image_name;
    std::filesystem::copy_file(curl_program, program_, std::filesystem::copy_options::overwrite_existing);
}

NamedProgram::~NamedProgram() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

ProcessOutput NamedProgram::get(const std::string& url, bool insecure, const std::string& resolver,
                                const std::vector<std::string>& extra) const {
    std::vector<std::string> arguments = {"--silent", "--show-error", "--max-time",
                                          std::string(curl_time_limit)};
    // Placed after the defaults, so a "--max-time" in `extra` replaces the 30 seconds: curl takes
    // the last one given.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    if (insecure) {
        arguments.emplace_back("--insecure");
    } else {
        arguments.insert(arguments.end(), {"--cacert", RealWorld::get().value("QV_CA_FILE")});
    }
    arguments.push_back(url);
    if (resolver.empty()) {
        return run_program(platform::path_to_utf8(program_), arguments);
    }
    // A mount namespace of its own shows the program another resolver file; the shell then becomes
    // the program, so the core still sees the program's own image behind its connections.
    auto resolver_file = folder_ / "resolv.conf";
    write_bytes(resolver_file, "nameserver " + resolver + "\n");
    // In the shell, $1 is the resolver file; after shift, "$@" is the program with its arguments,
    // each kept as one word, so an '&' in the URL is not taken as shell syntax. The && chain means
    // a failed mount ends the command instead of letting the program ask the host's resolver.
    std::string command = "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"";
    // The first "sh" is the program unshare starts; the one after the command only fills $0, so
    // that the resolver file lands in $1.
    std::vector<std::string> wrapped = {"--mount",
                                        "sh",
                                        "-c",
                                        command,
                                        "sh",
                                        platform::path_to_utf8(resolver_file),
                                        platform::path_to_utf8(program_)};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return run_program(std::string(unshare_program), wrapped);
}

std::string NamedProgram::seen_address() const {
    auto output = get(endpoints::geo_service.url());
    if (output.exit_code != 0) {
        return {};
    }
    // curl exits with 0 even for an HTTP error page, so the body may not be JSON. With exceptions
    // turned off, parse returns a discarded value, which is_object() rejects, and the result is
    // empty.
    auto answer = Json::parse(output.out, nullptr, false);
    return answer.is_object() && answer.contains("ip") ? answer["ip"].get<std::string>() : std::string();
}

SystemResolverStandIn::SystemResolverStandIn() {
    folder_ = std::filesystem::temp_directory_path() / ("quorvel-resolver-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    auto program = folder_ / system_resolver_image;
    std::filesystem::copy_file(name_server_program, program,
                               std::filesystem::copy_options::overwrite_existing);
    // Staying in the foreground keeps pid_ the pid of the serving process, which the destructor
    // signals. Ignoring the host's resolver and hosts files leaves QV_DNS_ADDRESS as the only
    // source of answers, and with no cache a repeated question reaches that server again.
    pid_ = spawn_detached(platform::path_to_utf8(program),
                          {"--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
                           "--cache-size=0", "--user=root", "--listen-address=" + std::string(address),
                           "--server=" + RealWorld::get().value("QV_DNS_ADDRESS")});
    // Up once it holds its port: a second name server on the same address cannot bind it.
    auto deadline = std::chrono::steady_clock::now() + resolver_start_limit;
    // ss lists listening UDP sockets without a header line, so empty output means that nothing is
    // bound to the address yet.
    while (run_program("/usr/bin/ss", {"-Hlun", "src", std::string(address) + ":53"}).out.empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the system resolver's stand-in did not start");
        }
        std::this_thread::sleep_for(resolver_start_pause);
    }
}

SystemResolverStandIn::~SystemResolverStandIn() {
    // A pid of -1 must never reach kill, which would then signal every process it is allowed to.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        (void)wait_for_exit(pid_, resolver_start_limit);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

} // namespace quorvel::testing
