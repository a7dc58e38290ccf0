#include "http_client.h"

#include "locations.h"
#include "platform.h"
#include "text.h"
#include "tls_trust.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <curl/curl.h>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long max_redirects = 10;
constexpr const char* allowed_protocols = "http,https";
// The product talks https only; a redirect must never downgrade a request to plain http.
constexpr const char* allowed_redirect_protocols = "https";
constexpr std::string_view connect_to_variable = "QUORVEL_CONNECT_TO";
constexpr std::string_view extra_ca_variable = "QUORVEL_CA_FILE";
// The longest the transfer loop sleeps without looking at its clocks; libcurl wakes it earlier
// for its own timers and for socket activity.
constexpr milliseconds longest_poll{250};
// Header that stops libcurl from sending "Expect: 100-continue" and waiting for the go-ahead
// before a larger POST body: a server that never answers it would cost a second per upload.
constexpr const char* no_expect_header = "Expect:";

void initialise_curl_once() {
    // Function-local statics are initialised once even when threads race here.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    static_cast<void>(initialised);
}

std::string local_proxy_url() {
    return "socks5h://" + std::string(local_proxy_host) + ":" + std::to_string(local_proxy_port);
}

std::string milliseconds_text(milliseconds limit) {
    return std::to_string(limit.count()) + " ms";
}

// The connect-to entries of the test knob; blanks around entries are ignored.
std::vector<std::string> connect_to_entries() {
    std::vector<std::string> entries;
    auto value = platform::test_hook_variable(connect_to_variable);
    if (!value) {
        return entries;
    }
    std::string_view rest = *value;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto entry = trim_whitespace(rest.substr(0, comma));
        if (!entry.empty()) {
            entries.emplace_back(entry);
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return entries;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_lowercase(text.substr(0, prefix.size())) == prefix;
}

// Whether libcurl, told to follow redirects, may go on to another request after a response head
// with this status: it follows a Location on every 3xx (1xx heads are always followed by more).
// Whether it did is settled by what comes next: another head, body bytes, or the end.
bool may_be_followed(long status, bool has_location) {
    constexpr long first_redirect = 300;
    constexpr long past_redirects = 400;
    return has_location && status >= first_redirect && status < past_redirects;
}

} // namespace

struct HttpClient::Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* connect_to = nullptr;
    curl_slist* headers = nullptr;
    std::string extra_ca_bundle;
    HttpClientSettings settings;
    std::array<char, CURL_ERROR_SIZE> error_text{};

    // The request in flight.
    std::string url;
    HttpBodySink sink;
    bool attached = false;
    std::optional<CURLcode> finished;
    // The header block being received, and whether the final one has arrived.
    long block_status = 0;
    bool block_has_location = false;
    // A complete 3xx head with a Location: final unless libcurl goes on with another request.
    bool redirect_pending = false;
    bool head_complete = false;
    long final_status = 0;
    bool reading_body = false;
    bool paused = false;
    Clock::time_point sent_at;
    Clock::time_point body_read_started;
    Clock::time_point last_body_bytes;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    ~Transfer() {
        detach();
        curl_slist_free_all(headers);
        curl_slist_free_all(connect_to);
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
    }

    // Takes the handle out of the transfer loop; a transfer still running is abandoned and its
    // connection closed.
    void detach() {
        if (attached) {
            curl_multi_remove_handle(multi, easy);
            attached = false;
        }
    }

    void start_request(std::string request_url, HttpBodySink body_sink) {
        url = std::move(request_url);
        sink = std::move(body_sink);
        finished.reset();
        block_status = 0;
        block_has_location = false;
        redirect_pending = false;
        head_complete = false;
        final_status = 0;
        reading_body = false;
        paused = false;
        error_text.fill('\0');
    }

    void on_header_line(std::string_view line) {
        if (head_complete) {
            return; // trailers after the body
        }
        if (line.starts_with("HTTP/")) {
            auto space = line.find(' ');
            block_status = 0;
            block_has_location = false;
            redirect_pending = false; // libcurl followed the redirect
            if (space != std::string_view::npos) {
                auto digits = line.substr(space + 1);
                std::from_chars(digits.data(), digits.data() + digits.size(), block_status);
            }
        } else if (line == "\r\n" || line == "\n") {
            constexpr long first_final_status = 200;
            constexpr long informational_floor = 100;
            bool informational = block_status >= informational_floor && block_status < first_final_status;
            if (may_be_followed(block_status, block_has_location)) {
                redirect_pending = true;
            } else if (!informational) {
                complete_head();
            }
        } else if (starts_with_ignoring_case(line, "location:") &&
                   !trim_whitespace(line.substr(std::string_view("location:").size())).empty()) {
            block_has_location = true;
        }
    }

    // The head just received is the final one: its status as libcurl reports it.
    void complete_head() {
        head_complete = true;
        redirect_pending = false;
        final_status = block_status;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &final_status);
        last_body_bytes = Clock::now();
    }

    // What the body callback tells libcurl: the bytes were taken, the transfer is paused, or (0)
    // it is to stop.
    size_t on_body_bytes(std::string_view bytes) {
        if (!head_complete) {
            if (!redirect_pending) {
                return bytes.size();
            }
            complete_head(); // libcurl hands over no body of a redirect it follows
        }
        if (!reading_body) {
            // Body bytes that came right behind the head wait, buffered by libcurl, until the
            // body is read: a reader that times the body sees them arrive within its time.
            paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        last_body_bytes = Clock::now();
        if (sink && !sink(bytes)) {
            return 0;
        }
        return bytes.size();
    }

    void collect_finished() {
        int remaining = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &remaining)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                finished = message->data.result;
            }
        }
    }

    std::string failure_text(CURLcode code) const {
        std::string detail =
            error_text[0] != '\0' ? std::string(error_text.data()) : curl_easy_strerror(code);
        return "request to " + url + " failed: " + detail;
    }

    // The moment the current wait gives up, and the message it gives up with.
    std::pair<Clock::time_point, std::string> current_deadline() const {
        if (!head_complete) {
            return {sent_at + settings.response_limit,
                    "no response from " + url + " within " + milliseconds_text(settings.response_limit)};
        }
        auto stalled = last_body_bytes + settings.body_read_limit;
        if (settings.whole_body_limit && body_read_started + *settings.whole_body_limit < stalled) {
            return {body_read_started + *settings.whole_body_limit,
                    "the response body from " + url + " took longer than " +
                        milliseconds_text(*settings.whole_body_limit)};
        }
        return {stalled, "the response body from " + url + " stalled for " +
                             milliseconds_text(settings.body_read_limit)};
    }

    HttpResponseHead reported_head() const {
        HttpResponseHead head;
        head.status = final_status;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &head.redirect_count);
        char* effective = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
            head.effective_url = effective;
        }
        return head;
    }

    static size_t receive_header(char* buffer, size_t size, size_t count, void* transfer) {
        static_cast<Transfer*>(transfer)->on_header_line(std::string_view(buffer, size * count));
        return size * count;
    }

    static size_t receive_body(char* buffer, size_t size, size_t count, void* transfer) {
        return static_cast<Transfer*>(transfer)->on_body_bytes(std::string_view(buffer, size * count));
    }

    enum class Until { Head, End };

    // Drives the transfer until the final response head has arrived, or until the whole
    // response has, or until a limit or a failure ends it.
    Status pump(Until until) {
        for (;;) {
            int running = 0;
            CURLMcode step = curl_multi_perform(multi, &running);
            if (step != CURLM_OK) {
                detach();
                return fail("request to " + url + " failed: " + curl_multi_strerror(step));
            }
            collect_finished();
            if (until == Until::Head && head_complete) {
                return {};
            }
            if (finished) {
                detach();
                if (*finished != CURLE_OK) {
                    return fail(failure_text(*finished));
                }
                if (!head_complete) {
                    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &final_status);
                    head_complete = true;
                }
                return {};
            }
            auto [deadline, message] = current_deadline();
            auto now = Clock::now();
            if (now >= deadline) {
                detach();
                return fail(std::move(message));
            }
            auto wait =
                std::clamp(std::chrono::ceil<milliseconds>(deadline - now), milliseconds(1), longest_poll);
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }
};

namespace {

// Collects the first failing option so the client's set-up reads as a plain list of settings.
class Options {
public:
    explicit Options(CURL* easy) : easy_(easy) {}

    template <class Value> Options& set(CURLoption option, Value value) {
        if (code_ == CURLE_OK) {
            code_ = curl_easy_setopt(easy_, option, value);
        }
        return *this;
    }

    // Takes in the result of settings made elsewhere.
    Options& record(CURLcode code) {
        if (code_ == CURLE_OK) {
            code_ = code;
        }
        return *this;
    }

    Status status() const {
        if (code_ != CURLE_OK) {
            return fail(std::string("cannot set up the HTTP client: ") + curl_easy_strerror(code_));
        }
        return {};
    }

private:
    CURL* easy_;
    CURLcode code_ = CURLE_OK;
};

} // namespace

HttpClient::HttpClient(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(const HttpClientSettings& settings) {
    initialise_curl_once();
    auto transfer = std::make_unique<Transfer>();
    transfer->settings = settings;
    transfer->easy = curl_easy_init();
    transfer->multi = curl_multi_init();
    if (transfer->easy == nullptr || transfer->multi == nullptr) {
        return fail("cannot create an HTTP client");
    }

    Options options(transfer->easy);
    options.set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_ERRORBUFFER, transfer->error_text.data())
        .set(CURLOPT_HEADERFUNCTION, Transfer::receive_header)
        .set(CURLOPT_HEADERDATA, transfer.get())
        .set(CURLOPT_WRITEFUNCTION, Transfer::receive_body)
        .set(CURLOPT_WRITEDATA, transfer.get())
        .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
        .set(CURLOPT_PROTOCOLS_STR, allowed_protocols)
        .set(CURLOPT_REDIR_PROTOCOLS_STR, allowed_redirect_protocols)
        .set(CURLOPT_FOLLOWLOCATION, 1L)
        .set(CURLOPT_MAXREDIRS, max_redirects)
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L);

    switch (settings.route) {
    case HttpRoute::Direct:
        // An empty proxy turns off the environment's proxies as well.
        options.set(CURLOPT_PROXY, "").set(CURLOPT_NOPROXY, "*");
        break;
    case HttpRoute::LocalProxy: {
        auto proxy = local_proxy_url();
        // The proxy text is copied by libcurl. An empty exclusion list keeps no_proxy out.
        options.set(CURLOPT_PROXY, proxy.c_str()).set(CURLOPT_NOPROXY, "");
        break;
    }
    case HttpRoute::EnvironmentProxy:
        break; // libcurl reads the proxy variables itself
    }

    if (settings.connect_limit) {
        options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit->count()));
    }

    // Through the local proxy the proxy resolves names, so the stand-in for name resolution on
    // this machine does not apply.
    if (settings.route != HttpRoute::LocalProxy) {
        for (const auto& entry : connect_to_entries()) {
            auto* extended = curl_slist_append(transfer->connect_to, entry.c_str());
            if (extended == nullptr) {
                return fail("cannot create an HTTP client");
            }
            transfer->connect_to = extended;
        }
        if (transfer->connect_to != nullptr) {
            options.set(CURLOPT_CONNECT_TO, transfer->connect_to);
        }
    }

    if (auto tls = tls_options(); tls != 0) {
        options.set(CURLOPT_SSL_OPTIONS, tls);
    }

    auto bundle = platform::test_hook_variable(extra_ca_variable);
    if (bundle && !bundle->empty()) {
        transfer->extra_ca_bundle = *bundle;
        options.record(trust_extra_ca_bundle(transfer->easy, transfer->extra_ca_bundle));
    }

    if (auto status = options.status(); !status) {
        return std::unexpected(status.error());
    }
    return HttpClient(std::move(transfer));
}

Result<HttpResponseHead> HttpClient::send(const HttpRequest& request, HttpBodySink sink) {
    Transfer& transfer = *transfer_;
    transfer.detach();
    transfer.start_request(request.url, std::move(sink));

    curl_slist_free_all(transfer.headers);
    transfer.headers = nullptr;
    std::vector<const char*> lines;
    for (const auto& header : request.headers) {
        lines.push_back(header.c_str());
    }
    if (request.method == HttpMethod::Post) {
        lines.push_back(no_expect_header);
    }
    for (const char* line : lines) {
        auto* extended = curl_slist_append(transfer.headers, line);
        if (extended == nullptr) {
            return fail("request to " + request.url + " failed: out of memory");
        }
        transfer.headers = extended;
    }

    Options options(transfer.easy);
    options.set(CURLOPT_URL, request.url.c_str()).set(CURLOPT_HTTPHEADER, transfer.headers);
    if (request.method == HttpMethod::Post) {
        options.set(CURLOPT_POST, 1L)
            .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
            .set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    } else {
        options.set(CURLOPT_HTTPGET, 1L);
    }
    if (auto status = options.status(); !status) {
        return std::unexpected(status.error());
    }

    if (curl_multi_add_handle(transfer.multi, transfer.easy) != CURLM_OK) {
        return fail("request to " + request.url + " failed: cannot start the transfer");
    }
    transfer.attached = true;
    transfer.sent_at = Clock::now();
    if (auto status = transfer.pump(Transfer::Until::Head); !status) {
        return std::unexpected(status.error());
    }
    return transfer.reported_head();
}

Status HttpClient::read_body() {
    Transfer& transfer = *transfer_;
    if (!transfer.head_complete) {
        return fail("no response to read");
    }
    transfer.reading_body = true;
    transfer.body_read_started = Clock::now();
    transfer.last_body_bytes = transfer.body_read_started;
    if (transfer.paused && transfer.attached) {
        transfer.paused = false;
        // Hands over the bytes held back since the head, then lets the transfer go on.
        if (CURLcode resumed = curl_easy_pause(transfer.easy, CURLPAUSE_CONT); resumed != CURLE_OK) {
            transfer.detach();
            return fail(transfer.failure_text(resumed));
        }
    }
    return transfer.pump(Transfer::Until::End);
}

Result<HttpText> HttpClient::fetch_text(const HttpRequest& request, std::size_t max_bytes) {
    std::string text;
    bool too_long = false;
    auto collect = [&](std::string_view bytes) {
        if (text.size() + bytes.size() > max_bytes) {
            too_long = true;
            return false;
        }
        text.append(bytes);
        return true;
    };
    auto head = send(request, collect);
    Status body = head ? read_body() : Status(std::unexpected(head.error()));
    if (too_long) {
        return fail("the response from " + request.url + " is longer than " + std::to_string(max_bytes) +
                    " bytes");
    }
    if (!body) {
        return std::unexpected(body.error());
    }
    return HttpText{.status = head->status, .body = std::move(text)};
}

} // namespace quorvel
