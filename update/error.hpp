#pragma once

#include <string>
#include <string_view>

namespace dh::update {

enum class UpdateErrorKind {
    NoEndpoints,
    Io,
    Json,
    ReleaseNotFound,
    UnsupportedArch,
    UnsupportedOs,
    NoInstallDir,
    BadUrl,
    HttpClient,
    PlatformNotFound,
    PlatformsNotFound,
    DownloadStatus,
    SignatureCheck,
    Base64Decode,
    SignatureText,
    Archive,
    NoInstallerInArchive,
    InvalidInstallerFormat,
    HeaderValue,
    HeaderName,
    DateFormat,
    InsecureTransport,
    Host,
};

// An update failure: its kind and the text the user is shown.
class UpdateError {
  public:
    // The kind's text, with `detail` in place of its placeholder. Kinds whose
    // text is the detail alone (Io, Json, HttpClient, ...) take it as given.
    static UpdateError of(UpdateErrorKind kind, std::string_view detail = {});
    // An Io failure: the text as given.
    static UpdateError io(std::string_view text) { return of(UpdateErrorKind::Io, text); }

    UpdateErrorKind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // The kind's name, as diagnostics and tests use it ("NoEndpoints").
    std::string_view name() const;

    bool operator==(const UpdateError&) const = default;

  private:
    UpdateError(UpdateErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    UpdateErrorKind kind_;
    std::string text_;
};

// The fixed details of SignatureCheck.
namespace signature_text {
inline constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
inline constexpr std::string_view unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view key_mismatch =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view verification_failed = "The signature verification failed";
}  // namespace signature_text

}  // namespace dh::update
