#include "dispatcher.h"

#include "app_config.h"
#include "app_discovery.h"
#include "connections_command.h"
#include "core_process.h"
#include "direct_address.h"
#include "elevated_start.h"
#include "platform.h"
#include "route_test.h"
#include "runtime_installer.h"
#include "speed_test.h"
#include "status_command.h"
#include "vless_link.h"

#include <array>
#include <exception>
#include <utility>

namespace quorvel {
namespace {

using Handler = CommandResult (*)(const Arguments&);

struct Command {
    std::string_view name;
    Handler handler;
};

// Also tells whether the daemon has administrator rights, so that a client that has them can
// replace a daemon that lacks them rather than use it, and whether the elevated-start task's
// daemon is still doing its logon start (only then "logon_start" is there), which a client waits
// for before its first status.
CommandResult ping(const Arguments& /*arguments*/) {
    Json reply{{"elevated", platform::process_is_elevated()}, {"pong", true}};
    if (logon_start_running()) {
        reply["logon_start"] = true;
    }
    return reply;
}

// "save-config" refuses a link whose values the core would refuse, with the message a connect
// would give, and stores nothing then. The check lives here because the configuration store lies
// below the link parser; a stored link is still loaded as it is and refused only at connect.
CommandResult save_config_with_link_check(const Arguments& arguments) {
    if (!arguments.empty()) {
        if (auto config = read_config_document(arguments.front()); config && !config->vless_link.empty()) {
            if (auto checked = check_vless_link_values(config->vless_link); !checked) {
                return std::unexpected(std::move(checked.error()));
            }
        }
    }
    return save_config_command(arguments);
}

constexpr std::array commands = {
    Command{"ping", ping},
    Command{"status", status_command},
    Command{"connect", connect_command},
    Command{"disconnect", disconnect_command},
    Command{"get-config", get_config_command},
    Command{"save-config", save_config_with_link_check},
    Command{"speedtest", speedtest_command},
    Command{"list-apps", list_apps_command},
    Command{"route-test", route_test_command},
    Command{"install-runtime", install_runtime_command},
    Command{"update-runtime", update_runtime_command},
    Command{"check-app-routing", check_app_routing_command},
    Command{"direct-address", direct_address_command},
    Command{"connections", connections_command},
};

} // namespace

CommandResult dispatch(std::string_view command, const Arguments& arguments) {
    for (const auto& entry : commands) {
        if (entry.name == command) {
            // The one edge where an exception that escaped a command becomes its failure, so a
            // fault in one command never takes the daemon down.
            try {
                return entry.handler(arguments);
            } catch (const std::exception& error) {
                return fail(std::string("internal error: ") + error.what());
            }
        }
    }
    return fail("unknown command: " + std::string(command));
}

Json reply_envelope(const CommandResult& result) {
    if (!result) {
        return Json{{"error", result.error().message}, {"ok", false}};
    }
    Json reply = result->is_object() ? *result : Json::object();
    reply["ok"] = true;
    return reply;
}

std::string reply_text(const CommandResult& result) {
    return encode_compact(reply_envelope(result));
}

} // namespace quorvel
