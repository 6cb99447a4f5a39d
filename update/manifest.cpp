/*
 * Turns a parsed update document into a ReleaseManifest, or into one line of text saying why it
 * can't be read. read_manifest first has locate find the six members in either the object or the
 * array form, then converts them in a fixed order: version, notes, pub_date, and last the platform
 * map or the flat url and signature. The first failure ends the read, so a document with several
 * mistakes reports just the earliest. The located members are pointers into the caller's
 * JsonDocument, while the finished manifest holds its own copies.
 */
#include "update/manifest.hpp"

namespace dh::update {
namespace {

using base::Json;
using base::JsonDocument;

std::string missing(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

std::string duplicate(std::string_view field) {
    return "duplicate field `" + std::string(field) + "`";
}

// Sees just the value, so its error text can't say which member was of the wrong type.
std::expected<std::string, std::string> string_of(const Json& v) {
    if (!v.is_string()) return std::unexpected(base::json_type_error(v, "a string"));
    return v.get<std::string>();
}

std::expected<base::Url, std::string> url_of(const Json& v) {
    auto text = string_of(v);
    if (!text) return std::unexpected(text.error());
    auto url = base::Url::parse(*text);
    if (!url)
        return std::unexpected("invalid value: " + v.dump() + ", expected a URL: " + url.error());
    return url;
}

// `pointer` is the JSON Pointer of this entry within the document. It is needed because a parsed
// object no longer shows that a key was repeated; the JsonDocument has to be asked by position.
std::expected<PlatformRelease, std::string> read_platform(const JsonDocument& doc, const Json& v,
                                                          const std::string& pointer) {
    const Json* url = nullptr;
    const Json* signature = nullptr;
    if (v.is_array()) {
        // Both length checks come before the indexing below, so v[0] and v[1] exist once it is
        // reached.
        if (v.size() < 2)
            return std::unexpected("invalid length " + std::to_string(v.size()) +
                                   ", expected struct PlatformRelease with 2 elements");
        if (v.size() > 2)
            return std::unexpected("invalid length " + std::to_string(v.size()) +
                                   ", expected fewer elements in array");
        url = &v[0];
        signature = &v[1];
    } else if (v.is_object()) {
        for (const char* field : {"url", "signature"})
            if (doc.is_duplicate(pointer, field)) return std::unexpected(duplicate(field));
        if (auto it = v.find("url"); it != v.end()) url = &*it;
        if (auto it = v.find("signature"); it != v.end()) signature = &*it;
        if (url == nullptr) return std::unexpected(missing("url"));
        if (signature == nullptr) return std::unexpected(missing("signature"));
    } else {
        return std::unexpected(base::json_type_error(v, "struct PlatformRelease"));
    }
    // The URL is converted first, so when both values are bad the URL's error is the one returned.
    auto u = url_of(*url);
    if (!u) return std::unexpected(u.error());
    auto s = string_of(*signature);
    if (!s) return std::unexpected(s.error());
    return PlatformRelease{std::move(*u), std::move(*s)};
}

// The six members, located in either form; null where absent.
struct Members {
    // Absent and JSON null differ here: a member written as null still gets a pointer.
    // read_manifest then treats a null `notes` as absent, but a null `version` as a value of the
    // wrong type.
    const Json* version = nullptr;
    const Json* notes = nullptr;
    const Json* pub_date = nullptr;
    const Json* platforms = nullptr;
    const Json* url = nullptr;
    const Json* signature = nullptr;
    std::string platforms_pointer;
};

std::expected<Members, std::string> locate(const JsonDocument& doc) {
    const Json& v = doc.value;
    Members m;
    if (v.is_array()) {
        if (v.size() < 6)
            return std::unexpected("invalid length " + std::to_string(v.size()) +
                                   ", expected struct ReleaseManifest with 6 elements");
        if (v.size() > 6)
            return std::unexpected("invalid length " + std::to_string(v.size()) +
                                   ", expected fewer elements in array");
        // The array order is the declaration order of Members, so neither can be rearranged alone.
        // "/3" is the pointer to the fourth element, the platforms, and lets read_platform look up
        // repeats inside their entries in this form too.
        m = {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], "/3"};
        return m;
    }
    if (!v.is_object()) return std::unexpected(base::json_type_error(v, "struct ReleaseManifest"));

    // "name" is another spelling of "version": both, or either twice, is a repeat.
    bool has_version = v.contains("version"), has_name = v.contains("name");
    if ((has_version && has_name) || doc.is_duplicate("", "version") ||
        doc.is_duplicate("", "name"))
        return std::unexpected(duplicate("version"));
    // Repeats are refused before any value is converted, so a repeated `notes` is reported even
    // when `version` is missing.
    for (const char* field : {"notes", "pub_date", "platforms", "url", "signature"})
        if (doc.is_duplicate("", field)) return std::unexpected(duplicate(field));

    auto get = [&](const char* key) -> const Json* {
        auto it = v.find(key);
        return it == v.end() ? nullptr : &*it;
    };
    // At most one of the two spellings is left at this point. With neither, the pointer stays null
    // and read_manifest reports `version` as missing.
    m.version = has_version ? get("version") : get("name");
    m.notes = get("notes");
    m.pub_date = get("pub_date");
    m.platforms = get("platforms");
    m.url = get("url");
    m.signature = get("signature");
    m.platforms_pointer = "/platforms";
    return m;
}

}  // namespace

std::optional<PlatformRelease> ReleaseManifest::platform(std::string_view key) const {
    // The two shapes are never mixed: once there is a platform map, a key it lacks gives nothing
    // and does not fall back to `flat`.
    if (!platforms) return flat;
    auto it = platforms->find(std::string(key));
    if (it == platforms->end()) return std::nullopt;
    return it->second;
}

std::expected<ReleaseManifest, std::string> read_manifest(const JsonDocument& doc) {
    auto located = locate(doc);
    if (!located) return std::unexpected(located.error());
    const Members& m = *located;

    if (m.version == nullptr) return std::unexpected(missing("version"));
    auto version_text = string_of(*m.version);
    if (!version_text) return std::unexpected(version_text.error());
    // Leading "v" letters are dropped, however many there are, so "v1.4.0" is parsed as "1.4.0".
    std::string_view bare = *version_text;
    while (bare.starts_with('v')) bare.remove_prefix(1);
    auto version = base::Version::parse(bare);
    if (!version) return std::unexpected(version.error());

    // The optional members start empty and are filled in below. The copy of the document also
    // keeps members this reader ignores.
    ReleaseManifest r{std::move(*version), std::nullopt, std::nullopt,
                      std::nullopt,        std::nullopt, doc.value};

    if (m.notes != nullptr && !m.notes->is_null()) {
        auto notes = string_of(*m.notes);
        if (!notes) return std::unexpected(notes.error());
        r.notes = std::move(*notes);
    }

    if (m.pub_date != nullptr && !m.pub_date->is_null()) {
        auto text = string_of(*m.pub_date);
        if (!text) return std::unexpected(text.error());
        auto date = base::parse_rfc3339(*text);
        if (!date) return std::unexpected("invalid value for `pub_date`: " + date.error());
        r.pub_date = *date;
    }

    // The presence of a non-null `platforms` alone decides the shape. Even an empty map takes this
    // branch: top-level `url` and `signature` are then not converted, and platform() finds nothing
    // for any key.
    if (m.platforms != nullptr && !m.platforms->is_null()) {
        if (!m.platforms->is_object())
            return std::unexpected(base::json_type_error(*m.platforms, "a map"));
        std::map<std::string, PlatformRelease> platforms;
        for (const auto& [key, value] : m.platforms->items()) {
            // The key goes in as an encoded token because JSON Pointer gives "/" and "~" a meaning
            // of their own: a key "a/b" is written "a~1b".
            auto entry = read_platform(doc, value,
                                       m.platforms_pointer + "/" + base::json_pointer_token(key));
            // One malformed entry fails the whole document, even if it belongs to a platform other
            // than the one running.
            if (!entry) return std::unexpected(entry.error());
            platforms.insert_or_assign(key, std::move(*entry));
        }
        r.platforms = std::move(platforms);
        return r;
    }

    // The flat shape: one installer for every platform.
    if (m.url == nullptr || m.url->is_null())
        return std::unexpected(std::string("the `url` field was not set on the updater response"));
    // In the flat shape both members are required, and null counts as not set.
    if (m.signature == nullptr || m.signature->is_null())
        return std::unexpected(
            std::string("the `signature` field was not set on the updater response"));
    auto url = url_of(*m.url);
    if (!url) return std::unexpected(url.error());
    auto signature = string_of(*m.signature);
    if (!signature) return std::unexpected(signature.error());
    r.flat = PlatformRelease{std::move(*url), std::move(*signature)};
    return r;
}

}  // namespace dh::update
