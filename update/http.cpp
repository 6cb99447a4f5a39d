#include "update/http.hpp"

#include "base/text.hpp"

#include <curl/curl.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "host/runtime.hpp"
#include "platform/library.hpp"
#include "platform/process.hpp"
#include "platform/proxy.hpp"
#include "platform/thread.hpp"

namespace dh::update {

// ---------------------------------------------------------------- headers

namespace {

using base::equal_ignoring_ascii_case;

// A text without the blanks around it, nor a line end after it.
std::string unpadded(std::string_view s) {
    return std::string(base::trim_right(base::trim_left(s), " \t\r\n"));
}

}  // namespace

// ---------------------------------------------------------------- proxies

ProxyEnvironment ProxyEnvironment::from(const std::function<const char*(const char*)>& getenv) {
    auto first = [&](const char* upper, const char* lower) -> std::optional<std::string> {
        for (const char* name : {upper, lower}) {
            const char* v = getenv(name);
            if (v != nullptr && *v != '\0') return std::string(v);
        }
        return std::nullopt;
    };
    ProxyEnvironment env;
    env.https_proxy = first("HTTPS_PROXY", "https_proxy");
    // Under CGI, HTTP_PROXY may come from a request's "Proxy:" header, so it
    // is not to be trusted there.
    if (getenv("REQUEST_METHOD") == nullptr) env.http_proxy = first("HTTP_PROXY", "http_proxy");
    env.all_proxy = first("ALL_PROXY", "all_proxy");
    env.no_proxy = first("NO_PROXY", "no_proxy");
    return env;
}

ProxyEnvironment ProxyEnvironment::current() {
    // Read as the system stores them (UTF-16 on Windows), not through the
    // narrow ANSI view.
    std::list<std::string> kept;
    auto env = from([&kept](const char* name) -> const char* {
        auto value = platform::environment_variable(name);
        return value ? kept.emplace_back(std::move(*value)).c_str() : nullptr;
    });
#if defined(_WIN32)
    env.system = &platform::system_proxy;
#endif
    return env;
}

std::chrono::milliseconds system_proxy_limit(const ClientSettings& settings) {
    using namespace std::chrono_literals;
    return std::min<std::chrono::milliseconds>(settings.timeout.value_or(30s), 30s);
}

bool ProxyEnvironment::asks_system(const ClientSettings& settings) const {
    return system && !settings.no_proxy && !settings.proxy_url && !https_proxy && !http_proxy &&
           !all_proxy && !no_proxy;
}

namespace {

std::optional<std::uint32_t> ipv4(std::string_view s) {
    std::uint32_t out = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t start = i;
        std::uint32_t v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
            v = v * 10 + (s[i++] - '0');
        if (i == start || v > 255) return std::nullopt;
        out = (out << 8) | v;
        ++parts;
        if (parts < 4) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

// A proxy URL the client can use; a bare "host:port" means plain HTTP.
std::expected<std::string, std::string> proxy_url(const std::string& text) {
    std::string full = text.find("://") == std::string::npos ? "http://" + text : text;
    auto url = base::Url::parse(full);
    if (!url) return std::unexpected("invalid proxy URL `" + text + "`: " + url.error());
    std::string scheme = url->scheme();
    for (const char* ok : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
        if (scheme == ok) return full;
    return std::unexpected("invalid proxy URL `" + text + "`: unsupported scheme `" + scheme + "`");
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto host_ip = ipv4(host);
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        std::string entry = unpadded(list.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (auto slash = entry.find('/'); slash != std::string::npos) {
            auto net = ipv4(std::string_view(entry).substr(0, slash));
            int bits = std::atoi(entry.c_str() + slash + 1);
            if (net && host_ip && bits >= 0 && bits <= 32) {
                std::uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
                if ((*net & mask) == (*host_ip & mask)) return true;
            }
            continue;
        }
        if (equal_ignoring_ascii_case(entry, host)) return true;
        std::string_view d = entry;
        if (d.front() == '.' && equal_ignoring_ascii_case(d.substr(1), host)) return true;
        if (host.size() > d.size() &&
            equal_ignoring_ascii_case(host.substr(host.size() - d.size()), d)) {
            // ".example.com" matches any subdomain; "example.com" only at a dot.
            if (d.front() == '.' || host[host.size() - d.size() - 1] == '.') return true;
        }
    }
    return false;
}

std::expected<std::optional<std::string>, std::string> select_proxy(const ClientSettings& settings,
                                                                    const ProxyEnvironment& env,
                                                                    const base::Url& target) {
    if (settings.no_proxy) return std::nullopt;
    if (settings.proxy_url) {
        auto p = proxy_url(*settings.proxy_url);
        if (!p) return std::unexpected(p.error());
        return *p;
    }
    // The variables win when any is set; else the system's setting, as the
    // web view follows it for the site.
    if (env.asks_system(settings)) {
        auto found = env.system(target, system_proxy_limit(settings));
        if (!found) return std::unexpected("the system's proxy setting: " + found.error());
        if (!*found) return std::nullopt;
        auto p = proxy_url(**found);
        if (!p) return std::unexpected("the system's proxy setting: " + p.error());
        return *p;
    }
    if (env.no_proxy && no_proxy_matches(*env.no_proxy, target.host())) return std::nullopt;
    const std::optional<std::string>* chosen = nullptr;
    std::string scheme = target.scheme();
    if (scheme == "https" && env.https_proxy)
        chosen = &env.https_proxy;
    else if (scheme == "http" && env.http_proxy)
        chosen = &env.http_proxy;
    else if (env.all_proxy)
        chosen = &env.all_proxy;
    if (chosen == nullptr) return std::nullopt;
    auto p = proxy_url(**chosen);
    if (!p) return std::unexpected(p.error());
    return *p;
}

// ---------------------------------------------------------------- transfers

// One request in flight. The I/O thread fills it; one coroutine drains it.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string url;  // without credentials, for messages

    std::mutex m;
    HeaderMap collecting;         // the header block being received
    bool block_complete = false;  // its blank line has arrived
    bool head_done = false;
    long status = 0;
    HeaderMap head;
    std::deque<std::vector<std::uint8_t>> chunks;
    std::size_t queued = 0;  // bytes in `chunks`
    bool paused = false;     // the body waits in curl until the reader catches up
    bool finished = false;
    std::string error;  // set when finished with a failure
    CURLcode code = CURLE_OK;
    bool timed_out = false;
    bool too_slow = false;  // cut by the rate floor
    bool abandoned = false;
    // The rate floor: bytes received at moments of the last window, one a
    // second, kept by the I/O thread alone.
    std::size_t rate_floor = 0;
    std::chrono::seconds rate_window{0};
    std::deque<std::pair<std::chrono::steady_clock::time_point, curl_off_t>> samples;
    bool signalled = false;
    std::move_only_function<void()> waiter;

    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (request_headers != nullptr) curl_slist_free_all(request_headers);
    }

    // Called by the I/O thread, with `m` held, whenever something changed.
    std::move_only_function<void()> wake_locked() {
        signalled = true;
        if (!waiter) return {};
        signalled = false;
        auto w = std::move(waiter);
        waiter = nullptr;
        return w;
    }

    void finish_head_locked() {
        if (head_done) return;
        head_done = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        head = std::move(collecting);
    }
};

namespace {

template <typename Token>
auto async_wait(std::shared_ptr<Transfer> t, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [t](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            std::unique_lock lock(t->m);
            if (t->signalled) {
                t->signalled = false;
                lock.unlock();
                asio::post(ex, std::move(handler));
                return;
            }
            t->waiter = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
        },
        token);
}

// Drives every transfer of the process on one thread.
class Driver {
  public:
    static Driver& get() {
        // Never destroyed: the thread runs until the process ends.
        static Driver* d = new Driver();
        return *d;
    }

    void add(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(m_);
            pending_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    // Any thread: lets a paused transfer deliver its body again.
    void resume(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(m_);
            resuming_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

  private:
    Driver() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        std::thread([this] { run(); }).detach();
    }

    void run() {
        platform::set_thread_name("http-io");
        int running = 0;
        std::vector<std::shared_ptr<Transfer>> resume_now;
        for (;;) {
            {
                std::lock_guard lock(m_);
                for (auto& t : pending_) {
                    curl_multi_add_handle(multi_, t->easy);
                    active_.emplace(t->easy, std::move(t));
                }
                pending_.clear();
                resume_now.swap(resuming_);
            }
            // Unpausing may deliver the held body at once: no lock is held.
            for (auto& t : resume_now)
                if (active_.contains(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
            resume_now.clear();
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active_.find(msg->easy_handle);
                if (it == active_.end()) continue;
                std::shared_ptr<Transfer> t = std::move(it->second);
                active_.erase(it);
                curl_multi_remove_handle(multi_, t->easy);
                done(*t, msg->data.result);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    static void done(Transfer& t, CURLcode rc) {
        std::move_only_function<void()> wake;
        {
            std::lock_guard lock(t.m);
            // Once a whole head has arrived, its status decides, even when
            // the body then fails; a redirect that failed to be followed
            // (too many, or a drop on the way) stays a failure.
            long code = 0;
            if (rc != CURLE_OK && t.block_complete)
                curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
            if (rc == CURLE_OK || (code >= 100 && (code < 300 || code >= 400)))
                t.finish_head_locked();
            if (rc != CURLE_OK) {
                std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(rc);
                if (t.too_slow)
                    detail = "the transfer averaged under " + std::to_string(t.rate_floor) +
                             " bytes a second for " + std::to_string(t.rate_window.count()) +
                             " seconds";
                t.error = "error sending request for url (" + t.url + "): " + detail;
                t.timed_out = rc == CURLE_OPERATION_TIMEDOUT || t.too_slow;
            }
            t.code = rc;
            t.finished = true;
            wake = t.wake_locked();
        }
        if (wake) wake();
    }

    CURLM* multi_ = nullptr;
    std::mutex m_;
    std::vector<std::shared_ptr<Transfer>> pending_;
    std::vector<std::shared_ptr<Transfer>> resuming_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// A body the reader has not taken yet is held to this much; beyond it the
// transfer pauses, and resumes once the reader is down to the low mark.
constexpr std::size_t kHighWater = 8 << 20;
constexpr std::size_t kLowWater = 2 << 20;

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    std::lock_guard lock(t->m);
    if (line.starts_with("HTTP/")) {
        // A new response in a redirect chain: only the last one's headers count.
        t->collecting.clear();
        t->block_complete = false;
    } else if (line == "\r\n" || line == "\n") {
        t->block_complete = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->collecting.emplace_back(unpadded(line.substr(0, colon)),
                                   unpadded(line.substr(colon + 1)));
    }
    return size * n;
}

// Progress, at least once a second on the I/O thread: ends a transfer that
// moved fewer than rate_floor bytes a second over the whole last window.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    bool paused = false;
    {
        std::lock_guard lock(t->m);
        paused = t->paused;
    }
    // Waiting on our own reader is not the peer's slowness.
    if (paused) {
        t->samples.clear();
        return 0;
    }
    if (t->samples.empty() || now - t->samples.back().first >= std::chrono::seconds(1))
        t->samples.emplace_back(now, received);
    // Keep one sample at or beyond the window's start, none older.
    while (t->samples.size() >= 2 && now - t->samples[1].first >= t->rate_window)
        t->samples.pop_front();
    const auto& [since, at] = t->samples.front();
    if (now - since < t->rate_window) return 0;
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    if (received - at >= static_cast<curl_off_t>(t->rate_floor) * window) return 0;
    std::lock_guard lock(t->m);
    t->too_slow = true;
    return 1;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::move_only_function<void()> wake;
    {
        std::lock_guard lock(t->m);
        // Nobody reads this body any more: stop the transfer.
        if (t->abandoned) return CURL_WRITEFUNC_ERROR;
        t->finish_head_locked();
        // The reader is behind: curl keeps this piece and offers it again
        // after the resume.
        if (t->queued >= kHighWater) {
            t->paused = true;
            wake = t->wake_locked();
            if (wake) wake();
            return CURL_WRITEFUNC_PAUSE;
        }
        t->queued += size * n;
        auto* p = reinterpret_cast<std::uint8_t*>(data);
        // While the reader is busy, pieces gather into one: it then takes
        // them with one wake-up instead of one per network read.
        constexpr std::size_t kGather = 1 << 20;
        if (!t->chunks.empty() && t->chunks.back().size() < kGather)
            t->chunks.back().insert(t->chunks.back().end(), p, p + size * n);
        else
            t->chunks.emplace_back(p, p + size * n);
        wake = t->wake_locked();
    }
    if (wake) wake();
    return size * n;
}

}  // namespace

// ---------------------------------------------------------------- response

HttpResponse::HttpResponse(std::shared_ptr<Transfer> t, long status, HeaderMap headers)
    : t_(std::move(t)), status_(status), headers_(std::move(headers)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;

HttpResponse::~HttpResponse() {
    if (!t_) return;
    bool paused;
    {
        std::lock_guard lock(t_->m);
        t_->abandoned = true;
        t_->chunks.clear();
        t_->queued = 0;
        paused = std::exchange(t_->paused, false);
    }
    // A paused transfer must run again to see that it is abandoned and stop.
    if (paused) Driver::get().resume(t_);
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, std::string>>
HttpResponse::next_chunk() {
    for (;;) {
        {
            std::lock_guard lock(t_->m);
            if (!t_->chunks.empty()) {
                auto piece = std::move(t_->chunks.front());
                t_->chunks.pop_front();
                t_->queued -= piece.size();
                if (t_->paused && t_->queued <= kLowWater) {
                    t_->paused = false;
                    Driver::get().resume(t_);
                }
                co_return std::optional(std::move(piece));
            }
            if (t_->finished) {
                if (!t_->error.empty()) co_return std::unexpected(t_->error);
                co_return std::nullopt;
            }
        }
        co_await async_wait(t_, asio::use_awaitable);
    }
}

bool HttpResponse::timed_out() const {
    std::lock_guard lock(t_->m);
    return t_->timed_out;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> HttpResponse::read_all(
    std::size_t limit) {
    std::vector<std::uint8_t> out;
    for (;;) {
        auto piece = co_await next_chunk();
        if (!piece) co_return std::unexpected(piece.error());
        if (!*piece) co_return out;
        if ((*piece)->size() > limit - out.size())
            co_return std::unexpected(base::body_too_large("response", limit));
        out.insert(out.end(), (*piece)->begin(), (*piece)->end());
    }
}

// ---------------------------------------------------------------- client

std::expected<HttpClient, std::string> HttpClient::build(ClientSettings settings) {
    // libcurl is opened here, on the update's thread, not at start.
    if (auto opened = platform::open_library(platform::Library::Curl); !opened)
        return std::unexpected(opened.error());
    if (settings.proxy_url && !settings.no_proxy) {
        if (auto p = proxy_url(*settings.proxy_url); !p) return std::unexpected(p.error());
    }
    if (settings.ca_file && settings.ca_file->find('\0') != std::string::npos)
        return std::unexpected(std::string("invalid CA file name"));
    return HttpClient(std::move(settings), ProxyEnvironment::current());
}

namespace {

// libcurl's own places for the system's roots, when it reads them through
// OpenSSL (Schannel and others use the system's store themselves).
struct DefaultRoots {
    bool openssl = false;
    std::optional<std::string> folder, bundle;
};

const DefaultRoots& default_roots() {
    static const DefaultRoots roots = [] {
        DefaultRoots r;
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (info == nullptr || info->ssl_version == nullptr ||
            !std::string_view(info->ssl_version).starts_with("OpenSSL"))
            return r;
        r.openssl = true;
        CURL* e = curl_easy_init();
        if (e == nullptr) return r;
        char* path = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr)
            r.folder = path;
        char* bundle = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr)
            r.bundle = bundle;
        curl_easy_cleanup(e);
        return r;
    }();
    return roots;
}

}  // namespace

bool HttpClient::system_roots_by_folder() const {
    if (settings_.ca_file || settings_.ca_pem || settings_.accept_invalid_certs ||
        !default_roots().openssl)
        return false;
    return settings_.system_ca_path.has_value() || default_roots().folder.has_value();
}

asio::awaitable<std::expected<HttpResponse, std::string>> HttpClient::get(
    const base::Url& url, const HeaderMap& headers) const {
    // Loading the whole bundle costs OpenSSL tens of milliseconds at every
    // connection; the folder, a file or two.
    if (!system_roots_by_folder()) co_return co_await get_once(url, headers, Roots::Whole, nullptr);
    bool unverified = false;
    auto first = co_await get_once(url, headers, Roots::Folder, &unverified);
    const bool bundle = settings_.system_ca_bundle || default_roots().bundle;
    if (first || !unverified || !bundle) co_return first;
    co_return co_await get_once(url, headers, Roots::Whole, nullptr);
}

asio::awaitable<std::expected<HttpResponse, std::string>> HttpClient::get_once(
    const base::Url& url, const HeaderMap& headers, Roots roots, bool* unverified) const {
    auto t = std::make_shared<Transfer>();
    base::Url bare = url.without_credentials();
    t->url = bare.text();

    HeaderMap request = headers;
    if (auto user = url.user(); user) {
        std::string credentials =
            base::percent_decode(*user) + ":" + base::percent_decode(url.password().value_or(""));
        request.emplace_back("Authorization", "Basic " + base::base64_encode(credentials));
    }

    // A configuration script may take seconds: it is asked off the
    // runtime's threads, and its one answer serves this request.
    ProxyEnvironment env = env_;
    if (env.asks_system(settings_)) {
        using Answer = std::expected<std::optional<std::string>, std::string>;
        // Named: GCC 12 destroys temporaries of a co_await expression twice.
        auto ask = [system = env.system, bare, limit = system_proxy_limit(settings_)] {
            return system(bare, limit);
        };
        auto answer = co_await host::on_own_thread<Answer>(std::move(ask));
        env.system = [answer](const base::Url&, std::chrono::milliseconds) { return answer; };
    }
    auto proxy = select_proxy(settings_, env, bare);
    if (!proxy) co_return std::unexpected("builder error: " + proxy.error());

    t->easy = curl_easy_init();
    if (t->easy == nullptr) co_return std::unexpected(std::string("builder error: out of memory"));
    CURL* e = t->easy;
    for (const auto& [name, value] : request) {
        // A value or name holding a line break would smuggle in headers.
        if ((name + value).find_first_of("\r\n") != std::string::npos || name.empty())
            co_return std::unexpected(std::string("builder error: invalid header"));
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->request_headers = curl_slist_append(t->request_headers, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->request_headers);
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    const char* protocols = settings_.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Every client is new: no connection is shared with another request.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, settings_.accept_invalid_certs ? 0L : 1L);
    curl_easy_setopt(
        e, CURLOPT_SSL_VERIFYHOST,
        settings_.accept_invalid_certs || settings_.accept_invalid_hostnames ? 0L : 2L);
    // Schannel checks revocation and fails when the revocation servers
    // cannot be reached (a firewall that allows only the update host). A
    // revoked certificate still fails; an unreachable list does not. The
    // installer is verified by its signature either way. OpenSSL ignores it.
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (settings_.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.ca_file->c_str());
    if (system_roots_by_folder()) {
        const auto& folder =
            settings_.system_ca_path ? settings_.system_ca_path : default_roots().folder;
        const auto& bundle =
            settings_.system_ca_bundle ? settings_.system_ca_bundle : default_roots().bundle;
        curl_easy_setopt(e, CURLOPT_CAPATH, folder->c_str());
        curl_easy_setopt(e, CURLOPT_CAINFO,
                         roots == Roots::Whole && bundle ? bundle->c_str() : nullptr);
    }
    if (settings_.ca_pem) {
        // Copied by curl: the blob's pointer is only read here.
        curl_blob blob{const_cast<char*>(settings_.ca_pem->data()), settings_.ca_pem->size(),
                       CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    t->rate_floor = settings_.rate_floor;
    t->rate_window = settings_.rate_window;
    if (t->rate_floor > 0 && t->rate_window.count() > 0) {
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stall_limit.count()));
    if (settings_.timeout)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout->count()));
    // The proxy was chosen above; an empty one tells libcurl to use none
    // and to leave the environment alone.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy->value_or("").c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    Driver::get().add(t);
    for (;;) {
        {
            std::lock_guard lock(t->m);
            if (t->head_done) {
                long status = t->status;
                HeaderMap head = t->head;
                co_return HttpResponse(t, status, std::move(head));
            }
            if (t->finished) {
                if (unverified != nullptr) *unverified = t->code == CURLE_PEER_FAILED_VERIFICATION;
                co_return std::unexpected(t->error);
            }
        }
        co_await async_wait(t, asio::use_awaitable);
    }
}

}  // namespace dh::update
