// Media types of local files, with a flavour whose front end holds more
// kinds of file than the start page.
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "host/scheme/assets.hpp"
#include "host/scheme/sniff.hpp"

namespace dh::host {
namespace {

struct Served {
    int status;
    std::string type;
    std::string body;
};

Served serve(const std::string& path) {
    WebResponse r = answer_asset_request(WebRequest{"GET", "vireo://localhost" + path, {}, {}, {}},
                                         context::flavour_constants().assets, "null");
    std::string type;
    for (const auto& [name, value] : r.headers)
        if (name == "Content-Type") type = value;
    return {r.status, type, std::string(r.body.begin(), r.body.end())};
}

TEST(MediaType, ServedFiles) {
    struct Case {
        std::string path, type, body_start;
    } cases[] = {
        // Signature bytes decide.
        {"/pixel.png", "image/png", "\x89PNG"},
        {"/index.html", "text/html", "<!doctype html><p>start"},
        // A page's markup wins over its name.
        {"/notes.txt", "text/html", "<html>"},
        // SVG is never sniffed: it would pass for XML.
        {"/logo.svg", "image/svg+xml", "<?xml"},
        // No signature: the name decides.
        {"/style.css", "text/css", "body"},
        // No "." at all: the whole name is the ending, which is unknown.
        {"/LICENSE", "text/html", "Duskhollow fixture licence"},
        // Found under another key: the requested name still decides.
        {"/theme.css", "text/css", "p { margin"},
        {"/dir", "text/html", "<!doctype html><p>dir index"},
        {"/dir/", "text/html", "<!doctype html><p>dir index"},
        // Not there: the start page, recognised as HTML whatever the name.
        {"/missing.css", "text/html", "<!doctype html><p>start"},
    };
    for (const Case& c : cases) {
        Served s = serve(c.path);
        EXPECT_EQ(s.status, 200) << c.path;
        EXPECT_EQ(s.type, c.type) << c.path;
        EXPECT_TRUE(s.body.starts_with(c.body_start)) << c.path << ": " << s.body;
    }
}

TEST(MediaType, ByName) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.bin", "application/octet-stream"},
        {"a.css", "text/css"},
        {"a.less", "text/css"},
        {"a.sass", "text/css"},
        {"a.styl", "text/css"},
        {"a.csv", "text/csv"},
        {"a.html", "text/html"},
        {"a.ico", "image/vnd.microsoft.icon"},
        {"a.js", "text/javascript"},
        {"a.mjs", "text/javascript"},
        {"a.json", "application/json"},
        {"a.jsonld", "application/ld+json"},
        {"a.mp4", "video/mp4"},
        {"a.rtf", "application/rtf"},
        {"a.svg", "image/svg+xml"},
        {"a.txt", "text/plain"},
        {"a.wasm", "text/html"},
        {"js", "text/javascript"},
        {"dir.v2/readme", "text/html"},
        {"a.tar.CSS", "text/css"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(media_type_for_name(name), type) << name;
}

TEST(MediaType, Sniffing) {
    auto sniff = [](std::string_view bytes) {
        return sniff_media_type(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    };
    EXPECT_EQ(sniff("\r\n  <!DOCTYPE HTML>\r\n<html>"), "text/html");
    EXPECT_EQ(sniff("\xEF\xBB\xBF<html lang=en>"), "text/html");
    EXPECT_EQ(sniff("<!-- note -->"), "text/html");
    EXPECT_EQ(sniff("<?xml version=\"1.0\"?><r/>"), "text/xml");
    EXPECT_EQ(sniff("GIF89a...."), "image/gif");
    EXPECT_EQ(sniff(std::string_view("\0asm\1\0\0\0", 8)), "application/wasm");
    EXPECT_EQ(sniff("#!/bin/sh\necho"), "text/x-shellscript");
    EXPECT_EQ(sniff("<htmlx>"), std::nullopt);
    EXPECT_EQ(sniff("body { }"), std::nullopt);
    EXPECT_EQ(sniff(""), std::nullopt);
    EXPECT_EQ(sniff("\x89PN"), std::nullopt);  // cut short
}

}  // namespace
}  // namespace dh::host
