#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dh::base {

// An absolute URL, parsed and normalised by libcurl's URL API.
class Url {
  public:
    static std::expected<Url, std::string> parse(std::string_view text);

    Url(const Url& other);
    Url& operator=(const Url& other);
    Url(Url&&) noexcept;
    Url& operator=(Url&&) noexcept;
    ~Url();

    // The whole normalised URL.
    const std::string& text() const { return text_; }
    std::string scheme() const;
    std::string host() const;
    std::optional<std::string> port() const;
    std::string path() const;
    std::optional<std::string> query() const;
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;

    // A copy without user name and password.
    Url without_credentials() const;

    bool operator==(const Url& other) const { return text_ == other.text_; }

  private:
    struct native;
    explicit Url(std::unique_ptr<native> n);
    std::optional<std::string> part(int which) const;
    std::unique_ptr<native> n_;
    std::string text_;
};

}  // namespace dh::base
