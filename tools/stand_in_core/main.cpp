// A stand-in for the outside tunnel core, for tests and the demo. It honours the core's two
// command lines, `check -c FILE` and `run -c FILE`, and works under any file name (tests install
// it as "sing-box.exe"). See README.md for the environment switches.

#include "connect_to.h"
#include "core_config.h"
#include "core_log.h"
#include "net.h"
#include "platform.h"
#include "proxy_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorvel::stand_in;
namespace platform = quorvel::platform;

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;

constexpr const char* usage = "usage: stand_in_core check -c FILE | run -c FILE | version";

// The version the stand-in claims unless QUORVEL_STAND_IN_VERSION names another: the oldest the
// backend writes its configuration for.
constexpr const char* default_version = "1.12.0";

// Unset and empty variables look the same to callers, so setting a switch to an empty text leaves
// it off.
std::string environment(const char* name) {
    return platform::environment_variable(name).value_or("");
}

// Failures that end the program before it serves: one line on standard error, status 1.
int fail(std::string_view message) {
    std::cerr << message << '\n';
    return exit_failure;
}

struct CommandLine {
    std::string command;
    std::string config_file;
};

// `words` comes without the program name, so `run -c a.json` arrives as exactly three words. The
// command word is not checked here; `main` compares it.
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& words) {
    if (words.size() != 3 || (words[1] != "-c" && words[1] != "--config")) {
        return std::nullopt;
    }
    return CommandLine{words[0], words[2]};
}

// Test switches that make the core misbehave on purpose.
struct Switches {
    bool never_listen = false;
    std::optional<std::chrono::duration<double>> exit_after;
};

// Gives nothing only for a malformed QUORVEL_STAND_IN_EXIT_AFTER, which makes `run` refuse to
// start.
std::optional<Switches> read_switches() {
    Switches switches;
    std::string never_listen = environment("QUORVEL_STAND_IN_NEVER_LISTEN");
    // Any text but "0" switches it on, so "false" does too.
    switches.never_listen = !never_listen.empty() && never_listen != "0";
    std::string exit_after = environment("QUORVEL_STAND_IN_EXIT_AFTER");
    if (!exit_after.empty()) {
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so an old value
        // would reject a good number.
        errno = 0;
        double seconds = std::strtod(exit_after.c_str(), &end);
        // The whole text must be a number: "2.5" passes, "5s" stops at the `s`, and "1e999" sets
        // ERANGE. "inf" and "nan" parse without an error, hence the isfinite test. Zero is allowed
        // and puts the deadline at the moment serving begins.
        if (errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds < 0) {
            return std::nullopt;
        }
        switches.exit_after = std::chrono::duration<double>(seconds);
    }
    return switches;
}

bool claims_tag(std::string_view tag) {
    const std::vector<std::string> tags = claimed_build_tags();
    return std::ranges::find(tags, tag) != tags.end();
}

// The file as `check` and `run` take it: checked, and refused when it turns on the control API of
// a build that claims none, as the core refuses it when it builds its services.
std::expected<CoreConfig, std::string> load_for_build(const std::string& file) {
    auto config = load_core_config(platform::path_from_utf8(file));
    if (config && config->control_api && !claims_tag(control_api_tag)) {
        return std::unexpected(std::string(control_api_not_built));
    }
    return config;
}

int check(const std::string& file) {
    std::string forced = environment("QUORVEL_STAND_IN_CHECK_FAIL");
    if (!forced.empty()) {
        return fail(forced);
    }
    auto config = load_for_build(file);
    return config ? exit_ok : fail(config.error());
}

// Serves the control API where the file says. Nothing, or the reason it failed.
std::optional<std::string> listen_for_control_api(const CoreConfig& config, ProxyServer& server,
                                                  CoreLog& log) {
    if (!config.control_api) {
        return std::nullopt;
    }
    auto bound = server.listen_control(*config.control_api);
    if (!bound) {
        return "start service: external controller listen error: " + bound.error();
    }
    log.info("clash-api: restful api listening at " + *bound);
    return std::nullopt;
}

// With QUORVEL_STAND_IN_TUN_PORT, the file's TUN inbound gets a loopback listener that stands in
// for captured traffic (see ProxyServer::listen_captured). Nothing, or the reason it failed.
std::optional<std::string> listen_for_tun(const CoreConfig& config, ProxyServer& server, CoreLog& log) {
    std::string port_text = environment("QUORVEL_STAND_IN_TUN_PORT");
    if (port_text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
    // 0 is refused here, though a configured `listen_port` may be 0 for any free port. "1080"
    // passes, "1080x" leaves `end` at the `x`, and 70000 exceeds 65535, the largest value the cast
    // below can keep.
    if (*end != '\0' || port == 0 || port > UINT16_MAX) {
        return "invalid QUORVEL_STAND_IN_TUN_PORT value: " + port_text;
    }
    for (const SkippedInbound& inbound : config.skipped) {
        if (inbound.type != "tun") {
            continue;
        }
        std::string name = "inbound/tun[" + inbound.tag + "]";
        auto bound = server.listen_captured(inbound.tag, static_cast<std::uint16_t>(port));
        if (!bound) {
            return "start service: start " + name + ": " + bound.error();
        }
        log.info(name + ": capturing on " + *bound + " in place of a TUN interface");
    }
    // Nothing means success, also when the file has no TUN inbound and the port went unused.
    return std::nullopt;
}

// Called before the listeners open, so the TUN warning appears even when `listen_for_tun` then
// opens a loopback listener for the same inbound.
void log_skipped_inbounds(const CoreConfig& config, CoreLog& log) {
    for (const SkippedInbound& inbound : config.skipped) {
        std::string name = "inbound/" + inbound.type + "[" + inbound.tag + "]";
        if (inbound.type == "tun") {
            log.warn(name + ": TUN interface not created (the stand-in core has no TUN support)");
        } else {
            log.warn(name + ": not served by the stand-in core");
        }
    }
}

int run(const std::string& file) {
    auto config = load_for_build(file);
    if (!config) {
        return fail(config.error());
    }
    auto table = ConnectToTable::parse(environment("QUORVEL_STAND_IN_CONNECT_TO"));
    if (!table) {
        return fail(table.error());
    }
    auto switches = read_switches();
    if (!switches) {
        return fail("invalid QUORVEL_STAND_IN_EXIT_AFTER value: " +
                    environment("QUORVEL_STAND_IN_EXIT_AFTER"));
    }
    auto log = CoreLog::open(config->log);
    if (!log) {
        return fail(log.error());
    }
    if (!net::start()) {
        return fail("cannot use sockets: " + net::error_text(net::last_error()));
    }
    // Opened before any thread starts: on POSIX the threads inherit the blocked signals.
    auto stop = net::open_stop_signal();
    if (!stop) {
        return fail("cannot watch termination signals");
    }
    CoreLog& core_log = **log;
    core_log.info("sing-box stand-in core started (pid " + std::to_string(platform::current_process_id()) +
                  ", " + std::to_string(table->size()) + " connect-to entries) with " + file);
    log_skipped_inbounds(*config, core_log);

    std::string tunnel_down = environment("QUORVEL_STAND_IN_TUNNEL_DOWN");
    ProxyServer server(std::move(*table), config->routing, !tunnel_down.empty() && tunnel_down != "0",
                       core_log);
    if (switches->never_listen) {
        core_log.warn("not listening on any inbound (QUORVEL_STAND_IN_NEVER_LISTEN)");
    } else {
        for (const ProxyInbound& inbound : config->proxies) {
            std::string name = "inbound/" + inbound.type + "[" + inbound.tag + "]";
            auto bound = server.listen(inbound);
            if (!bound) {
                core_log.error("start " + name + ": " + bound.error());
                return fail("start service: start " + name + ": " + bound.error());
            }
            core_log.info(name + ": listening on " + *bound);
        }
        if (auto failed = listen_for_tun(*config, server, core_log)) {
            return fail(*failed);
        }
        if (auto failed = listen_for_control_api(*config, server, core_log)) {
            core_log.error(*failed);
            return fail(*failed);
        }
    }

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (switches->exit_after) {
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(*switches->exit_after);
    }
    ProxyServer::End end = server.serve(*stop, deadline);
    server.stop();
    net::close_stop_signal(*stop);
    if (end == ProxyServer::End::deadline_passed) {
        core_log.error("exiting with status 1 on purpose (QUORVEL_STAND_IN_EXIT_AFTER)");
        return exit_failure;
    }
    core_log.info("sing-box stand-in core stopped");
    return exit_ok;
}

// The core's persistent flag that keeps colour codes out of its output; the stand-in prints
// none anyway, so it takes the flag wherever it stands and ignores it.
constexpr std::string_view disable_color_flag = "--disable-color";

std::vector<std::string> without_ignored_flags(std::vector<std::string> words) {
    std::erase(words, disable_color_flag);
    return words;
}

} // namespace

// Prints what the core prints: its version on the first line, then details of the build.
int version() {
    std::string claimed = environment("QUORVEL_STAND_IN_VERSION");
    std::string tags;
    for (const std::string& tag : claimed_build_tags()) {
        tags += (tags.empty() ? "" : ",") + tag;
    }
    std::cout << "sing-box version " << (claimed.empty() ? default_version : claimed) << "\n\n"
              << "Environment: stand-in core\n"
              << "Tags: " << tags << "\n";
    return exit_ok;
}

int main(int argc, char** argv) {
    platform::use_binary_standard_output();
    const std::vector<std::string> words =
        without_ignored_flags(platform::command_line_arguments(argc, argv));
    if (words.size() == 1 && words[0] == "version") {
        return version();
    }
    auto command_line = parse_command_line(words);
    if (!command_line) {
        return fail(usage);
    }
    if (command_line->command == "check") {
        return check(command_line->config_file);
    }
    if (command_line->command == "run") {
        return run(command_line->config_file);
    }
    return fail(usage);
}
