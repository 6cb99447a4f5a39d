/*
 * Finds a media type in two independent ways: from the content's leading bytes, or from the ending
 * of a name. The content check goes through fixed signatures first, then XML, then HTML, and gives
 * nothing when all fail; the name lookup falls back to "text/html" instead. Neither calls the
 * other, so a caller that wants both picks the order. The returned views refer to string literals
 * and so outlive the input.
 */
#include "host/scheme/sniff.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "base/ascii.hpp"

namespace dh::host {
namespace {

// One fixed pattern: it matches when the bytes at offset equal magic.
struct Signature {
    std::size_t offset;
    std::string_view magic;
    std::string_view media_type;
};

using namespace std::string_view_literals;

// The first match wins, so a narrower pattern must stand before a wider one: "ftypavif" comes
// before "ftyp", which would otherwise report AVIF files as video/mp4. The sv suffix keeps the
// full length of patterns with zero bytes; read as a C string, one that starts with zero would be
// empty and match any input. Some literals are split because a hex escape swallows every hex digit
// after it, such as the "E" of "ELF".
constexpr std::array signatures{
    // images
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{8, "WEBP"sv, "image/webp"},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Signature{0, "II*\x00"sv, "image/tiff"},
    Signature{0, "MM\x00*"sv, "image/tiff"},
    Signature{4, "ftypavif"sv, "image/avif"},
    // audio and video
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{0, "fLaC"sv, "audio/x-flac"},
    Signature{8, "WAVE"sv, "audio/x-wav"},
    Signature{4, "ftyp"sv, "video/mp4"},
    Signature{0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    // archives
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "\x1F\x8B"sv, "application/gzip"},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    Signature{0,
              "\xFD"
              "7zXZ\x00"sv,
              "application/x-xz"},
    // fonts
    Signature{0, "wOFF"sv, "font/woff"},
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    Signature{0, "OTTO"sv, "font/otf"},
    // documents and programs
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "{\\rtf"sv, "application/rtf"},
    Signature{0,
              "\x00"
              "asm"sv,
              "application/wasm"},
    Signature{0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
    Signature{0,
              "\x7F"
              "ELF"sv,
              "application/x-executable"},
    Signature{0, "#!"sv, "text/x-shellscript"},
};

// HTML: after leading white space, one of these tags (any case) followed by
// a space or ">".
constexpr std::array html_starts{"<!doctype html"sv,
                                 "<html"sv,
                                 "<head"sv,
                                 "<script"sv,
                                 "<iframe"sv,
                                 "<h1"sv,
                                 "<div"sv,
                                 "<font"sv,
                                 "<table"sv,
                                 "<a"sv,
                                 "<style"sv,
                                 "<title"sv,
                                 "<b"sv,
                                 "<body"sv,
                                 "<br"sv,
                                 "<p"sv,
                                 "<!--"sv};

// Looks at the first tag after white space. The character after it is checked so that a tag does
// not match a longer one: "<header>" begins with "<head", but the "e" that follows rules it out.
bool starts_html(std::string_view text) {
    auto first = text.find_first_not_of(" \t\n\r\f");
    if (first == std::string_view::npos) return false;
    text.remove_prefix(first);
    for (std::string_view tag : html_starts) {
        // One character beyond the tag must exist, as it is read below; text that is just "<!--"
        // is therefore not HTML.
        if (text.size() <= tag.size()) continue;
        bool same = base::equal_ignoring_ascii_case(tag, text.substr(0, tag.size()));
        if (!same) continue;
        char next = text[tag.size()];
        if (tag == "<!--" || next == ' ' || next == '>') return true;
    }
    return false;
}

}  // namespace

std::optional<std::string_view> sniff_media_type(std::span<const std::uint8_t> bytes) {
    std::string_view text = base::as_text(bytes);
    // The length test has to come first, since substr throws when its start lies past the end.
    for (const Signature& s : signatures)
        if (text.size() >= s.offset + s.magic.size() &&
            text.substr(s.offset, s.magic.size()) == s.magic)
            return s.media_type;
    // Text formats, after a byte-order mark if there is one.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Exact case and no leading white space, unlike the HTML test.
    if (text.starts_with("<?xml")) return "text/xml";
    // White space counts towards the 512 bytes, so a tag that starts after them is not seen.
    if (starts_html(text.substr(0, 512))) return "text/html";
    return std::nullopt;
}

// Takes what follows the last dot, in lower case: "app.min.JS" gives "js". With no dot the whole
// name is the ending, so a file named "css" gets text/css.
std::string_view media_type_for_name(std::string_view name) {
    auto dot = name.rfind('.');
    const std::string ending =
        base::ascii_lowered(dot == std::string_view::npos ? name : name.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"bin", "application/octet-stream"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    for (const auto& [end, type] : table)
        if (end == ending) return type;
    return "text/html";
}

}  // namespace dh::host
