#include "daemon.h"

#include "elevated_start.h"
#include "pending_requests.h"
#include "text.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvel {
namespace {

constexpr int listen_backlog = 128;
constexpr std::uint16_t max_port = 65535;
// While complete requests wait for a place among the commands served, the accepting thread looks
// again this often: a command that ends does not wake it.
constexpr std::chrono::milliseconds served_place_retry{10};
// A stop can be requested (tests) without the listener waking the wait: it is looked at this often.
constexpr std::chrono::milliseconds stop_check_interval{100};
// After a failed wait or accept (descriptors used up, say), before the next try.
constexpr std::chrono::milliseconds failed_wait_pause{10};

using Clock = std::chrono::steady_clock;

// The connections being served, from their admission until their reply is sent (or until they
// are dropped unanswered). A quit is granted only when no other connection is being served, and
// from then on none is admitted: nothing is cut off half done.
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

    void release(std::size_t count = 1) {
        std::scoped_lock lock(mutex_);
        open_ -= static_cast<int>(count);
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

// Shared by the accepting thread and the commands' threads, which may outlive its loop.
struct ServingContext {
    QuitAction on_quit;
    CommandRunner run;
    ServedConnections connections;
    std::atomic<std::ptrdiff_t> commands_running = 0;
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

// Serves one complete request whose connection was admitted when it was accepted.
void serve_request(ArrivedRequest arrived, ServingContext& context) {
    ServedSlot slot(context.connections);
    // A peer of another user is treated like an invalid request: closed without a reply. The
    // check is made here rather than on the accepting thread, which it would hold up for every
    // connection: on Windows it reads the system's whole TCP table.
    if (!platform::peer_is_same_user(arrived.connection)) {
        return;
    }
    auto request = parse_daemon_request(arrived.line);
    if (!request) {
        return;
    }
    if (request->cmd == quit_command) {
        slot.release();
        if (!context.connections.close_if_idle()) {
            send_reply(std::move(arrived.connection), fail(std::string(quit_refused_message)), slot);
            return;
        }
        send_reply(std::move(arrived.connection), Json::object(), slot);
        context.on_quit();
        return;
    }
    send_reply(std::move(arrived.connection), context.run(request->cmd, request->args), slot);
}

RequestLineLimits line_limits_of(const DaemonLimits& limits) {
    return RequestLineLimits{
        .first_byte_deadline = limits.first_byte_deadline,
        .line_deadline = limits.request_deadline,
        .max_line_bytes = limits.max_line_bytes,
        .places = limits.waiting_places,
        .max_buffered_bytes = limits.max_buffered_bytes,
    };
}

// The accepting thread's loop: one wait on the listener and every waiting connection, then the
// reads, the new connection and the hand-over of complete requests to threads of their own.
class Acceptor {
public:
    Acceptor(const platform::Socket& listener, const DaemonLimits& limits,
             std::shared_ptr<ServingContext> context)
        : listener_(listener), limits_(limits), context_(std::move(context)),
          pending_(line_limits_of(limits)) {}

    void run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (!step(stop)) {
                std::this_thread::sleep_for(failed_wait_pause);
            }
        }
    }

private:
    // False when the wait or the accept failed.
    bool step(const std::stop_token& stop) {
        bool done = true;
        // Complete requests that wait for a place are bounded like the lines still coming: while
        // they fill the waiting places or the byte budget, nothing is read and no connection is
        // taken until a command ends.
        if (ready_.size() >= limits_.waiting_places || ready_bytes_ >= limits_.max_buffered_bytes) {
            std::this_thread::sleep_for(served_place_retry);
        } else {
            done = wait_and_read(stop);
        }
        pending_.expire(Clock::now());
        context_->connections.release(pending_.take_dropped());
        for (auto& arrived : pending_.take_arrived()) {
            ready_bytes_ += arrived.line.size();
            ready_.push_back(std::move(arrived));
        }
        start_commands();
        return done;
    }

    // Waits on the listener and the waiting connections, reads what came and takes one new
    // connection. False when the wait or the accept failed.
    bool wait_and_read(const std::stop_token& stop) {
        auto handles = pending_.handles();
        handles.push_back(listener_.handle());
        auto readable = platform::readable_sockets(handles, wait_limit(stop));
        if (!readable) {
            return false;
        }
        auto now = Clock::now();
        bool listener_ready = false;
        // Reads come before the accept: a socket closed meanwhile cannot hand its handle to a new
        // connection that would then be read without anything to read.
        for (auto index : *readable) {
            if (index == handles.size() - 1) {
                listener_ready = true;
            } else {
                pending_.receive(handles[index], now);
            }
        }
        return !listener_ready || accept_one(now);
    }

    std::optional<std::chrono::milliseconds> wait_limit(const std::stop_token& stop) const {
        std::optional<std::chrono::milliseconds> limit;
        if (auto deadline = pending_.next_deadline()) {
            limit = std::max(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()),
                             std::chrono::milliseconds::zero());
        }
        auto at_most = [&limit](std::chrono::milliseconds bound) {
            limit = limit ? std::min(*limit, bound) : bound;
        };
        if (!ready_.empty()) {
            at_most(served_place_retry);
        }
        if (stop.stop_possible()) {
            at_most(stop_check_interval);
        }
        return limit;
    }

    bool accept_one(Clock::time_point now) {
        auto connection = platform::accept_connection(listener_);
        if (!connection) {
            return false;
        }
        if (!context_->connections.admit()) {
            return true;
        }
        pending_.add(std::move(*connection), now);
        return true;
    }

    void start_commands() {
        while (!ready_.empty() && context_->commands_running.load() < limits_.max_connections) {
            ++context_->commands_running;
            ready_bytes_ -= ready_.front().line.size();
            std::thread([arrived = std::move(ready_.front()), context = context_]() mutable {
                serve_request(std::move(arrived), *context);
                --context->commands_running;
            }).detach();
            ready_.pop_front();
        }
    }

    const platform::Socket& listener_;
    DaemonLimits limits_;
    std::shared_ptr<ServingContext> context_;
    PendingRequests pending_;
    // Complete requests waiting for a place among the commands served, and their bytes.
    std::deque<ArrivedRequest> ready_;
    std::size_t ready_bytes_ = 0;
};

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
    begin_logon_start_if_elevated_task();
    serve_connections(*listener, DaemonLimits{}, std::stop_token{});
    return Error{"daemon stopped"};
}

void serve_connections(const platform::Socket& listener, const DaemonLimits& limits, std::stop_token stop,
                       QuitAction on_quit, CommandRunner run) {
    auto context = std::make_shared<ServingContext>(std::move(on_quit), std::move(run));
    Acceptor(listener, limits, std::move(context)).run(stop);
}

} // namespace quorvel
