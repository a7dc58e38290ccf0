#pragma once

// The one HTTP client of the backend: a thin wrapper over libcurl that each operation makes for
// itself and configures for its own needs (route, time limits), then uses for one or a few
// requests in a row. Nothing is shared between clients.
//
// Every client verifies TLS, follows at most 10 redirects in a row (to https only: a redirect to
// plain http fails the request), and sends only the headers
// its requests name (no User-Agent unless a request gives one). Two environment variables exist
// for tests and the demo, and are read here alone, in builds that honour test hooks:
//   QUORVEL_CONNECT_TO  comma-separated "HOST:PORT:ADDRESS:PORT" entries: connections this
//                       machine opens to HOST:PORT go to ADDRESS:PORT instead. They stand in for
//                       name resolution on this machine, so requests through the local proxy,
//                       whose names the proxy resolves, are not affected.
//   QUORVEL_CA_FILE     a PEM bundle of certificates trusted in addition to the system's.

#include "result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Which way the requests of a client leave the machine.
enum class HttpRoute {
    Direct,           // no proxy at all: neither the local one, the system's, nor the environment's
    LocalProxy,       // through the core's SOCKS5 proxy on 127.0.0.1:10809; it resolves the names
    EnvironmentProxy, // the usual proxy environment variables (http_proxy, https_proxy, no_proxy...)
};

struct HttpClientSettings {
    HttpRoute route = HttpRoute::Direct;
    // Limit on opening a connection (TCP, proxy handshake, TLS). Nothing: only the response limit.
    std::optional<std::chrono::milliseconds> connect_limit;
    // The limits below must be positive.
    // Limit on the wait for the head of the final response, counted from sending the request:
    // connecting, sending it with its body, following redirects and receiving the head.
    std::chrono::milliseconds response_limit{};
    // Limit on each wait for more of a body: a body that stops arriving for this long fails, one
    // that keeps arriving slowly does not.
    std::chrono::milliseconds body_read_limit{};
    // Limit on reading a whole body, counted from the start of the read. Nothing: no such limit.
    std::optional<std::chrono::milliseconds> whole_body_limit;
};

enum class HttpMethod { Get, Post };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<std::string> headers{}; // "name: value", sent as given
    std::string body{};                 // sent with POST
};

// What libcurl reports of the response it ended on, after the redirects it followed.
struct HttpResponseHead {
    long status = 0;
    long redirect_count = 0;
    std::string effective_url;
};

// A whole response read as text.
struct HttpText {
    long status = 0;
    std::string body;
};

// Receives the bytes of a response body as they arrive; returning false stops the transfer, which
// then fails.
using HttpBodySink = std::function<bool(std::string_view bytes)>;

class HttpClient {
public:
    // A client for one operation. Fails when libcurl cannot be set up as asked.
    static Result<HttpClient> create(const HttpClientSettings& settings);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    // Sends the request and waits for the head of the final response. Body bytes go to `sink`
    // as they arrive (some may come with the head); without a sink they are dropped. The rest of
    // the body is read only by `read_body`; the next `send` or the end of the client abandons
    // it, closing that connection. The status code is returned, not judged.
    Result<HttpResponseHead> send(const HttpRequest& request, HttpBodySink sink = {});

    // Reads the rest of the body of the response that `send` returned, into that call's sink.
    Status read_body();

    // `send` and `read_body` with the body collected as text, beside the final response's status
    // (returned, not judged); a body longer than `max_bytes` fails the request.
    Result<HttpText> fetch_text(const HttpRequest& request, std::size_t max_bytes);

private:
    struct Transfer;
    explicit HttpClient(std::unique_ptr<Transfer> transfer);

    std::unique_ptr<Transfer> transfer_;
};

} // namespace quorvel
