#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/rfc3339.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"

namespace dh::update {

struct PlatformRelease {
    base::Url url;
    std::string signature;
};

// The update endpoint's document: the newest release, for every platform
// (flat shape) or per platform key.
struct ReleaseManifest {
    base::Version version;
    std::optional<std::string> notes;
    std::optional<base::OffsetDateTime> pub_date;
    // Per-platform shape when set; otherwise `flat` serves every key.
    std::optional<std::map<std::string, PlatformRelease>> platforms;
    std::optional<PlatformRelease> flat;
    // The whole document as received.
    base::Json raw_json;

    // The release for a platform key: its entry, or the flat pair.
    std::optional<PlatformRelease> platform(std::string_view key) const;
};

// Reads the document, object or six-element array form. Failures are the
// reader's texts ("missing field `version`", "duplicate field `notes`", ...).
std::expected<ReleaseManifest, std::string> read_manifest(const base::JsonDocument& doc);

}  // namespace dh::update
