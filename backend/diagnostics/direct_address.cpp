#include "direct_address.h"

#include "core_process.h"
#include "locations.h"

namespace quorvel {

std::chrono::steady_clock::time_point steady_now() {
    return std::chrono::steady_clock::now();
}

bool tunnel_core_running() {
    return !running_cores().empty();
}

Result<GeoInfo> look_up_direct_address() {
    // A wait that runs out means lookups go on without a pause, as only a connect's route
    // verification makes them: its core then runs, which the caller sees after the lookup.
    wait_for_geo_quiet(direct_address_quiet_wait);
    return lookup_geo(/*via_proxy=*/false);
}

Result<GeoInfo> DirectAddressMemory::remembered_or_refusal() const {
    if (last_) {
        return last_->geo;
    }
    return fail(std::string(direct_address_while_tunnel));
}

Result<GeoInfo> DirectAddressMemory::address() {
    std::lock_guard lock(mutex_);
    if (seams_.tunnel_running()) {
        return remembered_or_refusal();
    }
    if (last_ && seams_.now() - last_->at < direct_address_reuse) {
        return last_->geo;
    }
    auto looked_up = seams_.look_up();
    if (!looked_up) {
        append_log(backend_log_name, "direct address lookup failed: " + looked_up.error().message);
        return fail(std::string(direct_address_failed));
    }
    // A core that started meanwhile may have carried the request through the tunnel.
    if (seams_.tunnel_running()) {
        return remembered_or_refusal();
    }
    last_ = Remembered{.geo = *looked_up, .at = seams_.now()};
    return looked_up;
}

DirectAddressMemory& process_direct_address() {
    static DirectAddressMemory memory;
    return memory;
}

Json direct_address_reply(const GeoInfo& geo) {
    return Json{
        {"ip", geo.ip}, {"country", geo.country}, {"city", geo.city}, {"country_code", geo.country_code}};
}

CommandResult direct_address_command(const Arguments& /*arguments*/) {
    auto geo = process_direct_address().address();
    if (!geo) {
        return std::unexpected(std::move(geo.error()));
    }
    return direct_address_reply(*geo);
}

} // namespace quorvel
