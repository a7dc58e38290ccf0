#include "daemon.h"

#include "text.h"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <utility>

namespace quorvel {
namespace {

constexpr int listen_backlog = 128;
constexpr std::size_t read_buffer_size = 8192;
constexpr std::uint16_t max_port = 65535;

using Clock = std::chrono::steady_clock;

// The request line, read up to the first line feed or the end of the stream; nothing when the
// read fails or the deadline passes first.
std::optional<std::string> read_request_line(const platform::Socket& connection, Clock::time_point deadline) {
    std::string line;
    char buffer[read_buffer_size];
    for (;;) {
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining <= std::chrono::milliseconds::zero() ||
            !platform::set_receive_timeout(connection, remaining)) {
            return std::nullopt;
        }
        auto received = platform::receive_some(connection, buffer);
        if (!received) {
            return std::nullopt;
        }
        if (*received == 0) {
            return line;
        }
        std::string_view chunk(buffer, *received);
        auto feed = chunk.find('\n');
        line.append(chunk.substr(0, feed));
        if (feed != std::string_view::npos) {
            return line;
        }
    }
}

// The connections being served, from their admission until their reply is sent. A quit is
// granted only when no other connection is being served, and from then on none is admitted:
// nothing is cut off half done.
class ServedConnections {
public:
    // False once a quit was granted.
    bool admit() {
        std::scoped_lock lock(mutex_);
        if (closed_) {
            return false;
        }
        ++open_;
        return true;
    }

    void release() {
        std::scoped_lock lock(mutex_);
        --open_;
    }

    // True, and closed to further connections, when none is being served.
    bool close_if_idle() {
        std::scoped_lock lock(mutex_);
        if (open_ > 0) {
            return false;
        }
        closed_ = true;
        return true;
    }

private:
    std::mutex mutex_;
    int open_ = 0;
    bool closed_ = false;
};

// One admitted connection's place among those served; given back once, at the latest when the
// connection's handler returns.
class ServedSlot {
public:
    explicit ServedSlot(ServedConnections& connections) : connections_(&connections) {}
    ServedSlot(const ServedSlot&) = delete;
    ServedSlot& operator=(const ServedSlot&) = delete;
    ~ServedSlot() { release(); }

    void release() {
        if (connections_ != nullptr) {
            std::exchange(connections_, nullptr)->release();
        }
    }

private:
    ServedConnections* connections_;
};

struct ServingContext {
    DaemonLimits limits;
    QuitAction on_quit;
    ServedConnections connections;
};

// Sends the reply; the connection no longer counts as served once its reply is out, while the
// peer reads it and closes.
void send_reply(platform::Socket connection, const CommandResult& result, ServedSlot& slot) {
    auto reply = reply_text(result);
    reply.push_back('\n');
    const bool sent = platform::send_all(connection, reply).has_value();
    slot.release();
    if (sent) {
        platform::close_gracefully(std::move(connection));
    }
}

void handle_connection(platform::Socket connection, ServingContext& context) {
    ServedSlot slot(context.connections);
    auto deadline = Clock::now() + context.limits.request_deadline;
    // A peer of another user is treated like an invalid request: closed without a reply.
    if (!platform::peer_is_same_user(connection)) {
        return;
    }
    auto line = read_request_line(connection, deadline);
    if (!line) {
        return;
    }
    auto request = parse_daemon_request(*line);
    if (!request) {
        return;
    }
    if (request->cmd == quit_command) {
        slot.release();
        if (!context.connections.close_if_idle()) {
            send_reply(std::move(connection), fail(std::string(quit_refused_message)), slot);
            return;
        }
        send_reply(std::move(connection), Json::object(), slot);
        context.on_quit();
        return;
    }
    send_reply(std::move(connection), dispatch(request->cmd, request->args), slot);
}

std::optional<Arguments> string_array(const Json& value) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    Arguments strings;
    for (const auto& element : value) {
        if (!element.is_string()) {
            return std::nullopt;
        }
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

} // namespace

std::uint16_t daemon_port_from(const std::optional<std::string>& argument) {
    if (!argument) {
        return default_daemon_port;
    }
    std::string_view digits = *argument;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return default_daemon_port;
    }
    unsigned long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || value > max_port) {
        return default_daemon_port;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<DaemonRequest> parse_daemon_request(std::string_view line) {
    if (!is_valid_utf8(line)) {
        return std::nullopt;
    }
    auto text = trim_whitespace(line);
    if (text.empty()) {
        return std::nullopt;
    }
    auto document = parse_strict_json(text);
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    auto command = document->find("cmd");
    if (command == document->end() || !command->is_string()) {
        return std::nullopt;
    }
    DaemonRequest request{command->get<std::string>(), {}};
    if (auto args = document->find("args"); args != document->end()) {
        auto strings = string_array(*args);
        if (!strings) {
            return std::nullopt;
        }
        request.args = std::move(*strings);
    }
    return request;
}

void end_daemon_process() {
    // Nothing is half done: no other connection is served (see ServedConnections), and every
    // file the commands write is complete when they reply.
    std::_Exit(EXIT_SUCCESS);
}

Error serve(std::uint16_t port) {
    auto listener = platform::listen_on_loopback(port, listen_backlog);
    if (!listener) {
        return Error{"Не удалось открыть daemon порт " + std::to_string(port)};
    }
    // The rights test may run a system program; done now, the first ping need not wait for it.
    std::thread([] { platform::process_is_elevated(); }).detach();
    serve_connections(*listener, DaemonLimits{}, std::stop_token{});
    return Error{"daemon stopped"};
}

void serve_connections(const platform::Socket& listener, const DaemonLimits& limits, std::stop_token stop,
                       QuitAction on_quit) {
    auto slots = std::make_shared<std::counting_semaphore<>>(limits.max_connections);
    // Shared with the connections' threads, which may outlive this loop.
    auto context = std::make_shared<ServingContext>(limits, std::move(on_quit));
    while (!stop.stop_requested()) {
        slots->acquire();
        auto connection = platform::accept_connection(listener);
        if (!connection || !context->connections.admit()) {
            slots->release();
            continue;
        }
        std::thread([connection = std::move(*connection), context, slots]() mutable {
            handle_connection(std::move(connection), *context);
            slots->release();
        }).detach();
    }
}

} // namespace quorvel
