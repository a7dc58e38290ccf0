#include "json_text.h"

#include <set>
#include <vector>

namespace quorvel {
namespace {

constexpr int pretty_indent = 2;

// Remembers the keys of every object that is open while parsing, to catch a key given twice.
class DuplicateKeyGuard {
public:
    bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects_.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            open_objects_.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!open_objects_.back().insert(parsed.get<std::string>()).second) {
                duplicate_ = true;
            }
            break;
        default:
            break;
        }
        return true;
    }

    bool found_duplicate() const { return duplicate_; }

private:
    std::vector<std::set<std::string>> open_objects_;
    bool duplicate_ = false;
};

} // namespace

std::optional<Json> parse_strict_json(std::string_view text) {
    // JSON never holds a raw NUL (inside strings it must be escaped), and the parser would take
    // one for the end of the input and ignore whatever follows it.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    DuplicateKeyGuard guard;
    Json value = Json::parse(text.begin(), text.end(), std::ref(guard), /*allow_exceptions=*/false);
    if (value.is_discarded() || guard.found_duplicate()) {
        return std::nullopt;
    }
    return value;
}

std::string encode_compact(const Json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string encode_pretty(const Json& value) {
    return value.dump(pretty_indent, ' ', false, Json::error_handler_t::replace);
}

std::string encode_pretty(const OrderedJson& value) {
    return value.dump(pretty_indent, ' ', false, OrderedJson::error_handler_t::replace);
}

} // namespace quorvel
