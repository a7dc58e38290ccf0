#include "pending_requests.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>

namespace quorvel {
namespace {

// What one read takes at most; a line longer than this arrives over several reads.
constexpr std::size_t receive_chunk_bytes = 64 * 1024;

} // namespace

void PendingRequests::add(platform::Socket connection, Clock::time_point now) {
    if (waiting_.size() >= limits_.places && !waiting_.empty()) {
        drop(std::ranges::min_element(waiting_, {}, &Waiting::last_byte));
    }
    waiting_.push_back(Waiting{std::move(connection), {}, now, now});
}

std::vector<platform::Socket::Handle> PendingRequests::handles() const {
    std::vector<platform::Socket::Handle> result;
    result.reserve(waiting_.size());
    for (const auto& waiting : waiting_) {
        result.push_back(waiting.connection.handle());
    }
    return result;
}

void PendingRequests::receive(platform::Socket::Handle handle, Clock::time_point now) {
    auto position =
        std::ranges::find(waiting_, handle, [](const Waiting& w) { return w.connection.handle(); });
    if (position == waiting_.end()) {
        return;
    }
    std::array<char, receive_chunk_bytes> buffer{};
    auto received = platform::receive_some(position->connection, buffer);
    if (!received) {
        drop(position);
        return;
    }
    if (*received == 0) {
        complete(position);
        return;
    }
    std::string_view chunk(buffer.data(), *received);
    auto feed = chunk.find('\n');
    auto part = chunk.substr(0, feed);
    if (position->line.size() + part.size() > limits_.max_line_bytes) {
        drop(position);
        return;
    }
    position->line.append(part);
    buffered_bytes_ += part.size();
    position->last_byte = now;
    position->any_byte = true;
    if (feed != std::string_view::npos) {
        complete(position);
        return;
    }
    keep_within_budget();
}

void PendingRequests::expire(Clock::time_point now) {
    for (auto position = waiting_.begin(); position != waiting_.end();) {
        position = deadline_of(*position) <= now ? drop(position) : std::next(position);
    }
}

std::optional<PendingRequests::Clock::time_point> PendingRequests::next_deadline() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& waiting : waiting_) {
        auto deadline = deadline_of(waiting);
        if (!earliest || deadline < *earliest) {
            earliest = deadline;
        }
    }
    return earliest;
}

std::deque<ArrivedRequest> PendingRequests::take_arrived() {
    return std::exchange(arrived_, {});
}

std::size_t PendingRequests::take_dropped() {
    return std::exchange(dropped_, 0);
}

PendingRequests::Clock::time_point PendingRequests::deadline_of(const Waiting& waiting) const {
    auto whole_line = waiting.accepted + limits_.line_deadline;
    if (waiting.any_byte) {
        return whole_line;
    }
    return std::min(whole_line, waiting.accepted + limits_.first_byte_deadline);
}

std::vector<PendingRequests::Waiting>::iterator
PendingRequests::drop(std::vector<Waiting>::iterator position) {
    buffered_bytes_ -= position->line.size();
    ++dropped_;
    return waiting_.erase(position);
}

void PendingRequests::complete(std::vector<Waiting>::iterator position) {
    buffered_bytes_ -= position->line.size();
    arrived_.push_back(ArrivedRequest{std::move(position->connection), std::move(position->line)});
    waiting_.erase(position);
}

void PendingRequests::keep_within_budget() {
    while (buffered_bytes_ > limits_.max_buffered_bytes && !waiting_.empty()) {
        drop(std::ranges::max_element(waiting_, {}, [](const Waiting& w) { return w.line.size(); }));
    }
}

} // namespace quorvel
