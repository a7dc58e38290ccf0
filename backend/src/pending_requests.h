#pragma once

// The daemon's waiting room: the connections whose request line has not come complete yet. One
// thread (the daemon's accepting one) owns it, waits on all of its connections at once and reads
// what arrives, so a connection that sends nothing costs a socket and a few bytes, never a thread
// or a place among the commands being served. Its limits keep any caller from making the daemon
// hold more than a bounded amount: a line has a size limit and deadlines, the room has a number
// of places (when it is full the longest-idle connection makes room for the newcomer) and the
// partial lines together have a byte budget (past it the longest one goes). A dropped connection
// is closed without a reply, as an invalid request is.

#include "platform.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct RequestLineLimits {
    // A connection that has sent nothing by then is dropped.
    std::chrono::milliseconds first_byte_deadline;
    // A connection whose line is not complete by then is dropped.
    std::chrono::milliseconds line_deadline;
    // A line longer than this (without its line feed) is refused: the connection is dropped.
    std::size_t max_line_bytes;
    // Connections waiting at once.
    std::size_t places;
    // The bytes of all partial lines together.
    std::size_t max_buffered_bytes;
};

// A connection whose line has come complete: up to its first line feed (not included) or, when
// the peer closed its sending side first, everything it sent.
struct ArrivedRequest {
    platform::Socket connection;
    std::string line;
};

class PendingRequests {
public:
    using Clock = std::chrono::steady_clock;

    explicit PendingRequests(const RequestLineLimits& limits) : limits_(limits) {}

    // Takes a new connection, accepted at `now`. When every place is taken, the connection that
    // has been idle longest (since its last byte, or since it came when it sent none) is dropped
    // first: a client that writes its line at once gets in while strangers wait.
    void add(platform::Socket connection, Clock::time_point now);

    // The handles of the waiting connections, to wait on.
    std::vector<platform::Socket::Handle> handles() const;

    // Reads once from the connection with this handle, which can be read without blocking; does
    // nothing when no waiting connection has it (it was dropped meanwhile).
    void receive(platform::Socket::Handle handle, Clock::time_point now);

    // Drops the connections whose deadline has passed at `now`.
    void expire(Clock::time_point now);

    // The earliest deadline of a waiting connection; nothing when none waits.
    std::optional<Clock::time_point> next_deadline() const;

    // The connections whose line came complete since the last call, in the order they came.
    std::deque<ArrivedRequest> take_arrived();

    // How many connections were dropped since the last call.
    std::size_t take_dropped();

    std::size_t size() const { return waiting_.size(); }

private:
    struct Waiting {
        platform::Socket connection;
        std::string line;
        Clock::time_point accepted;
        Clock::time_point last_byte;
        bool any_byte = false;
    };

    Clock::time_point deadline_of(const Waiting& waiting) const;
    // Closes the connection; the position after it.
    std::vector<Waiting>::iterator drop(std::vector<Waiting>::iterator position);
    void complete(std::vector<Waiting>::iterator position);
    // Drops the longest partial lines until those left fit the byte budget.
    void keep_within_budget();

    RequestLineLimits limits_;
    std::vector<Waiting> waiting_;
    std::size_t buffered_bytes_ = 0;
    std::deque<ArrivedRequest> arrived_;
    std::size_t dropped_ = 0;
};

} // namespace quorvel
