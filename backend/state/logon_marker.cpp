#include "logon_marker.h"

#include "json_text.h"
#include "locations.h"
#include "platform.h"
#include "stored_file.h"

namespace quorvel {
namespace {

constexpr std::string_view cleaned_up_key = "cleaned_up";
constexpr std::string_view launch_connect_key = "launch_connect";

std::string text_member(const Json& document, std::string_view key) {
    auto member = document.find(key);
    return member != document.end() && member->is_string() ? member->get<std::string>() : std::string();
}

} // namespace

LogonMarker load_logon_marker() {
    auto data = data_dir();
    if (!data) {
        return {};
    }
    auto text = platform::read_whole_file(*data / logon_marker_file_name);
    if (!text) {
        return {};
    }
    auto document = parse_strict_json(*text);
    if (!document || !document->is_object()) {
        return {};
    }
    return LogonMarker{text_member(*document, cleaned_up_key), text_member(*document, launch_connect_key)};
}

Status save_logon_marker(const LogonMarker& marker) {
    auto data = data_dir();
    if (!data) {
        return std::unexpected(data.error());
    }
    OrderedJson document = OrderedJson::object();
    document[std::string(cleaned_up_key)] = marker.cleaned_up;
    document[std::string(launch_connect_key)] = marker.launch_connect;
    return replace_file(*data / logon_marker_file_name, encode_pretty(document));
}

} // namespace quorvel
