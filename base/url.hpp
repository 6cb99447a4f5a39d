#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dh::base {

// An absolute URL of the form scheme://[user[:password]@]host[:port][/path][?query][#fragment],
// or file:///path, parsed and normalised: the scheme lowered, the port in
// plain decimal, an IPv6 address in its canonical form, "." and ".."
// segments removed from the path, an empty path made "/". Host names keep
// their case.
//
// It reads a URL as libcurl (which the update's requests go through) does,
// or refuses it: the forms libcurl would rewrite into another host (percent
// signs in a host name, IPv4 addresses in short or non-decimal forms,
// scheme-specific slashes other than two) are errors here, so what a check
// reads from a URL is always what the request will use.
class Url {
  public:
    static std::expected<Url, std::string> parse(std::string_view text);

    // The whole normalised URL.
    const std::string& text() const { return text_; }
    std::string scheme() const { return scheme_; }
    std::string host() const { return host_; }
    std::optional<std::string> port() const { return port_; }
    std::string path() const { return path_; }
    std::optional<std::string> query() const { return query_; }
    std::optional<std::string> fragment() const { return fragment_; }
    std::optional<std::string> user() const { return user_; }
    std::optional<std::string> password() const { return password_; }

    // A copy without user name and password.
    Url without_credentials() const;

    bool operator==(const Url& other) const { return text_ == other.text_; }

  private:
    Url() = default;
    void compose();

    std::string scheme_, host_, path_;
    std::optional<std::string> port_, query_, fragment_, user_, password_;
    std::string text_;
};

}  // namespace dh::base
