/*
 * Gives a libcurl URL handle value semantics. parse cleans the text with whatwg_prepare and lets
 * libcurl split and normalise it; the accessors then ask the handle for one part at a time. The
 * whole text is read once, at construction, and kept beside the handle, so the two must change
 * together: equality looks at the text alone. Copies duplicate the handle, and native frees it.
 */
#include "base/url.hpp"

#include <curl/curl.h>

namespace dh::base {

struct Url::native {
    CURLU* h = nullptr;
    explicit native(CURLU* handle) : h(handle) {}
    ~native() { curl_url_cleanup(h); }
    native(const native&) = delete;
    native& operator=(const native&) = delete;
};

namespace {

// An absent part and a libcurl error both come back as nullopt, so callers cannot tell them apart.
std::optional<std::string> get(CURLU* h, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

Url::Url(std::unique_ptr<native> n) : n_(std::move(n)) {
    // Reads through n_, since n was already moved from in the initialiser.
    text_ = get(n_->h, CURLUPART_URL).value_or("");
}

Url::Url(const Url& other)
    : n_(std::make_unique<native>(curl_url_dup(other.n_->h))), text_(other.text_) {}

Url& Url::operator=(const Url& other) {
    if (this != &other) {
        n_ = std::make_unique<native>(curl_url_dup(other.n_->h));
        text_ = other.text_;
    }
    return *this;
}

// Moving leaves n_ null in the source. The accessors and copy operations dereference it, so assign
// the source a new value before calling them.
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

namespace {

// The WHATWG steps libcurl's parser lacks: leading and trailing C0 controls
// and spaces go, tabs and newlines inside go, and a space left inside is
// percent-encoded (so a host with one is still refused).
std::string whatwg_prepare(std::string_view text) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative and they would
    // be trimmed as blanks.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    // For example, " a\tb c\n" has lost its ends by now and becomes "ab%20c".
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
    CURLU* h = curl_url();
    if (h == nullptr) return std::unexpected(std::string("out of memory"));
    // From here the early returns free the handle through n; h stays a plain alias for the calls
    // below.
    auto n = std::make_unique<native>(h);
    // A NUL inside the text would silently cut it short.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("invalid URL: embedded NUL byte"));
    const std::string copy = whatwg_prepare(text);
    // Any scheme is accepted: callers decide which ones they allow.
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
    return Url(std::move(n));
}

std::optional<std::string> Url::part(int which) const {
    return get(n_->h, static_cast<CURLUPart>(which));
}

std::string Url::scheme() const {
    return part(CURLUPART_SCHEME).value_or("");
}
std::string Url::host() const {
    return part(CURLUPART_HOST).value_or("");
}
std::optional<std::string> Url::port() const {
    return part(CURLUPART_PORT);
}
std::string Url::path() const {
    return part(CURLUPART_PATH).value_or("/");
}
std::optional<std::string> Url::query() const {
    return part(CURLUPART_QUERY);
}
std::optional<std::string> Url::user() const {
    return part(CURLUPART_USER);
}
std::optional<std::string> Url::password() const {
    return part(CURLUPART_PASSWORD);
}

Url Url::without_credentials() const {
    // Clears the parts on a duplicate, so this object keeps its own; the constructor then reads
    // the text afresh, without them.
    auto copy = std::make_unique<native>(curl_url_dup(n_->h));
    curl_url_set(copy->h, CURLUPART_USER, nullptr, 0);
    curl_url_set(copy->h, CURLUPART_PASSWORD, nullptr, 0);
    return Url(std::move(copy));
}

}  // namespace dh::base
