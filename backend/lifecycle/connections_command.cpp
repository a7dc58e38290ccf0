/*
 * Turns the core's live traffic into a JSON reply whose four keys are the same whether or not
 * there is a list. The command checks the stored state and the process, then the API access, then
 * the fetch; the first of these to fail picks the note and ends the run. Only a successful fetch
 * goes on to be sorted, cut and converted.
 */
#include "connections_command.h"

#include "runtime_state.h"
#include "singbox_config.h"

#include <algorithm>

namespace quorvel {
namespace {

Json connection_to_json(const CoreConnection& connection) {
    return Json{{"host", connection.host},
                {"port", connection.port},
                {"program", connection.program},
                {"route", connection.route},
                {"upload", connection.upload},
                {"download", connection.download},
                {"started_ms", connection.started_ms},
                {"network", connection.network}};
}

Json reply(Json connections, std::uint64_t download_total, std::uint64_t upload_total,
           std::string_view note) {
    return Json{{"connections", std::move(connections)},
                {"download_total", download_total},
                {"upload_total", upload_total},
                {"note", note}};
}

std::string_view note_of(ControlApiFailure failure) {
    switch (failure) {
    case ControlApiFailure::SecretRefused:
        return connections_note_secret_refused;
    case ControlApiFailure::NoAnswer:
        break;
    }
    // Reached by `NoAnswer` and by a value outside the enum; with no default label, compilers can
    // warn about an unhandled enumerator.
    return connections_note_no_answer;
}

} // namespace

Json connections_reply(CoreTraffic traffic) {
    auto& connections = traffic.connections;
    // Sorted before the cut, so that with 301 connections the one dropped started no later than
    // those kept.
    std::ranges::stable_sort(connections, std::ranges::greater{}, &CoreConnection::started_ms);
    if (connections.size() > connections_listed_max) {
        connections.resize(connections_listed_max);
    }
    Json listed = Json::array();
    for (const auto& connection : connections) {
        listed.push_back(connection_to_json(connection));
    }
    // The totals are passed on as fetched, not summed from the rows, so the cut leaves them
    // unchanged.
    return reply(std::move(listed), traffic.download_total, traffic.upload_total, "");
}

Json connections_reply_without_list(std::string_view note) {
    return reply(Json::array(), 0, 0, note);
}

CommandResult connections_command(const Arguments& /*arguments*/) {
    auto state = load_runtime_state();
    // The stored flag can outlast the process, so both are checked; `state` is dereferenced only
    // once it is known to hold a value.
    if (!state || !state->connected || !core_process_alive(*state)) {
        return connections_reply_without_list(connections_note_not_connected);
    }
    // Connect turns the API on whenever the core is built with it.
    auto access = written_control_api_access();
    if (!access) {
        return connections_reply_without_list(connections_note_no_api);
    }
    auto traffic = fetch_core_traffic(*access);
    if (!traffic) {
        return connections_reply_without_list(note_of(traffic.error().kind));
    }
    return connections_reply(std::move(*traffic));
}

} // namespace quorvel
