#include "update/service.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "update/keys.hpp"
#include "update/minisign.hpp"
#include "update/policy.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace dh::update {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

std::string percent_encode_version(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x1f || b == '+' || b >= 0x7f) {
            out += '%';
            out += base::hex_byte(b, true);
        } else {
            out += c;
        }
    }
    return out;
}

using CheckResult = std::expected<std::optional<AvailableUpdate>, UpdateError>;

}  // namespace

InstallerKind installer_kind_from_marker(std::string_view marker) {
    constexpr std::string_view prefix = "__VIREO_BUNDLE_TYPE_VAR_";
    if (marker.size() != 27 || !marker.starts_with(prefix)) return InstallerKind::Unknown;
    std::string_view code = marker.substr(prefix.size());
    if (code == "DEB") return InstallerKind::Deb;
    if (code == "RPM") return InstallerKind::Rpm;
    if (code == "APP") return InstallerKind::AppImage;
    if (code == "MSI") return InstallerKind::Msi;
    if (code == "NSS") return InstallerKind::Nsis;
    return InstallerKind::Unknown;
}

std::string_view installer_name(InstallerKind kind) {
    switch (kind) {
        case InstallerKind::App:
            return "app";
        case InstallerKind::AppImage:
            return "appimage";
        case InstallerKind::Deb:
            return "deb";
        case InstallerKind::Rpm:
            return "rpm";
        case InstallerKind::Msi:
            return "msi";
        case InstallerKind::Nsis:
            return "nsis";
        case InstallerKind::Unknown:
            break;
    }
    return "unknown";
}

std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__arm__) || defined(_M_ARM)
    return "arm";
#else
    return "";
#endif
}

std::string_view build_os() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#else
    return "";
#endif
}

std::string updater_user_agent(const base::Version& version) {
    return "duskhollow-updater/" + version.to_string();
}

std::expected<UpdateService, UpdateError> build_update_service(const UpdaterSettings& settings,
                                                               const context::AppIdentity& identity,
                                                               ServiceOptions options) {
    UpdateService s;
    s.current_version = identity.version;
    s.carried.app_name = identity.name;
    s.carried.user_agent = updater_user_agent(identity.version);
    s.carried.package_name = identity.package_name;

    s.endpoints = options.endpoints ? std::move(*options.endpoints) : settings.endpoints;
    if (s.endpoints.empty()) return std::unexpected(UpdateError::of(UpdateErrorKind::NoEndpoints));

    s.arch = build_arch();
    if (s.arch.empty()) return std::unexpected(UpdateError::of(UpdateErrorKind::UnsupportedArch));

    if (options.target) {
        s.target = std::move(*options.target);
        s.target_overridden = true;
    } else {
        s.target = build_os();
        if (s.target.empty())
            return std::unexpected(UpdateError::of(UpdateErrorKind::UnsupportedOs));
    }

    auto exe = platform::current_exe();
    if (!exe) return std::unexpected(UpdateError::io(exe.error()));
    s.executable = *exe;
    s.carried.executable = *exe;
    if (!exe->has_parent_path() || exe->parent_path() == *exe)
        return std::unexpected(UpdateError::of(UpdateErrorKind::NoInstallDir));
    s.carried.install_dir = exe->parent_path();

    s.carried.headers = std::move(options.headers);
    s.timeout = options.timeout;
    s.carried.proxy = std::move(options.proxy);
    s.carried.no_proxy = options.no_proxy;
    s.carried.accept_invalid_certs = settings.accept_invalid_certs;
    s.carried.accept_invalid_hostnames = settings.accept_invalid_hostnames;
    s.carried.hand_off_at_once = settings.hand_off_at_once;
    s.carried.insecure_transport = settings.insecure_transport;
    s.release_keys = {settings.pubkey};
    if (settings.next_pubkey) s.release_keys.push_back(*settings.next_pubkey);
    s.carried.install_mode = settings.windows_install_mode();
    s.carried.installer_args = settings.installer_args();
    s.carried.installer_args.insert(s.carried.installer_args.end(), options.installer_args.begin(),
                                    options.installer_args.end());
    if (!options.current_args.empty()) s.carried.current_args = std::move(options.current_args);
    s.version_comparator = std::move(options.version_comparator);
    s.state_file = std::move(options.state_file);
    s.now = std::move(options.now);
    s.carried.now = s.now;
    s.carried.handoff_file = std::move(options.handoff_file);
    s.carried.elevate = options.elevate;
    s.require_signed_manifest = options.require_signed_manifest;
    s.carried.configure_client = std::move(options.configure_client);
    s.carried.before_exit = std::move(options.before_exit);
    s.carried.post_to_main = std::move(options.post_to_main);
    s.installer_kind = installer_kind_from_marker(options.bundle_marker);
    s.carried.installer_kind = s.installer_kind;
    return s;
}

std::expected<HttpClient, UpdateError> make_client(
    const CarriedSettings& carried, std::optional<std::chrono::milliseconds> timeout) {
    ClientSettings cs;
    cs.user_agent = carried.user_agent;
    cs.accept_invalid_certs = carried.accept_invalid_certs;
    cs.accept_invalid_hostnames = carried.accept_invalid_hostnames;
    // A redirect must not take a request off https that the configuration
    // put on it.
    cs.https_only = !carried.insecure_transport;
    cs.timeout = timeout;
    cs.no_proxy = carried.no_proxy;
    cs.proxy_url = carried.proxy;
    if (carried.configure_client) carried.configure_client(cs);
    auto client = HttpClient::build(std::move(cs));
    if (!client)
        return std::unexpected(UpdateError::of(UpdateErrorKind::HttpClient, client.error()));
    return std::move(*client);
}

std::string fill_url_template(std::string_view endpoint, const base::Version& current,
                              std::string_view target, std::string_view arch,
                              std::string_view installer) {
    std::string version = percent_encode_version(current.to_string());
    std::string url(endpoint);
    // Path normalisation percent-encodes the braces; a query keeps them.
    replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
    replace_all(url, "%7B%7Btarget%7D%7D", target);
    replace_all(url, "%7B%7Barch%7D%7D", arch);
    replace_all(url, "%7B%7Bbundle_type%7D%7D", installer);
    replace_all(url, "{{current_version}}", version);
    replace_all(url, "{{target}}", target);
    replace_all(url, "{{arch}}", arch);
    replace_all(url, "{{bundle_type}}", installer);
    return url;
}

namespace {

// The manifest's own signature lies beside it: the same URL, ".sig" added to
// its path.
std::optional<base::Url> signature_url(const base::Url& manifest) {
    const std::string& text = manifest.text();
    std::size_t end = text.find_first_of("?#");
    if (end == std::string::npos) end = text.size();
    auto url = base::Url::parse(text.substr(0, end) + ".sig" + text.substr(end));
    if (!url) return std::nullopt;
    return std::move(*url);
}

// A signature file is a few hundred bytes of Base64.
constexpr std::size_t kMaxManifestSignatureBytes = 4096;
// A publish in progress can pair a new manifest with the old signature for
// a moment: the pair is fetched once more after this pause.
constexpr std::chrono::milliseconds kRepublishPause{1000};

UpdateError signature_error(const std::string& text) {
    return UpdateError::of(UpdateErrorKind::SignatureCheck, text);
}

// Stage 1: one endpoint's manifest, read and its members checked.
struct Fetched {
    enum class Kind {
        Manifest,  // read and well formed
        NoUpdate,  // 204: the host says there is nothing newer
        Skip,      // another status than success: try the next endpoint
        Failed,    // unreachable or malformed: the next endpoint, keeping the error
        Stop,      // a body that cannot be read or decoded: the check ends
    };
    Kind kind = Kind::Skip;
    std::optional<UpdateError> error;
    std::vector<std::uint8_t> body;
    std::optional<ReleaseManifest> manifest;
    ReleasePolicy policy;
    std::optional<OnlineKeyStatement> online_key;
};

Fetched only(Fetched::Kind kind, std::optional<UpdateError> error = std::nullopt) {
    Fetched f;
    f.kind = kind;
    f.error = std::move(error);
    return f;
}

asio::awaitable<Fetched> fetch_manifest(const HttpClient& client, const base::Url& url,
                                        const HeaderMap& headers) {
    using K = Fetched::Kind;
    auto response = co_await client.get(url, headers);
    if (!response)
        co_return only(K::Failed, UpdateError::of(UpdateErrorKind::HttpClient, response.error()));
    const long status = response->status();
    if (status == 204) co_return only(K::NoUpdate);
    if (status < 200 || status > 299) co_return only(K::Skip);
    auto body = co_await response->read_all(kMaxManifestBytes);
    if (!body) co_return only(K::Stop, UpdateError::of(UpdateErrorKind::HttpClient, body.error()));
    auto doc = base::parse_json(base::as_text(*body));
    if (!doc)
        co_return only(K::Stop, UpdateError::of(UpdateErrorKind::HttpClient,
                                                "error decoding response body: " + doc.error()));
    auto manifest = read_manifest(*doc);
    if (!manifest)
        co_return only(K::Failed, UpdateError::of(UpdateErrorKind::Json, manifest.error()));
    auto policy = read_policy(doc->value);
    if (!policy) co_return only(K::Failed, UpdateError::of(UpdateErrorKind::Json, policy.error()));
    auto online_key = read_online_key(doc->value);
    if (!online_key)
        co_return only(K::Failed, UpdateError::of(UpdateErrorKind::Json, online_key.error()));
    co_return Fetched{K::Manifest,          std::nullopt,       std::move(*body),
                      std::move(*manifest), std::move(*policy), std::move(*online_key)};
}

// Stage 2: the manifest's signature, beside it. Absent (no success answer)
// is an answer only where no signature is required; a host that merely
// stops serving one has not switched the check off.
enum class ManifestSignature { Absent, Valid };
struct SignatureFailure {
    UpdateError error;
    bool may_be_a_publish = false;  // a mismatched pair: worth one more fetch
};

asio::awaitable<std::expected<ManifestSignature, SignatureFailure>> verify_manifest_signature(
    const HttpClient& client, const base::Url& manifest_url, const HeaderMap& service_headers,
    const Fetched& fetched, const std::vector<std::string>& keys, bool required) {
    auto url = signature_url(manifest_url);
    if (!url) {
        if (!required) co_return ManifestSignature::Absent;
        co_return std::unexpected(SignatureFailure{signature_error(
            "the release manifest's signature has no URL beside " + manifest_url.text())});
    }
    // The service's own headers, without the JSON Accept the manifest gets.
    auto response = co_await client.get(*url, service_headers);
    if (!response) {
        if (!required)
            co_return std::unexpected(
                SignatureFailure{UpdateError::of(UpdateErrorKind::HttpClient, response.error())});
        co_return std::unexpected(SignatureFailure{signature_error(
            "the release manifest's signature could not be fetched: " + response.error())});
    }
    if (response->status() < 200 || response->status() > 299) {
        if (!required) co_return ManifestSignature::Absent;
        co_return std::unexpected(SignatureFailure{signature_error(
            "the release manifest is not signed (its signature "
            "answered " +
            std::to_string(response->status()) + "), and a signature is required")});
    }
    auto sig = co_await response->read_all(kMaxManifestSignatureBytes);
    if (!sig)
        co_return std::unexpected(
            SignatureFailure{signature_error("the release manifest's signature: " + sig.error())});
    std::string text(sig->begin(), sig->end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    std::string comment;
    if (auto ok = verify_with_keys(fetched.body, nullptr, text, keys, &comment); !ok)
        co_return std::unexpected(SignatureFailure{
            signature_error("the release manifest's signature: " + ok.error().text()), true});
    // Signed for this release's manifest, not another one's.
    const std::string path = manifest_url.path();
    if (!signed_for(comment, fetched.manifest->version.to_string(),
                    path.substr(path.rfind('/') + 1)))
        co_return std::unexpected(SignatureFailure{
            signature_error("the release manifest's signature was made for another manifest"),
            true});
    co_return ManifestSignature::Valid;
}

// Stage 3a: a signed manifest's serial against the highest seen. A lower one
// is a replay, whatever release it offers: an old manifest served again
// cannot undo a withdrawal or a lowered roll-out.
std::optional<UpdateError> replayed(const ReleasePolicy& policy,
                                    std::optional<std::uint64_t> highest) {
    if (!policy.serial) return signature_error("the signed release manifest has no `serial`");
    if (highest && *policy.serial < *highest)
        return signature_error("the signed release manifest's serial " +
                               std::to_string(*policy.serial) + " is lower than " +
                               std::to_string(*highest) + " seen before: refused as a replay");
    return std::nullopt;
}

// Stage 4: the platform entry, chosen even when nothing newer is offered, so
// a manifest missing this platform is reported rather than hidden.
std::expected<PlatformRelease, UpdateError> choose_platform(const UpdateService& service,
                                                            const ReleaseManifest& release) {
    if (service.target_overridden) {
        auto chosen = release.platform(service.target);
        if (!chosen)
            return std::unexpected(
                UpdateError::of(UpdateErrorKind::PlatformNotFound, service.target));
        return std::move(*chosen);
    }
    std::vector<std::string> keys;
    if (service.installer_kind != InstallerKind::Unknown)
        keys.push_back(service.target + "-" + service.arch + "-" +
                       std::string(installer_name(service.installer_kind)));
    keys.push_back(service.target + "-" + service.arch);
    for (const auto& key : keys)
        if (auto chosen = release.platform(key)) return std::move(*chosen);
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) list += (i > 0 ? ", \"" : "\"") + keys[i] + "\"";
    list += "]";
    return std::unexpected(UpdateError::of(UpdateErrorKind::PlatformsNotFound, list));
}

// One endpoint through stages 1 to 3a: its manifest, verified where it must
// be, or what the loop does next.
struct FromEndpoint {
    Fetched fetched;
    bool signed_manifest = false;
    ManifestTrust trust;
};

asio::awaitable<FromEndpoint> from_endpoint(const UpdateService& service, const HttpClient& client,
                                            const base::Url& url, const HeaderMap& headers,
                                            const std::optional<UpdaterState>& seen,
                                            bool required) {
    using K = Fetched::Kind;
    for (int attempt = 0;; ++attempt) {
        FromEndpoint out;
        out.fetched = co_await fetch_manifest(client, url, headers);
        if (out.fetched.kind != K::Manifest) co_return out;
        // Which keys may sign this manifest, from the build's release keys
        // and the statement it carries for an online key.
        auto trust = manifest_trust(service.release_keys, seen, out.fetched.online_key,
                                    service.now ? service.now() : std::chrono::system_clock::now());
        if (!trust) {
            out.fetched.kind = K::Failed;
            out.fetched.error = trust.error();
            co_return out;
        }
        out.trust = std::move(*trust);
        auto signature = co_await verify_manifest_signature(
            client, url, service.carried.headers, out.fetched, out.trust.manifest_keys, required);
        if (!signature) {
            if (signature.error().may_be_a_publish && attempt == 0) {
                asio::steady_timer pause(co_await asio::this_coro::executor, kRepublishPause);
                co_await pause.async_wait(asio::use_awaitable);
                continue;
            }
            out.fetched.kind = K::Failed;
            out.fetched.error = signature.error().error;
            co_return out;
        }
        out.signed_manifest = *signature == ManifestSignature::Valid;
        // A newer statement than seen starts the serials afresh, as a key
        // rotation must: a leaked online key may have signed a serial from
        // the future, which would otherwise lock every later manifest out.
        std::optional<std::uint64_t> highest = seen ? seen->highest_serial : std::nullopt;
        if (out.trust.statement_serial && seen && seen->key_serial &&
            *out.trust.statement_serial > *seen->key_serial)
            highest.reset();
        if (out.signed_manifest)
            if (auto replay = replayed(out.fetched.policy, highest)) {
                out.fetched.kind = K::Failed;
                out.fetched.error = std::move(*replay);
            }
        co_return out;
    }
}

}  // namespace

asio::awaitable<CheckResult> check(const UpdateService& service) {
    HeaderMap headers = service.carried.headers;
    if (find_header(headers, "Accept") == nullptr)
        headers.emplace_back("Accept", "application/json");

    // What this install has verified before. Once a signed manifest verified,
    // every manifest must be signed; a build may require it from the start.
    const std::optional<UpdaterState> seen =
        service.state_file ? read_state(*service.state_file) : std::nullopt;
    const bool required =
        service.require_signed_manifest || (seen && seen->highest_serial.has_value());

    // The loop moves to the next endpoint when one cannot be reached, answers
    // with another status than success or 204, or serves a manifest that is
    // malformed, not signed where a signature is required, wrongly signed or
    // replayed. It stops at the first good manifest, at a 204 (no update),
    // and at a body that cannot be read or decoded.
    std::optional<UpdateError> last_error;
    std::optional<FromEndpoint> found;
    for (const auto& endpoint : service.endpoints) {
        auto url = base::Url::parse(fill_url_template(endpoint.text(), service.current_version,
                                                      service.target, service.arch,
                                                      installer_name(service.installer_kind)));
        if (!url) co_return std::unexpected(UpdateError::of(UpdateErrorKind::BadUrl, url.error()));
        auto client = make_client(service.carried, service.timeout);
        if (!client) co_return std::unexpected(client.error());

        auto answer = co_await from_endpoint(service, *client, *url, headers, seen, required);
        using K = Fetched::Kind;
        if (answer.fetched.kind == K::NoUpdate) co_return std::nullopt;
        if (answer.fetched.kind == K::Stop) co_return std::unexpected(*answer.fetched.error);
        if (answer.fetched.kind == K::Skip) continue;
        if (answer.fetched.kind == K::Failed) {
            last_error = std::move(answer.fetched.error);
            continue;
        }
        last_error.reset();
        found = std::move(answer);
        break;
    }
    if (last_error) co_return std::unexpected(*last_error);
    if (!found) co_return std::unexpected(UpdateError::of(UpdateErrorKind::ReleaseNotFound));
    ReleaseManifest& release = *found->fetched.manifest;
    const ReleasePolicy& policy = found->fetched.policy;

    // Stage 3b, the release policy. A stale manifest offers nothing: a host
    // that keeps serving an old one cannot hold players on an old release.
    if (policy.expires &&
        expired(*policy.expires, service.now ? service.now() : std::chrono::system_clock::now()))
        co_return std::unexpected(
            signature_error("the release manifest expired at " + policy.expires->to_string()));
    // Loaded only when a member needs it: a plain manifest touches no file.
    std::optional<UpdaterState> state;
    // Installers are checked against the release keys alone; what a verified
    // statement retired stays retired.
    std::vector<std::string> release_keys = service.release_keys;
    if (found->signed_manifest) {
        const ManifestTrust& trust = found->trust;
        release_keys = trust.release_keys;
        state = load_state(service.state_file);
        bool changed = false;
        const bool new_statement =
            trust.statement_serial &&
            (!state->key_serial || *trust.statement_serial > *state->key_serial);
        if (!state->highest_serial || *policy.serial > *state->highest_serial ||
            (new_statement && state->key_serial)) {
            state->highest_serial = policy.serial;
            changed = true;
        }
        if (new_statement) {
            state->key_serial = trust.statement_serial;
            state->online_key_id = trust.online_key_id;
            changed = true;
        }
        if (trust.retired_ids != state->retired_keys) {
            state->retired_keys = trust.retired_ids;
            changed = true;
        }
        if (changed && service.state_file) (void)save_state(*service.state_file, *state);
    } else {
        // An unsigned manifest vouches for nothing; what the profile retired
        // stays retired.
        release_keys = release_keys_in_force(
            service.release_keys, seen ? seen->retired_keys : std::vector<std::string>{});
    }

    bool newer = service.version_comparator
                     ? service.version_comparator(service.current_version, release)
                     : base::compare(release.version, service.current_version) > 0;
    auto chosen = choose_platform(service, release);
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!newer) co_return std::nullopt;
    // A withdrawn release is never installed; nothing already installed is
    // taken back.
    for (const auto& v : policy.withdrawn)
        if (base::compare(v, release.version) == 0) co_return std::nullopt;
    // Outside the roll-out's share this install is told nothing, as if no
    // release were newer.
    if (policy.rollout) {
        if (!state) state = load_state(service.state_file);
        if (!(state->bucket < *policy.rollout)) co_return std::nullopt;
    }

    co_return AvailableUpdate{
        service.current_version.to_string(),
        release.version.to_string(),
        release.pub_date,
        release.notes,
        service.target,
        std::move(chosen->url),
        std::move(chosen->signature),
        std::move(release.raw_json),
        std::nullopt,
        service.carried,
        std::move(release_keys),
    };
}

}  // namespace dh::update
