// URLs: whatever parses is written in a form that parses back to itself,
// with the same parts; its host never holds a character that ends a host
// for another reader; without its credentials it has none and the same host.
#include "base/url.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto u = dh::base::Url::parse(dh::fuzz::text(data, size));
    if (!u) return 0;
    auto again = dh::base::Url::parse(u->text());
    dh::fuzz::check(again.has_value());
    dh::fuzz::check(again->text() == u->text());
    dh::fuzz::check(again->host() == u->host() && again->port() == u->port() &&
                    again->path() == u->path() && again->user() == u->user() &&
                    again->password() == u->password() && again->query() == u->query());
    dh::fuzz::check(u->host().find_first_of("/?#@\\%") == std::string::npos);
    auto bare = dh::base::Url::parse(u->without_credentials().text());
    dh::fuzz::check(bare && !bare->user() && !bare->password() && bare->host() == u->host() &&
                    bare->path() == u->path());
    return 0;
}
