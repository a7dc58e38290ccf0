/*
 * Makes the port and secret of a control API, puts them into JSON and reads them back out. The
 * writer and the reader share the same key names and address form, so an access with a nonzero
 * port survives the round trip. Creation passes on the first error it meets, while reading gives
 * an empty optional at the first thing that does not fit. Nothing is remembered between calls.
 */
#include "control_api.h"

#include "platform.h"

#include <array>
#include <charconv>

namespace quorvel {
namespace {

// Changing one of these names changes writer and reader together, but documents written earlier
// are then no longer recognised.
constexpr std::string_view experimental_key = "experimental";
constexpr std::string_view clash_api_key = "clash_api";
constexpr std::string_view controller_key = "external_controller";
constexpr std::string_view secret_key = "secret";

// 256 bits, written as hex digits.
constexpr std::size_t secret_bytes = 32;
constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr unsigned nibble_bits = 4;
constexpr unsigned nibble_mask = 0x0F;

// The port is only wanted for its number: the listener is closed at once for the core to take.
constexpr int probe_backlog = 1;

// Each byte becomes two digits, high half first and leading zero kept (0x0A gives "0a"), so the
// text is always 64 characters long. When the random source fails there is no secret at all.
Result<std::string> new_secret() {
    std::array<unsigned char, secret_bytes> bytes{};
    if (auto filled = platform::random_bytes(bytes); !filled) {
        return std::unexpected(filled.error());
    }
    std::string secret;
    secret.reserve(2 * bytes.size());
    for (unsigned char byte : bytes) {
        secret += hex_digits[byte >> nibble_bits];
        secret += hex_digits[byte & nibble_mask];
    }
    return secret;
}

Result<std::uint16_t> free_loopback_port() {
    // Port 0 lets the system choose a free one; its number has to be read while the listener still
    // exists.
    auto listener = platform::listen_on_loopback(0, probe_backlog);
    if (!listener) {
        return std::unexpected(listener.error());
    }
    return platform::local_port(*listener);
}

std::string controller_address(std::uint16_t port) {
    return std::string(control_api_host) + ":" + std::to_string(port);
}

// The port of "127.0.0.1:<port>"; nothing for any other address.
std::optional<std::uint16_t> port_of_controller(std::string_view address) {
    const std::string prefix = std::string(control_api_host) + ":";
    if (!address.starts_with(prefix)) {
        return std::nullopt;
    }
    address.remove_prefix(prefix.size());
    std::uint16_t port = 0;
    auto [end, error] = std::from_chars(address.data(), address.data() + address.size(), port);
    // Parsing stops quietly at the first character that is no digit, hence the check of the end:
    // "9090x" yields 9090 but is turned down. "70000" does not fit 16 bits and an empty text has
    // no digits, so both set the error.
    if (error != std::errc{} || end != address.data() + address.size() || port == 0) {
        return std::nullopt;
    }
    return port;
}

} // namespace

Result<ControlApiAccess> new_control_api_access() {
    auto port = free_loopback_port();
    if (!port) {
        return std::unexpected(port.error());
    }
    auto secret = new_secret();
    if (!secret) {
        return std::unexpected(secret.error());
    }
    return ControlApiAccess{*port, std::move(*secret)};
}

Json control_api_member(const ControlApiAccess& access) {
    return Json{{clash_api_key,
                 Json{{controller_key, controller_address(access.port)}, {secret_key, access.secret}}}};
}

std::optional<ControlApiAccess> control_api_access_in(const Json& document) {
    // The type is checked at each level before going deeper, so a document of an unexpected shape
    // ends in an empty optional instead of an exception.
    if (!document.is_object()) {
        return std::nullopt;
    }
    auto experimental = document.find(experimental_key);
    if (experimental == document.end() || !experimental->is_object()) {
        return std::nullopt;
    }
    auto api = experimental->find(clash_api_key);
    if (api == experimental->end() || !api->is_object()) {
        return std::nullopt;
    }
    auto controller = api->find(controller_key);
    auto secret = api->find(secret_key);
    // Each iterator is compared with the end before it is dereferenced; the order within the
    // condition matters.
    if (controller == api->end() || !controller->is_string() || secret == api->end() ||
        !secret->is_string()) {
        return std::nullopt;
    }
    auto port = port_of_controller(controller->get_ref<const std::string&>());
    if (!port) {
        return std::nullopt;
    }
    return ControlApiAccess{*port, secret->get<std::string>()};
}

// A missing file, invalid JSON and a document without the API all give the same empty answer, so
// callers cannot tell them apart.
std::optional<ControlApiAccess> control_api_access_of_file(const std::filesystem::path& document_path) {
    auto text = platform::read_whole_file(document_path);
    if (!text) {
        return std::nullopt;
    }
    auto document = parse_strict_json(*text);
    if (!document) {
        return std::nullopt;
    }
    return control_api_access_in(*document);
}

} // namespace quorvel
