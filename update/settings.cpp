#include "update/settings.hpp"

#include <array>
#include <string_view>

#include "update/minisign.hpp"
#include "update/service.hpp"

namespace dh::update {
namespace {

using base::Json;
using base::JsonDocument;

// A key with its other accepted spelling.
struct Key {
    std::string_view name;
    // Empty when the key has one spelling; the lookup then skips it.
    std::string_view alias;
};

// Finds the key under either spelling; both, or one twice, is a repeat.
std::expected<const Json*, std::string> member(const JsonDocument& doc, const Json& object,
                                               const std::string& pointer, Key key) {
    // Stays null when the key is absent. A JSON null in the file gives a non-null pointer to a
    // null value, so callers can tell the two apart. The pointer leads into `object`, which must
    // outlive its use.
    const Json* found = nullptr;
    int seen = 0;
    for (std::string_view spelling : {key.name, key.alias}) {
        if (spelling.empty()) continue;
        auto it = object.find(std::string(spelling));
        if (it == object.end()) continue;
        ++seen;
        found = &*it;
        // The document is asked about repeats because `find` yields one entry at most. `pointer`
        // must be the path of `object` itself, or a repeat goes unnoticed. One spelling written
        // twice sets 2 here; `installMode` beside `install-mode` counts 1, then 2; both fail
        // below.
        if (doc.is_duplicate(pointer, spelling)) seen = 2;
    }
    if (seen > 1) return std::unexpected("duplicate field `" + std::string(key.name) + "`");
    return found;
}

// Absent means false, but an explicit null is a type error. The empty path passed on limits this
// to keys at the top of the section.
std::expected<bool, std::string> flag(const JsonDocument& doc, const Json& object, Key key) {
    auto v = member(doc, object, "", key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr) return false;
    if (!(*v)->is_boolean()) return std::unexpected(base::json_type_error(**v, "a boolean"));
    return (*v)->get<bool>();
}

// One item of another type fails the whole list; an empty array is a valid, empty result.
std::expected<std::vector<std::string>, std::string> strings(const Json& v) {
    if (!v.is_array()) return std::unexpected(base::json_type_error(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : v) {
        if (!item.is_string()) return std::unexpected(base::json_type_error(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::expected<WindowsSettings, std::string> read_windows(const JsonDocument& doc, const Json& v) {
    if (!v.is_object()) return std::unexpected(base::json_type_error(v, "struct WindowsConfig"));
    WindowsSettings w;
    auto mode = member(doc, v, "/windows", {"installMode", "install-mode"});
    if (!mode) return std::unexpected(mode.error());
    if (*mode != nullptr) {
        const Json& m = **mode;
        if (!m.is_string()) return std::unexpected(base::json_type_error(m, "a string"));
        auto text = m.get<std::string>();
        // The match is exact, case included: "Quiet" is an unknown variant. Without the key, the
        // default Passive stands.
        if (text == "basicUi")
            w.install_mode = WindowsInstallMode::BasicUi;
        else if (text == "quiet")
            w.install_mode = WindowsInstallMode::Quiet;
        else if (text == "passive")
            w.install_mode = WindowsInstallMode::Passive;
        else
            return std::unexpected("unknown variant `" + text +
                                   "`, expected one of `basicUi`, `quiet`, `passive`");
    }
    auto args = member(doc, v, "/windows", {"installerArgs", "installer-args"});
    if (!args) return std::unexpected(args.error());
    if (*args != nullptr) {
        auto list = strings(**args);
        if (!list) return std::unexpected(list.error());
        w.installer_args = std::move(*list);
    }
    return w;
}

}  // namespace

WindowsInstallMode UpdaterSettings::windows_install_mode() const {
    return windows ? windows->install_mode : WindowsInstallMode::Passive;
}

const std::vector<std::string>& UpdaterSettings::installer_args() const {
    // Static, so the reference returned without a "windows" object stays valid after the call.
    static const std::vector<std::string> none;
    return windows ? windows->installer_args : none;
}

std::expected<Endpoint, std::string> Endpoint::parse(std::string_view text) {
    Endpoint out;
    if (auto url = base::Url::parse(text)) {
        out.text_ = url->text();
        out.scheme_ = url->scheme();
        return out;
    }
    // libcurl refuses braces in a host name: try again with the placeholders
    // filled in, as they will be before the request.
    auto url = base::Url::parse(fill_url_template(text, base::Version{}, "linux", "x86_64", "deb"));
    if (!url) return std::unexpected(url.error());
    // Keeps the text as configured, not the sample-filled URL, so the placeholders are still there
    // to fill for each request. Only the scheme comes from the filled form, which lets the
    // transport check treat both kinds of endpoint alike.
    out.text_ = std::string(text);
    out.scheme_ = url->scheme();
    return out;
}

std::expected<UpdaterSettings, std::string> read_updater_settings(const JsonDocument& doc) {
    const Json& v = doc.value;
    if (!v.is_object()) return std::unexpected(base::json_type_error(v, "struct Config"));
    UpdaterSettings s;

    auto endpoints = member(doc, v, "", {"endpoints", {}});
    if (!endpoints) return std::unexpected(endpoints.error());
    if (*endpoints != nullptr) {
        auto texts = strings(**endpoints);
        if (!texts) return std::unexpected(texts.error());
        for (const auto& text : *texts) {
            auto endpoint = Endpoint::parse(text);
            if (!endpoint)
                return std::unexpected("invalid value: string " + Json(text).dump() +
                                       ", expected a URL: " + endpoint.error());
            s.endpoints.push_back(std::move(*endpoint));
        }
    }

    auto pubkey = member(doc, v, "", {"pubkey", {}});
    if (!pubkey) return std::unexpected(pubkey.error());
    if (*pubkey == nullptr) return std::unexpected(std::string("missing field `pubkey`"));
    if (!(*pubkey)->is_string())
        return std::unexpected(base::json_type_error(**pubkey, "a string"));
    s.pubkey = (*pubkey)->get<std::string>();

    // Checked here, not at the first signature: a build whose next key is
    // unreadable would find out only when it is needed.
    auto next = member(doc, v, "", {"nextPubkey", {}});
    if (!next) return std::unexpected(next.error());
    if (*next != nullptr && !(*next)->is_null()) {
        if (!(*next)->is_string() || !public_key_id((*next)->get<std::string>()))
            return std::unexpected(std::string(
                "invalid `nextPubkey`: expected a minisign public key (Base64 of the key file)"));
        s.next_pubkey = (*next)->get<std::string>();
    }

    auto windows = member(doc, v, "", {"windows", {}});
    if (!windows) return std::unexpected(windows.error());
    if (*windows != nullptr && !(*windows)->is_null()) {
        auto w = read_windows(doc, **windows);
        if (!w) return std::unexpected(w.error());
        s.windows = std::move(*w);
    }

    const std::array<std::pair<Key, bool*>, 4> flags = {{
        {{"handOffAtOnce", "hand-off-at-once"}, &s.hand_off_at_once},
        {{"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
         &s.insecure_transport},
        {{"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"},
         &s.accept_invalid_certs},
        {{"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"},
         &s.accept_invalid_hostnames},
    }};
    for (auto [key, field] : flags) {
        auto value = flag(doc, v, key);
        if (!value) return std::unexpected(value.error());
        *field = *value;
    }
    return s;
}

std::expected<void, UpdateError> check_transport(const UpdaterSettings& settings) {
    if (settings.insecure_transport) return {};
    // One endpoint with another scheme rejects the whole configuration; an empty list passes.
    for (const auto& url : settings.endpoints)
        if (url.scheme() != "https")
            return std::unexpected(UpdateError::of(UpdateErrorKind::InsecureTransport));
    return {};
}

std::expected<UpdaterSettings, UpdateError> init_updater_settings(const JsonDocument& doc) {
    auto settings = read_updater_settings(doc);
    if (!settings) return std::unexpected(UpdateError::of(UpdateErrorKind::Json, settings.error()));
    if (auto ok = check_transport(*settings); !ok) return std::unexpected(ok.error());
    // The move is needed because `*settings` is not a plain local name: returned bare, it would be
    // copied.
    return std::move(*settings);
}

}  // namespace dh::update
