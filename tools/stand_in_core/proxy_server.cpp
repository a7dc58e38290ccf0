#include "proxy_server.h"

#include "platform.h"
#include "socket_owner.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

namespace quorvel::stand_in {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int listen_backlog = 128;
constexpr std::size_t relay_buffer_size = 16 * 1024;
// Checked before each read, so a head may exceed it by one read: with 65536 bytes held, another
// 4096 can still be appended before the head is rejected.
constexpr std::size_t max_http_head = 64 * 1024;
// Connection threads are cut by `stop`; this only bounds a thread stuck in a blocking call.
constexpr auto thread_wait_limit = std::chrono::seconds(5);

// SOCKS5 wire values.
constexpr unsigned char socks_version = 0x05;
constexpr unsigned char socks_no_auth = 0x00;
// Sent as the chosen method when the client does not offer "no authentication"; the connection
// ends right after it.
constexpr unsigned char socks_no_acceptable_method = 0xFF;
constexpr unsigned char socks_connect = 0x01;
constexpr unsigned char socks_ipv4 = 0x01;
constexpr unsigned char socks_domain = 0x03;
constexpr unsigned char socks_ipv6 = 0x04;
constexpr unsigned char reply_succeeded = 0x00;
constexpr unsigned char reply_not_allowed = 0x02;
constexpr unsigned char reply_host_unreachable = 0x04;
constexpr unsigned char reply_connection_refused = 0x05;
constexpr unsigned char reply_command_not_supported = 0x07;
constexpr unsigned char reply_address_not_supported = 0x08;
constexpr std::size_t ipv4_bytes = 4;
constexpr std::size_t ipv6_bytes = 16;
constexpr unsigned bits_per_byte = 8;

constexpr std::uint16_t default_http_port = 80;

// Traffic goes through net::read_some and net::write_some, which on Linux the kernel counts in
// the process's I/O counters, the tunnel's traffic as the backend reports it. A write to a closed
// peer fails (net::start).
bool send_all(net::Handle socket, std::string_view data) {
    // One write may take only part of the data, so the loop advances by what was accepted until
    // nothing is left. Empty data succeeds without touching the socket, which `serve_http` relies
    // on when no bytes followed the head.
    while (!data.empty()) {
        long sent = net::write_some(socket, data.data(), data.size());
        // An interrupted call has sent nothing, so the same bytes are tried again.
        if (sent < 0 && net::interrupted(net::last_error())) {
            continue;
        }
        // Zero counts as failure too; retrying on it could loop without progress.
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Fills the whole buffer or fails. A size of zero succeeds at once, as with a SOCKS5 greeting that
// lists no methods. On failure the buffer may be partly filled and those bytes are gone from the
// stream, so callers give the connection up.
bool receive_exact(net::Handle socket, unsigned char* data, std::size_t size) {
    while (size > 0) {
        long got = net::receive(socket, data, size, false);
        if (got < 0 && net::interrupted(net::last_error())) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Told of every chunk relayed: towards the upstream (an upload) or back to the client.
using RelayCount = std::function<void(bool upload, std::size_t bytes)>;

// Copies both ways until both sides have finished sending; an end of stream on one side is
// passed on as a half close, so request-then-wait clients still get their answer.
void relay(net::Handle client, net::Handle upstream, const RelayCount& count) {
    std::array<net::Handle, 2> sockets{client, upstream};
    std::array<bool, 2> reading{true, true};
    std::vector<char> buffer(relay_buffer_size);
    while (reading[0] || reading[1]) {
        // Only the sides still sending are waited on (Winsock has no place holder for a skipped
        // entry).
        std::vector<net::Waited> waiting;
        std::vector<std::size_t> sides;
        for (std::size_t i = 0; i < 2; ++i) {
            if (reading[i]) {
                waiting.push_back(net::Waited{sockets[i]});
                sides.push_back(i);
            }
        }
        if (net::wait_readable(waiting, -1) < 0) {
            if (net::interrupted(net::last_error())) {
                continue;
            }
            return;
        }
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (!waiting[k].ready) {
                continue;
            }
            std::size_t i = sides[k];
            long got = net::read_some(sockets[i], buffer.data(), buffer.size());
            if (got < 0 && net::interrupted(net::last_error())) {
                continue;
            }
            if (got < 0) {
                return;
            }
            if (got == 0) {
                reading[i] = false;
                net::shutdown_sending(sockets[1 - i]);
            } else if (!send_all(sockets[1 - i],
                                 std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
                return;
            } else {
                count(i == 0, static_cast<std::size_t>(got));
            }
        }
    }
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // At most five digits get through, so the largest value built below is 99999 and cannot
    // overflow `unsigned`. "65536" passes here and is rejected by the range check; "00080" is
    // accepted as 80.
    if (text.empty() || text.size() > std::char_traits<char>::length("65535")) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Port 0 is rejected because it names no destination that can be connected to.
    if (value == 0 || value > UINT16_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// "host:port", "[v6]:port", or without the port when a default is given.
std::optional<Destination> parse_authority(std::string_view authority,
                                           std::optional<std::uint16_t> default_port) {
    std::string_view host;
    std::string_view rest;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:443"
    // has its closing bracket at index 4, giving the host "::1" and the rest ":443".
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
    } else {
        // Without a colon, `rfind` returns `npos` and `substr(0, npos)` takes the whole text as
        // host, leaving the rest empty so that the default port applies.
        std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    if (rest.empty()) {
        if (!default_port) {
            return std::nullopt;
        }
        return Destination{std::string(host), *default_port};
    }
    // Only reachable with brackets, for text such as "[::1]x". A bare colon, as in "host:", passes
    // here but fails in `parse_port`, even when there is a default port.
    if (!rest.starts_with(':')) {
        return std::nullopt;
    }
    auto port = parse_port(rest.substr(1));
    if (!port) {
        return std::nullopt;
    }
    return Destination{std::string(host), *port};
}

// Folds only A to Z, so the result does not depend on the locale; header names and the URL scheme
// are compared this way.
bool same_ascii_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The request line is split into its three parts but not checked further; `serve_http` decides
// which targets it accepts.
struct HttpHead {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::string> header_lines; // "Name: value", without line ends
};

// Reads up to the blank line that ends the head; bytes after it stay in `rest`.
std::optional<std::string> read_http_head(net::Handle socket, std::string& rest) {
    std::string data;
    char buffer[4096];
    for (;;) {
        // The search covers everything received so far, because the four bytes may be split
        // between reads: one read can end in "\r\n" and the next begin with "\r\n".
        std::size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            // A read can run past the head into the request body or the first tunnelled bytes.
            // They are already taken from the socket, so the caller has to send them on itself
            // before relaying.
            rest = data.substr(end + 4);
            return data.substr(0, end);
        }
        if (data.size() > max_http_head) {
            return std::nullopt;
        }
        long got = net::receive(socket, buffer, sizeof(buffer), false);
        if (got < 0 && net::interrupted(net::last_error())) {
            continue;
        }
        // A client that closes before the blank line gets the same result as a read error: no
        // head.
        if (got <= 0) {
            return std::nullopt;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<HttpHead> parse_http_head(std::string_view text) {
    HttpHead head;
    std::size_t line_end = text.find("\r\n");
    std::string_view request_line = text.substr(0, line_end);
    std::size_t first_space = request_line.find(' ');
    std::size_t last_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || last_space == first_space) {
        return std::nullopt;
    }
    head.method = std::string(request_line.substr(0, first_space));
    head.target = std::string(request_line.substr(first_space + 1, last_space - first_space - 1));
    head.version = std::string(request_line.substr(last_space + 1));
    // Each pass drops the line just handled together with its line end. The last header line has
    // no "\r\n" because `read_http_head` cut it off; there `find` gives `npos`, `substr` takes the
    // remainder and the loop ends.
    while (line_end != std::string_view::npos) {
        text.remove_prefix(line_end + 2);
        line_end = text.find("\r\n");
        std::string_view line = text.substr(0, line_end);
        if (!line.empty()) {
            head.header_lines.emplace_back(line);
        }
    }
    return head;
}

std::string_view header_name(std::string_view line) {
    // For a line without a colon the whole line is returned as the name.
    return line.substr(0, line.find(':'));
}

// The head sent on to the origin: origin-form target, hop-by-hop and proxy headers dropped, one
// request per connection.
std::string origin_request_head(const HttpHead& head, std::string_view path, std::string_view authority) {
    // The client sends a proxy the full URL; the origin gets only the path, with the method and
    // version unchanged.
    std::string out = head.method + " " + std::string(path) + " " + head.version + "\r\n";
    bool has_host = false;
    for (const std::string& line : head.header_lines) {
        std::string_view name = header_name(line);
        if (same_ascii_text(name, "Proxy-Connection") || same_ascii_text(name, "Proxy-Authorization") ||
            same_ascii_text(name, "Connection") || same_ascii_text(name, "Keep-Alive")) {
            continue;
        }
        has_host = has_host || same_ascii_text(name, "Host");
        out += line + "\r\n";
    }
    // The URL's authority stands in for a missing Host header; one sent by the client is kept as
    // it is, even if it differs from the URL.
    if (!has_host) {
        out += "Host: " + std::string(authority) + "\r\n";
    }
    // Replaces the Connection header dropped above. It asks the origin to close after its answer,
    // so a later request for another host does not travel over this upstream.
    out += "Connection: close\r\n\r\n";
    return out;
}

std::string http_error(std::string_view status) {
    // The explicit zero length tells the client that no body follows.
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Built from a list of ten characters because several are zero; a string made from a C literal
// would stop at the first of them.
std::string socks_reply(unsigned char code) {
    // Bound address 0.0.0.0:0: clients of a CONNECT do not use it.
    return std::string{static_cast<char>(socks_version),
                       static_cast<char>(code),
                       0,
                       static_cast<char>(socks_ipv4),
                       0,
                       0,
                       0,
                       0,
                       0,
                       0};
}

std::string address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        port = ntohs(v4->sin_port);
        return std::string(text) + ":" + std::to_string(port);
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    port = ntohs(v6->sin6_port);
    return "[" + std::string(text) + "]:" + std::to_string(port);
}

constexpr std::size_t tls_record_header = 5;
constexpr unsigned char tls_handshake = 0x16;
constexpr unsigned char tls_client_hello = 0x01;
constexpr std::size_t tls_random_bytes = 32;
constexpr std::uint16_t tls_server_name_extension = 0;
constexpr unsigned char tls_host_name = 0;
constexpr std::uint16_t https_port = 443;
// Bounds how long a captured client may take to deliver its first record.
constexpr auto sniff_limit = std::chrono::seconds(5);

// Reads big-endian numbers and skips bytes of a TLS message; every step fails past the end.
class TlsReader {
public:
    // Keeps a view, not a copy, so the bytes must outlive the reader and the views it returns.
    explicit TlsReader(std::string_view data) : data_(data) {}
    // A failed read leaves the position unchanged. The bytes 0x01 0x02 read as one number give 1 *
    // 256 + 2 = 258.
    std::optional<std::size_t> number(std::size_t bytes) {
        if (data_.size() < bytes) {
            return std::nullopt;
        }
        std::size_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            value = (value << bits_per_byte) | static_cast<unsigned char>(data_[i]);
        }
        data_.remove_prefix(bytes);
        return value;
    }
    std::optional<std::string_view> bytes(std::size_t count) {
        if (data_.size() < count) {
            return std::nullopt;
        }
        auto taken = data_.substr(0, count);
        data_.remove_prefix(count);
        return taken;
    }
    // Skips a field that is preceded by its own length, itself `length_bytes` wide. A zero length
    // is valid and skips only the prefix.
    bool skip_vector(std::size_t length_bytes) {
        auto length = number(length_bytes);
        return length && bytes(*length);
    }

private:
    std::string_view data_;
};

// The host name of the server-name extension of a ClientHello record, or nothing.
std::optional<std::string> server_name_of(std::string_view record) {
    TlsReader reader(record);
    auto type = reader.number(1);
    // Skips the record's version and length after the type. The length is not compared with the
    // data, since each later read checks the bytes that are really there.
    if (!type || *type != tls_handshake || !reader.bytes(2) || !reader.number(2)) {
        return std::nullopt;
    }
    auto handshake = reader.number(1);
    // Walks the fixed order of a ClientHello: message length, version, random, then session id,
    // cipher suites and compression methods, each with its own length prefix. The extensions can
    // be found only by stepping over all of these.
    if (!handshake || *handshake != tls_client_hello || !reader.number(3) || !reader.bytes(2) ||
        !reader.bytes(tls_random_bytes) || !reader.skip_vector(1) || !reader.skip_vector(2) ||
        !reader.skip_vector(1)) {
        return std::nullopt;
    }
    auto extensions_length = reader.number(2);
    auto extensions = extensions_length ? reader.bytes(*extensions_length) : std::nullopt;
    if (!extensions) {
        return std::nullopt;
    }
    // A second reader confined to the extensions, so a bad length inside one cannot reach beyond
    // their block.
    TlsReader list(*extensions);
    // Ends when fewer than two bytes remain, which is how a list without a server name comes to
    // return nothing.
    while (auto extension = list.number(2)) {
        auto length = list.number(2);
        auto body = length ? list.bytes(*length) : std::nullopt;
        if (!body) {
            return std::nullopt;
        }
        if (*extension != tls_server_name_extension) {
            continue;
        }
        TlsReader names(*body);
        // Steps over the length of the name list; only the first entry is then looked at.
        if (!names.number(2)) {
            return std::nullopt;
        }
        auto name_type = names.number(1);
        auto name_length = names.number(2);
        auto name = name_length ? names.bytes(*name_length) : std::nullopt;
        if (name_type && *name_type == tls_host_name && name) {
            // Copied out because the view points into the caller's record.
            return std::string(*name);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Waits until the whole first TLS record has arrived and returns it, still unread.
std::optional<std::string> peek_first_record(net::Handle socket) {
    std::string data(tls_record_header, '\0');
    auto deadline = Clock::now() + sniff_limit;
    // Starts as the header size alone, because the record's length is known only once the header
    // has arrived; it then grows to the whole record.
    std::size_t wanted = tls_record_header;
    while (Clock::now() < deadline) {
        std::vector<net::Waited> waiting{net::Waited{socket}};
        if (net::wait_readable(waiting, static_cast<int>(std::chrono::milliseconds(sniff_limit).count())) <=
            0) {
            return std::nullopt;
        }
        data.resize(wanted);
        // Peeking returns the same bytes from the start each time, so `data` holds the record from
        // its first byte and the stream stays intact for `relay`.
        long got = net::receive(socket, data.data(), wanted, true);
        if (got <= 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(got) < wanted) {
            // The unread bytes keep the socket readable, so the wait above returns at once;
            // without this pause the loop would spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // more of the record is on its way
            continue;
        }
        if (wanted == tls_record_header) {
            // The last two header bytes hold the length of what follows: 0x02 0x05 is 2 * 256 + 5
            // = 517, making 522 bytes wanted with the header.
            wanted += (static_cast<std::size_t>(static_cast<unsigned char>(data[3])) << bits_per_byte) |
                      static_cast<unsigned char>(data[4]);
            continue;
        }
        return data;
    }
    return std::nullopt;
}

// Makes an IPv4 socket leave from the tunnel's loopback address (any free port).
bool bind_tunnel_source(net::Handle socket) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, ProxyServer::tunnel_source_address, &source.sin_addr);
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) == 0;
}

// "2026-01-05T03:02:11.123456789Z": the core's times, in UTC.
std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
    const auto day = floor<days>(since_epoch);
    const year_month_day date{sys_days(day)};
    const hh_mm_ss clock{since_epoch - day};
    char text[sizeof "2026-01-05T03:02:11.123456789Z" + 8] = {};
    std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02d.%09lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<long long>(clock.subseconds().count()));
    return text;
}

// The value of the head's header `name` (its first line), without surrounding blanks.
std::optional<std::string> header_value(const HttpHead& head, std::string_view name) {
    for (const std::string& line : head.header_lines) {
        if (same_ascii_text(header_name(line), name)) {
            std::string_view value = std::string_view(line).substr(line.find(':') + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.remove_suffix(1);
            }
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::string json_response(std::string_view status, const std::string& body) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json; charset=utf-8\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool is_ip_literal(const std::string& host) {
    in6_addr buffer{};
    return ::inet_pton(AF_INET, host.c_str(), &buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

constexpr std::string_view connections_path = "/connections";
constexpr std::string_view bearer_prefix = "Bearer ";

} // namespace

ProxyServer::ProxyServer(ConnectToTable table, Routing routing, bool tunnel_down, CoreLog& log)
    : table_(std::move(table)), routing_(std::move(routing)), tunnel_down_(tunnel_down), log_(log) {}

ProxyServer::~ProxyServer() {
    stop();
}

// Returns the address really bound, or a text with the address and the reason. With port 0 the
// system picks a free port, and the result is how the caller learns it.
std::expected<std::string, std::string> ProxyServer::listen(const ProxyInbound& inbound) {
    std::string name = "inbound/" + inbound.type + "[" + inbound.tag + "]";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The listen address has to be numeric, so no name lookup takes place here.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string port = std::to_string(inbound.listen_port);
    std::string where = "listen tcp " + inbound.listen + ":" + port;
    if (int error = ::getaddrinfo(inbound.listen.c_str(), port.c_str(), &hints, &found); error != 0) {
        return std::unexpected(where + ": " + net::resolve_error_text(error));
    }
    net::Handle socket = net::open_tcp(found->ai_family);
    bool ok = socket != net::invalid_handle && net::prepare_listener(socket) &&
              ::bind(socket, found->ai_addr, static_cast<net::AddressLength>(found->ai_addrlen)) == 0 &&
              ::listen(socket, listen_backlog) == 0;
    // Saved at once because freeing the list or closing the socket may change the last error. It
    // means something only when `ok` is false.
    int error = net::last_error();
    ::freeaddrinfo(found);
    if (!ok) {
        if (socket != net::invalid_handle) {
            net::close(socket);
        }
        return std::unexpected(where + ": " + net::error_text(error));
    }
    sockaddr_storage bound{};
    net::AddressLength length = sizeof(bound);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
    listeners_.push_back(Listener{socket, inbound.tag, name, false});
    return address_text(reinterpret_cast<const sockaddr*>(&bound));
}

std::expected<std::string, std::string> ProxyServer::listen_captured(const std::string& tag,
                                                                     std::uint16_t port) {
    auto bound = listen(ProxyInbound{"tun", tag, "127.0.0.1", port});
    if (bound) {
        // `listen` has just appended this listener, so it is the last one. The flag has to be set
        // before connections are accepted, because each thread works on its own copy of the
        // listener.
        listeners_.back().captured = true;
    }
    return bound;
}

std::expected<std::string, std::string> ProxyServer::listen_control(const ControlApiSettings& settings) {
    auto bound = listen(ProxyInbound{"clash-api", "", settings.listen, settings.port});
    if (bound) {
        listeners_.back().control = true;
        listeners_.back().name = "clash-api";
        control_api_ = settings;
    }
    return bound;
}

ProxyServer::End ProxyServer::serve(net::Handle stop, std::optional<Clock::time_point> deadline) {
    for (;;) {
        // The stop handle comes first, so the listener at index i is found at `waiting[i + 1]`
        // below.
        std::vector<net::Waited> waiting{net::Waited{stop}};
        for (const Listener& listener : listeners_) {
            waiting.push_back(net::Waited{listener.socket});
        }
        int timeout = -1;
        if (deadline) {
            // Rounded up so that a remaining 0.4 ms becomes a wait of 1 ms; rounding down would
            // give 0 and report the deadline before it had passed.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                return End::deadline_passed;
            }
            timeout = static_cast<int>(left);
        }
        int ready = net::wait_readable(waiting, timeout);
        // A wait that fails for a reason other than an interruption would fail again, so it ends
        // serving like a stop request.
        if (ready < 0 && !net::interrupted(net::last_error())) {
            return End::stop_requested;
        }
        if (ready <= 0) {
            continue; // the deadline check above decides
        }
        // Checked before the listeners, so connections arriving together with the stop are not
        // accepted.
        if (waiting[0].ready) {
            return End::stop_requested;
        }
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            if (waiting[i + 1].ready) {
                accept_from(listeners_[i]);
            }
        }
    }
}

void ProxyServer::accept_from(const Listener& listener) {
    net::Handle client = net::accept_connection(listener.socket);
    if (client == net::invalid_handle) {
        return;
    }
    // Refused once stopping has begun; the socket is then not registered and has to be closed here
    // directly.
    if (!track(client)) {
        net::close(client);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Counted before the thread starts; if the thread counted itself, `stop` could see zero
        // while one was about to run.
        ++running_threads_;
    }
    // The listener is captured by value, so the thread's copy outlives the clearing of
    // `listeners_` in `stop`.
    std::thread([this, client, listener] {
        serve_connection(client, listener);
        // Comes before the lock below because `release` takes `mutex_` itself.
        release(client);
        std::lock_guard lock(mutex_);
        --running_threads_;
        // Notified with the mutex held, so a waiting `stop` cannot go on before this thread is
        // done with the condition variable.
        threads_done_.notify_all();
    }).detach();
}

void ProxyServer::stop() {
    std::unique_lock lock(mutex_);
    // Set under the same lock that `track` takes: a socket is either registered in time to be shut
    // down below or refused.
    stopping_ = true;
    for (const Listener& listener : listeners_) {
        net::close(listener.socket);
    }
    listeners_.clear();
    for (net::Handle socket : open_sockets_) {
        // Shut down rather than closed, which wakes blocked calls while the handle stays valid;
        // the thread using it closes it through `release`.
        net::shutdown_both(socket);
    }
    // The wait gives up the mutex, which the threads need in order to release their sockets and
    // count themselves out. A second call finds no listeners, so the destructor can follow an
    // explicit `stop`.
    threads_done_.wait_for(lock, thread_wait_limit, [this] { return running_threads_ == 0; });
}

// On false the caller still owns the handle and must close it; on true it is handed back through
// `release`.
bool ProxyServer::track(net::Handle socket) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    open_sockets_.insert(socket);
    return true;
}

void ProxyServer::release(net::Handle socket) {
    std::lock_guard lock(mutex_);
    open_sockets_.erase(socket);
    live_.erase(socket);
    net::close(socket);
}

void ProxyServer::serve_captured(net::Handle client, const Listener& listener) {
    auto record = peek_first_record(client);
    auto host = record ? server_name_of(*record) : std::nullopt;
    if (!host) {
        log_.warn(listener.name + ": captured connection without a TLS server name, dropped");
        return;
    }
    auto upstream = open_upstream(Destination{*host, https_port}, client, listener, "captured tls");
    if (upstream) {
        relay_counted(client, *upstream); // the peeked record is still unread and goes first
        release(*upstream);
    }
}

void ProxyServer::serve_connection(net::Handle client, const Listener& listener) {
    if (listener.control) {
        serve_control(client);
        return;
    }
    if (listener.captured) {
        serve_captured(client, listener);
        return;
    }
    unsigned char first = 0;
    long got = net::receive(client, &first, 1, true);
    if (got <= 0) {
        return;
    }
    if (first == socks_version) {
        serve_socks5(client, listener);
    } else {
        serve_http(client, listener);
    }
}

void ProxyServer::serve_socks5(net::Handle client, const Listener& listener) {
    const std::string& name = listener.name;
    std::array<unsigned char, 2> greeting{};
    if (!receive_exact(client, greeting.data(), greeting.size())) {
        return;
    }
    std::vector<unsigned char> methods(greeting[1]);
    if (!receive_exact(client, methods.data(), methods.size())) {
        return;
    }
    bool no_auth_offered = std::find(methods.begin(), methods.end(), socks_no_auth) != methods.end();
    unsigned char chosen = no_auth_offered ? socks_no_auth : socks_no_acceptable_method;
    if (!send_all(client, std::string{static_cast<char>(socks_version), static_cast<char>(chosen)}) ||
        !no_auth_offered) {
        return;
    }

    std::array<unsigned char, 4> request{}; // version, command, reserved, address type
    if (!receive_exact(client, request.data(), request.size()) || request[0] != socks_version) {
        return;
    }
    Destination wanted;
    if (request[3] == socks_ipv4 || request[3] == socks_ipv6) {
        bool v4 = request[3] == socks_ipv4;
        std::array<unsigned char, ipv6_bytes> raw{};
        if (!receive_exact(client, raw.data(), v4 ? ipv4_bytes : ipv6_bytes)) {
            return;
        }
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(v4 ? AF_INET : AF_INET6, raw.data(), text, sizeof(text));
        wanted.host = text;
    } else if (request[3] == socks_domain) {
        unsigned char length = 0;
        if (!receive_exact(client, &length, 1)) {
            return;
        }
        std::string host(length, '\0');
        if (!receive_exact(client, reinterpret_cast<unsigned char*>(host.data()), host.size())) {
            return;
        }
        wanted.host = std::move(host);
    } else {
        send_all(client, socks_reply(reply_address_not_supported));
        return;
    }
    std::array<unsigned char, 2> port{};
    if (!receive_exact(client, port.data(), port.size())) {
        return;
    }
    wanted.port = static_cast<std::uint16_t>((port[0] << bits_per_byte) | port[1]);
    if (request[1] != socks_connect) {
        log_.warn(name + ": socks5 command " + std::to_string(request[1]) + " is not supported");
        send_all(client, socks_reply(reply_command_not_supported));
        return;
    }

    auto upstream = open_upstream(wanted, client, listener, "socks5");
    if (!upstream) {
        unsigned char code = upstream.error() == Failure::refused      ? reply_not_allowed
                             : upstream.error() == Failure::unresolved ? reply_host_unreachable
                                                                       : reply_connection_refused;
        send_all(client, socks_reply(code));
        return;
    }
    if (send_all(client, socks_reply(reply_succeeded))) {
        relay_counted(client, *upstream);
    }
    release(*upstream);
}

void ProxyServer::serve_http(net::Handle client, const Listener& listener) {
    std::string rest;
    auto text = read_http_head(client, rest);
    auto head = text ? parse_http_head(*text) : std::nullopt;
    if (!head) {
        send_all(client, http_error("400 Bad Request"));
        return;
    }
    bool tunnel = head->method == "CONNECT";
    std::optional<Destination> wanted;
    std::string authority;
    std::string path = "/";
    if (tunnel) {
        authority = head->target;
        wanted = parse_authority(authority, std::nullopt);
    } else {
        constexpr std::string_view scheme = "http://";
        if (head->target.size() > scheme.size() &&
            same_ascii_text(head->target.substr(0, scheme.size()), scheme)) {
            std::string_view rest_of_target = std::string_view(head->target).substr(scheme.size());
            std::size_t path_start = rest_of_target.find_first_of("/?#");
            authority = std::string(rest_of_target.substr(0, path_start));
            if (path_start != std::string_view::npos) {
                path = std::string(rest_of_target.substr(path_start));
                if (path.starts_with('?')) {
                    path.insert(0, "/");
                }
            }
            wanted = parse_authority(authority, default_http_port);
        }
    }
    if (!wanted) {
        send_all(client, http_error("400 Bad Request"));
        return;
    }

    auto upstream = open_upstream(*wanted, client, listener, tunnel ? "http connect" : "http");
    if (!upstream) {
        send_all(client,
                 http_error(upstream.error() == Failure::refused ? "403 Forbidden" : "502 Bad Gateway"));
        return;
    }
    bool ready = tunnel ? send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")
                        : send_all(*upstream, origin_request_head(*head, path, authority));
    if (ready && send_all(*upstream, rest)) {
        relay_counted(client, *upstream);
    }
    release(*upstream);
}

std::optional<std::string> ProxyServer::owner_of(net::Handle client, const Listener& listener) {
    // A test switch: the owner of every connection is unknown, as when the system cannot tell it.
    if (platform::environment_variable("QUORVEL_STAND_IN_OWNER_UNKNOWN").value_or("0") != "0") {
        log_.warn(listener.name + ": process_name rules not judged, the connection's program is unknown: "
                                  "QUORVEL_STAND_IN_OWNER_UNKNOWN is set");
        return std::nullopt;
    }
    auto owner = socket_owner_name(client);
    if (!owner) {
        log_.warn(listener.name +
                  ": process_name rules not judged, the connection's program is unknown: " + owner.error());
        return std::nullopt;
    }
    return *owner;
}

std::expected<net::Handle, ProxyServer::Failure> ProxyServer::open_upstream(const Destination& wanted,
                                                                            net::Handle client,
                                                                            const Listener& listener,
                                                                            const std::string& protocol) {
    // Asked at most once: the rules may want it, and the control API lists it.
    std::optional<std::optional<std::string>> owner;
    std::string outbound = routing_.choose(ConnectionFacts{listener.tag, wanted.host, [&] {
                                                               if (!owner) {
                                                                   owner = owner_of(client, listener);
                                                               }
                                                               return *owner;
                                                           }});
    std::string outbound_type = routing_.type_of(outbound);
    std::string asked = listener.name + ": " + protocol + " connection to " + describe(wanted) +
                        " through outbound/" + outbound_type + "[" + outbound + "]";
    if (outbound_type == "block") {
        log_.warn(asked + " refused: blocked");
        return std::unexpected(Failure::refused);
    }
    const bool tunnelled = outbound_type != "direct";
    if (tunnelled && tunnel_down_) {
        log_.error(asked + ": the tunnel is down (QUORVEL_STAND_IN_TUNNEL_DOWN)");
        return std::unexpected(Failure::unreachable);
    }
    auto target = table_.redirect(wanted);
    if (!target) {
        log_.warn(asked + " refused: no connect-to entry matches");
        return std::unexpected(Failure::refused);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port = std::to_string(target->port);
    if (int error = ::getaddrinfo(target->host.c_str(), port.c_str(), &hints, &found); error != 0) {
        log_.error(asked + " via " + describe(*target) + ": " + net::resolve_error_text(error));
        return std::unexpected(Failure::unresolved);
    }
    int last_error = 0;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        net::Handle socket = net::open_tcp(address->ai_family);
        if (socket == net::invalid_handle) {
            last_error = net::last_error();
            continue;
        }
        if (!track(socket)) {
            net::close(socket);
            break;
        }
        if (tunnelled && address->ai_family == AF_INET && !bind_tunnel_source(socket)) {
            last_error = net::last_error();
            release(socket);
            continue;
        }
        if (::connect(socket, address->ai_addr, static_cast<net::AddressLength>(address->ai_addrlen)) == 0) {
            ::freeaddrinfo(found);
            log_.info(asked + " via " + describe(*target));
            if (control_api_) {
                auto live = std::make_shared<LiveConnection>();
                live->destination = wanted;
                live->inbound = listener.tag;
                live->outbound = outbound;
                live->program = owner ? owner->value_or("") : program_of(client);
                live->start = std::chrono::system_clock::now();
                std::lock_guard lock(mutex_);
                live_[socket] = std::move(live);
            }
            return socket;
        }
        last_error = net::last_error();
        release(socket);
    }
    ::freeaddrinfo(found);
    log_.error(asked + " via " + describe(*target) + ": " + net::error_text(last_error));
    return std::unexpected(Failure::unreachable);
}

std::string ProxyServer::program_of(net::Handle client) const {
    if (platform::environment_variable("QUORVEL_STAND_IN_OWNER_UNKNOWN").value_or("0") != "0") {
        return {};
    }
    return socket_owner_name(client).value_or("");
}

void ProxyServer::relay_counted(net::Handle client, net::Handle upstream) {
    std::shared_ptr<LiveConnection> live;
    {
        std::lock_guard lock(mutex_);
        if (auto found = live_.find(upstream); found != live_.end()) {
            live = found->second;
        }
    }
    relay(client, upstream, [&](bool upload, std::size_t bytes) {
        (upload ? upload_total_ : download_total_) += bytes;
        if (live) {
            (upload ? live->upload : live->download) += bytes;
        }
    });
}

std::string ProxyServer::connections_answer() {
    nlohmann::json connections = nlohmann::json::array();
    std::lock_guard lock(mutex_);
    std::uint64_t id = 0;
    for (const auto& [socket, live] : live_) {
        const bool address = is_ip_literal(live->destination.host);
        nlohmann::json metadata{{"network", "tcp"},
                                {"type", live->inbound},
                                {"sourceIP", "127.0.0.1"},
                                {"sourcePort", "0"},
                                {"destinationIP", address ? live->destination.host : ""},
                                {"destinationPort", std::to_string(live->destination.port)},
                                {"host", address ? "" : live->destination.host},
                                {"dnsMode", "normal"},
                                {"processPath", live->program}};
        connections.push_back({{"id", std::to_string(++id)},
                               {"metadata", std::move(metadata)},
                               {"upload", live->upload.load()},
                               {"download", live->download.load()},
                               {"start", rfc3339_utc(live->start)},
                               {"chains", nlohmann::json::array({live->outbound})},
                               {"rule", "final"},
                               {"rulePayload", ""}});
    }
    return nlohmann::json{{"downloadTotal", download_total_.load()},
                          {"uploadTotal", upload_total_.load()},
                          {"connections", std::move(connections)}}
        .dump();
}

void ProxyServer::serve_control(net::Handle client) {
    std::string rest;
    auto text = read_http_head(client, rest);
    auto head = text ? parse_http_head(*text) : std::nullopt;
    if (!head) {
        send_all(client, json_response("400 Bad Request", R"({"message":"Body invalid"})"));
        return;
    }
    const std::string& secret = control_api_->secret;
    auto authorization = header_value(*head, "Authorization");
    if (!secret.empty() && authorization != std::string(bearer_prefix) + secret) {
        log_.warn("clash-api: request refused: wrong or missing secret");
        send_all(client, json_response("401 Unauthorized", R"({"message":"Unauthorized"})"));
        return;
    }
    std::string_view path = std::string_view(head->target).substr(0, head->target.find('?'));
    if (head->method != "GET" || path != connections_path) {
        send_all(client, json_response("404 Not Found", R"({"message":"Resource not found"})"));
        return;
    }
    send_all(client, json_response("200 OK", connections_answer()));
}

} // namespace quorvel::stand_in
