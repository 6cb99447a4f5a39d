#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/text.hpp"
#include "base/url.hpp"

namespace dh::update {

// Request or response headers in order; names compare without case.
using HeaderMap = base::Headers;
using base::find_header;

// What a client is built from. The configuration hook may change any of it.
struct ClientSettings {
    std::string user_agent;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    // Only https, for the request and for every redirect it follows.
    bool https_only = false;
    std::optional<std::chrono::milliseconds> timeout;
    // A transfer that moves less than a byte a second for this long ends
    // as a time-out, so a server cannot hold an update back by trickling
    // bytes. A paused transfer (a slow reader) is not counted.
    std::chrono::seconds stall_limit{30};
    // A floor on the rate: a transfer that moves fewer than `rate_floor`
    // bytes a second on average over any `rate_window` ends as a time-out,
    // so a host that trickles (or drips bursts between pauses) cannot hold
    // a worker and a connection for ever. Paused time is not counted.
    std::size_t rate_floor = 1024;
    std::chrono::seconds rate_window{60};
    bool no_proxy = false;
    std::optional<std::string> proxy_url;  // serves every scheme
    // PEM file of the roots to trust instead of the system's; tests point
    // this at their own CA.
    std::optional<std::string> ca_file;
    // PEM text of the roots to trust instead of the system's: a build that
    // talks only to a host of its own (the loopback demo) carries it.
    std::optional<std::string> ca_pem;
    // Where the system's roots are, when libcurl reads them through OpenSSL:
    // a folder of files named by their subject's hash, and the same roots as
    // one bundle. Unset, libcurl's own. A connection looks in the folder
    // first, which reads only the roots its chain names; the whole bundle
    // is loaded, and the request made again, only when that does not verify
    // the server, so what is trusted is what both together trust.
    std::optional<std::string> system_ca_path;
    std::optional<std::string> system_ca_bundle;
};
using ClientConfigHook = std::function<void(ClientSettings&)>;

// The proxy variables as the environment holds them.
struct ProxyEnvironment {
    std::optional<std::string> https_proxy;  // HTTPS_PROXY, else https_proxy
    std::optional<std::string> http_proxy;   // HTTP_PROXY, else http_proxy; unset under CGI
    std::optional<std::string> all_proxy;    // ALL_PROXY, else all_proxy
    std::optional<std::string> no_proxy;     // NO_PROXY, else no_proxy
    // The system's own setting for a URL, asked only when no variable is
    // set (the Windows Internet settings; none elsewhere). It may block.
    std::function<std::expected<std::optional<std::string>, std::string>(
        const base::Url& url, std::chrono::milliseconds limit)>
        system;

    // Whether the system's setting decides for a request with `settings`.
    bool asks_system(const ClientSettings& settings) const;

    static ProxyEnvironment from(const std::function<const char*(const char*)>& getenv);
    static ProxyEnvironment current();
};

// How long the system's setting may take (a configuration script): the
// request's time limit, at most 30 s.
std::chrono::milliseconds system_proxy_limit(const ClientSettings& settings);

// The proxy for one request URL, or none. Fails on a proxy URL the client
// cannot use.
std::expected<std::optional<std::string>, std::string> select_proxy(const ClientSettings& settings,
                                                                    const ProxyEnvironment& env,
                                                                    const base::Url& target);

// Whether NO_PROXY exempts this host: "*", exact names, domain suffixes,
// IPv4 addresses and CIDR ranges.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

struct Transfer;

// A response whose head has arrived; the body is read piece by piece.
class HttpResponse {
  public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();  // abandons a body still arriving

    long status() const { return status_; }
    const HeaderMap& headers() const { return headers_; }

    // The next piece in order; nothing at the end of the body.
    asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, std::string>>
    next_chunk();
    // The whole body, refused once it grows past `limit` bytes: a server
    // that never stops sending must not take all memory.
    asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> read_all(
        std::size_t limit);
    // Whether the body ended in a time-out (the overall limit, or a stall)
    // rather than a dropped connection.
    bool timed_out() const;

  private:
    friend class HttpClient;
    HttpResponse(std::shared_ptr<Transfer> t, long status, HeaderMap headers);
    std::shared_ptr<Transfer> t_;
    long status_;
    HeaderMap headers_;
};

// A client over libcurl. Requests run on one I/O thread; awaiting them
// suspends the coroutine and never blocks a runtime worker.
class HttpClient {
  public:
    static std::expected<HttpClient, std::string> build(ClientSettings settings);

    // GET with these headers, following at most 10 redirects. A user name
    // and password in the URL are sent as Basic authorization instead.
    asio::awaitable<std::expected<HttpResponse, std::string>> get(const base::Url& url,
                                                                  const HeaderMap& headers) const;

    const ClientSettings& settings() const { return settings_; }

  private:
    enum class Roots { Folder, Whole };
    // One attempt. `unverified` says whether it failed on the server's
    // certificate.
    asio::awaitable<std::expected<HttpResponse, std::string>> get_once(const base::Url& url,
                                                                       const HeaderMap& headers,
                                                                       Roots roots,
                                                                       bool* unverified) const;
    // The system's roots, looked up by folder first (see ClientSettings).
    bool system_roots_by_folder() const;

    HttpClient(ClientSettings s, ProxyEnvironment env)
        : settings_(std::move(s)), env_(std::move(env)) {}
    ClientSettings settings_;
    ProxyEnvironment env_;
};

}  // namespace dh::update
