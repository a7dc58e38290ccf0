#pragma once

// The real-core world of scripts/real-world, as the tests on its client host see it: the names,
// addresses, keys and logs it wrote into "world.env", and the programs the tests run there. The
// tests run inside the client host (`ip netns exec`), as root, with QUORVEL_REAL_WORLD_DIR naming
// the world's folder; without it they fail, never pass.

#include "backend_process.h"
#include "json_text.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

class RealWorld {
public:
    // The world named by QUORVEL_REAL_WORLD_DIR; throws when there is none.
    static const RealWorld& get();

    // A value of "world.env" ("QV_UUID", say); throws when it is missing.
    const std::string& value(std::string_view name) const;
    const std::filesystem::path& folder() const { return folder_; }

    // The VLESS server's port for one of its inbounds ("reality_vision", "tls_ws", ...).
    std::uint16_t port(std::string_view variant) const;

    // A link to one of the server's inbounds with the given query; the label names the inbound.
    std::string link_to(std::string_view variant, const std::string& query) const;
    // The query of a REALITY link that the server takes, for the given transport and extra pairs.
    std::string reality_query(std::string_view type, std::string_view extra = "") const;
    // The link users meet most: REALITY with the vision flow over the plain stream.
    std::string reality_vision_link() const;

    // Ends or restarts the VLESS server, through the world's script.
    void stop_vless_server() const;
    void start_vless_server() const;

    // The addresses that asked the world's name server for `name` so far.
    std::set<std::string> dns_askers(std::string_view name) const;

    // The requests the world's HTTPS services received so far, oldest first.
    std::vector<Json> service_requests() const;

private:
    explicit RealWorld(std::filesystem::path folder);

    std::filesystem::path folder_;
    std::map<std::string, std::string, std::less<>> values_;
};

// The real core started by hand on `document` (`program` is the core's executable), returned once
// it holds the local proxy port and its TUN carries outside traffic; nothing when it did not come up
// in time.
std::optional<pid_t> start_real_core(const std::filesystem::path& program,
                                     const std::filesystem::path& document);

// Ends a core started so, asked first as disconnect does, so that it takes its TUN and routes with it.
void stop_real_core(pid_t core);

// A copy of curl under another image name ("Telegram.exe") in a folder of its own, so that the
// core's process rules see that name; the copy stays for the life of the object.
class NamedProgram {
public:
    explicit NamedProgram(std::string image_name);
    NamedProgram(const NamedProgram&) = delete;
    NamedProgram& operator=(const NamedProgram&) = delete;
    ~NamedProgram();

    // GETs `url` through the machine's own route (the TUN, when one captures), trusting the world's
    // certificate authority; `insecure` skips the check, for names the certificate does not cover.
    // With a `resolver` address the program asks that name server instead of the host's.
    // `extra` goes to curl before the address ("--limit-rate", "2M", say).
    ProcessOutput get(const std::string& url, bool insecure = false, const std::string& resolver = {},
                      const std::vector<std::string>& extra = {}) const;

    // The public address the world's geolocation service saw this program come from; empty when the
    // request failed.
    std::string seen_address() const;

private:
    std::filesystem::path folder_;
    std::filesystem::path program_;
};

// A caching name server on this host that every program asks, which then asks the world's name
// server itself: how Windows resolves most programs' names, through its DNS Client service
// ("svchost.exe"), so that the core sees that service, not the program, behind each question. It
// runs under that image name, caches nothing, and ends with the object.
class SystemResolverStandIn {
public:
    SystemResolverStandIn();
    SystemResolverStandIn(const SystemResolverStandIn&) = delete;
    SystemResolverStandIn& operator=(const SystemResolverStandIn&) = delete;
    ~SystemResolverStandIn();

    // The loopback address it answers on, port 53.
    static constexpr std::string_view address = "127.0.0.53";

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
};

} // namespace quorvel::testing
