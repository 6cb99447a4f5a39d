// The URL parser reads every URL as libcurl, which makes the update's
// requests, reads it, or refuses it. Checked against the real libcurl on a
// table of hard cases and on variations of them.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/url.hpp"

namespace dh::base {
namespace {

struct Parts {
    std::string text, scheme, host;
    std::optional<std::string> user, password, port, path, query, fragment;
};

std::optional<std::string> curl_part(CURLU* h, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A host for comparison: without case, and an IPv6 address as the system
// writes it, as one address has several spellings.
std::string host_key(std::string host) {
    if (host.size() > 2 && host.front() == '[') {
        in6_addr a{};
        char out[INET6_ADDRSTRLEN] = {};
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a) == 1 &&
            inet_ntop(AF_INET6, &a, out, sizeof out) != nullptr)
            return "[" + std::string(out) + "]";
    }
    return lower(host);
}

// What libcurl reads, after the same browser-style trimming the parser does.
std::optional<Parts> curl_reads(const std::string& raw) {
    std::string_view t = raw;
    while (!t.empty() && static_cast<unsigned char>(t.front()) <= 0x20) t.remove_prefix(1);
    while (!t.empty() && static_cast<unsigned char>(t.back()) <= 0x20) t.remove_suffix(1);
    std::string text;
    for (char c : t) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        text += c == ' ' ? std::string("%20") : std::string(1, c);
    }
    CURLU* h = curl_url();
    Parts p;
    bool ok = curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    if (ok) {
        p.text = curl_part(h, CURLUPART_URL).value_or("");
        p.scheme = curl_part(h, CURLUPART_SCHEME).value_or("");
        p.host = host_key(curl_part(h, CURLUPART_HOST).value_or(""));
        p.user = curl_part(h, CURLUPART_USER);
        p.password = curl_part(h, CURLUPART_PASSWORD);
        p.port = curl_part(h, CURLUPART_PORT);
        p.path = curl_part(h, CURLUPART_PATH);
        // libcurl keeps an empty query apart but writes none.
        p.query = curl_part(h, CURLUPART_QUERY);
        if (p.query && p.query->empty()) p.query.reset();
        p.fragment = curl_part(h, CURLUPART_FRAGMENT);
    }
    curl_url_cleanup(h);
    if (!ok) return std::nullopt;
    return p;
}

Parts ours(const Url& u) {
    return {u.text(), u.scheme(), host_key(u.host()), u.user(),    u.password(),
            u.port(), u.path(),   u.query(),          u.fragment()};
}

std::string differences(const Parts& a, const Parts& b) {
    std::string out;
    auto same = [&](const char* name, const auto& x, const auto& y) {
        if (x != y) out += std::string(" ") + name;
    };
    same("scheme", a.scheme, b.scheme);
    same("host", a.host, b.host);
    same("user", a.user, b.user);
    same("password", a.password, b.password);
    same("port", a.port, b.port);
    same("path", a.path, b.path);
    same("query", a.query, b.query);
    same("fragment", a.fragment, b.fragment);
    return out;
}

const char* const kCases[] = {
    "https://user:pw@Example.COM:8443/a/b?x=1",
    "https://play.duskhollow.example",
    "HTTPS://A.example/",
    "https://a.example:443/",
    "https://a.example:/x",
    "https://a.example:0080/x",
    "https://a.example:0/x",
    "https://a.example:65535/",
    "https://a.example:65536/",
    "https://a.example:99999999999999999999/",
    "https://a.example:00000000000000000000080/",
    "https://a.example:-1/",
    "https://a.example:+80/",
    "https://a.example:80:80/",
    "vireo://localhost/index.html",
    "vireo://LOCALHOST/",
    "vireo://localhost:1234/",
    "ipc://localhost/",
    "http://127.0.0.1:47901/index.html",
    "https://dl.example/Dusk hollow 0.1.6.msi",
    " \t https://a.example/a b?c d#e f \n",
    "https://a.exa\tmple/x\ny",
    "file:///etc/passwd",
    "file:////x",
    "file:///c:/x",
    "https://a.example/a/../b/./c",
    "https://a.example/a/%2e%2e/b",
    "https://a.example/..",
    "https://a.example/a/b/..",
    "https://a.example/a/.",
    "https://a.example/a//b",
    "https://a.example/a/..b/c",
    "https://a.example/a?b/../c",
    "https://a.example/#frag",
    "https://a.example/?",
    "https://a.example/?#",
    "https://a.example/#",
    "https://a.example?x",
    "https://a.example#x",
    "https://a.example/x#a#b",
    "https://a.example/x?a?b#c?d",
    "https://a@b@c.example/",
    "https://a:b:c@d.example/",
    "https://@a.example/",
    "https://:@a.example/",
    "https://a:@b.example/",
    "https://a%40b:c@d.example/",
    "https://a.example/x@y",
    "https://[::1]/",
    "https://[::1]:8080/x",
    "https://user@[::1]:99/",
    "https://[0:0::1]/",
    "https://[1:2:3:4:5:6:7:8]/",
    "https://[1:0:0:2:0:0:0:3]/",
    "https://[0001:02:3::]/",
    "https://[ABCD::]/",
    "https://[::]/",
    "https://[1:2:3:4:5:6:7:8:9]/",
    "https://[1::2::3]/",
    "https://[::1/",
    "https://[::1]x/",
    "https://[zz]/",
    "https://[]/",
    "https://127.0.0.1/",
    "https://0.0.0.0/",
    "https://255.255.255.255/",
    "https://a.example./",
    "https://a..example/",
    "https://a_b.example/",
    "https://xn--bcher-kva.example/",
    "https://b\xc3\xbc\x63her.example/",
    "https://a.example/\xc3\xbc?\xc3\xa4#\xc3\xb6",
    "https://exa$mple.com/",
    "https://{a}.example/",
    "https://a.example\\b/",
    "https://a.example/a\\b",
    "https://a.example/%zz",
    "https://a.example/`{}|\"<>",
    "https://a.example/p;x=1",
    "https://a.example/\x01",
    "https://a.example/\x7f",
    "https://",
    "https://:80/",
    "https://?x",
    "//a.example/x",
    "/relative",
    "a.example/x",
    "not a url",
    "h+t.t-p://a.example/",
    "abcdefghijabcdefghijabcdefghijabcdefghi://a.example/",
    "abcdefghijabcdefghijabcdefghijabcdefghijX://a.example/",
    "custom://host",
    "custom://user@host:1/p?q#f",
    "about:blank",
    "data:text/html,hi",
    "javascript:alert(1)",
    "https://dl.example/%7B%7Bcurrent_version%7D%7D/app?t={{target}}",
};

// Read otherwise by libcurl (which rewrites them into another form, or
// takes a different number of slashes) and refused here.
const std::pair<const char*, const char*> kRefused[] = {
    {"https:/a.example/x", "Unsupported number of slashes following scheme"},
    {"https:///a.example/x", "Unsupported number of slashes following scheme"},
    {"custom:///x", "Unsupported number of slashes following scheme"},
    {"https://%61.example/", "Bad hostname"},
    {"https://ex%41mple.com/", "Bad hostname"},
    {"https://127.1/", "Bad hostname"},
    {"https://010.0.0.1/", "Bad hostname"},
    {"https://0x7f.0.0.1/", "Bad hostname"},
    {"https://2130706433/", "Bad hostname"},
    {"https://256.1.1.1/", "Bad hostname"},
    {"https://1.2.3.4.5/", "Bad hostname"},
    {"https://1.2.3.4./", "Bad hostname"},
    {"https://a.1/", "Bad hostname"},
    {"https://[::ffff:127.0.0.1]/", "Bad IPv6 address"},
    {"https://[fe80::1%25eth0]/", "Bad IPv6 address"},
    {"file://localhost/x", "Bad file:// URL"},
    {"file:/x", "Bad file:// URL"},
    {"file:///x?q", "Bad file:// URL"},
    {"1https://a.example/", "Bad scheme"},
};

TEST(UrlReader, ReadsTheHardCasesAsLibcurlDoesOrRefusesThem) {
    for (const char* text : kCases) {
        SCOPED_TRACE(text);
        auto mine = Url::parse(text);
        auto theirs = curl_reads(text);
        if (!mine) {
            EXPECT_FALSE(mine.error().empty());
            continue;
        }
        ASSERT_TRUE(theirs.has_value())
            << "libcurl refuses what the parser reads as " << mine->text();
        EXPECT_EQ(differences(ours(*mine), *theirs), "") << mine->text() << " / " << theirs->text;
        if (!mine->host().starts_with('[')) {
            EXPECT_EQ(lower(mine->text()), lower(theirs->text));
        }
    }
    for (const auto& [text, error] : kRefused) {
        SCOPED_TRACE(text);
        auto mine = Url::parse(text);
        ASSERT_FALSE(mine.has_value()) << mine->text();
        EXPECT_EQ(mine.error(), error);
        EXPECT_TRUE(curl_reads(text).has_value()) << "libcurl refuses it as well";
    }
}

// Variations of the hard cases (characters inserted, replaced and removed,
// from those that matter to a URL's structure): whatever the parser reads,
// libcurl reads alike, both from the original text and from the
// parser's own text, which is what a request is made with.
TEST(UrlReader, VariationsAreReadAsLibcurlReadsThemOrRefused) {
    static constexpr std::string_view kAlphabet =
        ":/@[]%.?#0123456789aAfFxX-_~\\ !$&'()*+,;=\t\x7f\xc3";
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    auto next = [&state](std::uint64_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::size_t>(state % bound);
    };
    int accepted = 0, refused = 0;
    for (const char* base : kCases) {
        for (int round = 0; round < 300; ++round) {
            std::string text = base;
            for (int edits = 1 + static_cast<int>(next(3)); edits > 0; --edits) {
                char c = kAlphabet[next(kAlphabet.size())];
                std::size_t at = next(text.size() + 1);
                switch (next(3)) {
                    case 0:
                        text.insert(at, 1, c);
                        break;
                    case 1:
                        if (at < text.size()) text[at] = c;
                        break;
                    default:
                        if (at < text.size()) text.erase(at, 1);
                }
            }
            auto mine = Url::parse(text);
            if (!mine) {
                ++refused;
                continue;
            }
            ++accepted;
            auto theirs = curl_reads(text);
            ASSERT_TRUE(theirs.has_value()) << "libcurl refuses " << text;
            ASSERT_EQ(differences(ours(*mine), *theirs), "") << text << " -> " << mine->text();
            auto again = curl_reads(mine->text());
            ASSERT_TRUE(again.has_value()) << "libcurl refuses the parser's " << mine->text();
            ASSERT_EQ(differences(ours(*mine), *again), "") << text << " -> " << mine->text();
            // libcurl 7.88 writes "file:///" as "file://(nil)".
            if (mine->scheme() != "file" && !mine->host().starts_with('[')) {
                ASSERT_EQ(lower(again->text), lower(mine->text())) << text;
            }
        }
    }
    // Neither side of the comparison is empty.
    std::printf("read %d, refused %d\n", accepted, refused);
    EXPECT_GT(accepted, 5000);
    EXPECT_GT(refused, 5000);
}

}  // namespace
}  // namespace dh::base
