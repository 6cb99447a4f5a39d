/*
 * Decides which keys may sign an update manifest and which release keys count as retired.
 * read_online_key takes the optional statement out of the manifest, and manifest_trust checks it
 * against the release keys in force and the state remembered from earlier runs. The order of the
 * built-in release keys matters throughout: a statement signed by a later key retires those before
 * it. `seen` is only read; the new serial, key id and retired ids go back in the ManifestTrust.
 */
#include "update/keys.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/rfc3339.hpp"
#include "update/minisign.hpp"

namespace dh::update {
namespace {

UpdateError refused(const std::string& text) {
    return UpdateError::of(UpdateErrorKind::SignatureCheck, "the online key's statement: " + text);
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The fields of "online-key serial:N expires:TIME"; none unless all are there,
// each once.
struct Vouch {
    std::uint64_t serial = 0;
    base::OffsetDateTime expires;
};

std::optional<Vouch> read_vouch(std::string_view comment) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    // Splits at each single space, and `<=` lets a trailing space yield a last empty field. A
    // doubled or trailing space therefore breaks the count of three and the comment is refused.
    while (at <= comment.size()) {
        const std::size_t end = std::min(comment.find(' ', at), comment.size());
        fields.push_back(comment.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() != 3 || fields[0] != "online-key" || !fields[1].starts_with("serial:") ||
        !fields[2].starts_with("expires:"))
        return std::nullopt;
    std::string_view digits = fields[1].substr(7);
    // At most 16 digits, so the sum below cannot overflow 64 bits. A leading zero is refused,
    // which rules out serial 0 and leaves one spelling for each number.
    if (digits.empty() || digits.size() > 16 || digits.front() == '0' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    Vouch v;
    for (char c : digits) v.serial = v.serial * 10 + static_cast<std::uint64_t>(c - '0');
    if (v.serial > (std::uint64_t{1} << 53)) return std::nullopt;
    auto when = base::parse_rfc3339(fields[2].substr(8));
    if (!when) return std::nullopt;
    v.expires = *when;
    return v;
}

}  // namespace

// Tells absent from malformed: no `online_key` gives an empty optional, while one of the wrong
// shape, null included, is an error and so is not mistaken for a manifest without a statement.
std::expected<std::optional<OnlineKeyStatement>, std::string> read_online_key(
    const base::Json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    auto it = manifest.find("online_key");
    if (it == manifest.end()) return std::nullopt;
    const std::string bad =
        "invalid `online_key`: expected an object with `pubkey` and `signature` strings";
    if (!it->is_object()) return std::unexpected(bad);
    auto pubkey = it->find("pubkey");
    auto signature = it->find("signature");
    if (pubkey == it->end() || signature == it->end() || !pubkey->is_string() ||
        !signature->is_string())
        return std::unexpected(bad);
    return OnlineKeyStatement{pubkey->get<std::string>(), signature->get<std::string>()};
}

// Keeps the built-in order and always keeps the last key, even if it is listed as retired, so a
// non-empty list never becomes empty. With A, B, C built in and A and C retired, B and C remain. A
// key whose id cannot be read counts as not retired.
std::vector<std::string> release_keys_in_force(const std::vector<std::string>& built,
                                               const std::vector<std::string>& retired_ids) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < built.size(); ++i) {
        auto id = public_key_id(built[i]);
        const bool retired = id && std::ranges::find(retired_ids, *id) != retired_ids.end();
        if (!retired || i + 1 == built.size()) out.push_back(built[i]);
    }
    return out;
}

std::expected<ManifestTrust, UpdateError> manifest_trust(
    const std::vector<std::string>& built, const std::optional<UpdaterState>& seen,
    const std::optional<OnlineKeyStatement>& statement, std::chrono::system_clock::time_point now) {
    ManifestTrust trust;
    if (seen) trust.retired_ids = seen->retired_keys;
    trust.release_keys = release_keys_in_force(built, trust.retired_ids);
    // One key in both roles: the release keys sign the manifest too.
    trust.manifest_keys = trust.release_keys;
    // Without a statement the release keys alone sign the manifest, and the serial and online key
    // id keep their defaults.
    if (!statement) return trust;

    std::string comment;
    // On success `signer` holds the index of the matching key in trust.release_keys, which the
    // retirement step below relies on. The comment is parsed only once this has succeeded.
    auto signer = verify_with_keys(bytes_of(statement->pubkey), nullptr, statement->signature,
                                   trust.release_keys, &comment);
    if (!signer) {
        // Signed by the online key itself, by a retired key, or by none we know.
        if (signer.error().text() == signature_text::key_mismatch)
            return std::unexpected(refused("not signed by a release key of this build"));
        return std::unexpected(refused(signer.error().text()));
    }
    auto vouch = read_vouch(comment);
    if (!vouch)
        return std::unexpected(
            refused("its trusted comment is not \"online-key serial:N expires:TIME\""));
    if (expired(vouch->expires, now))
        return std::unexpected(refused("it expired at " + vouch->expires.to_string()));
    auto online_id = public_key_id(statement->pubkey);
    if (!online_id) return std::unexpected(refused("its key is not a minisign public key"));
    // A statement older than one seen is a replay from before a rotation; one
    // of the same serial must name the same key.
    if (seen && seen->key_serial) {
        // With serial 5 seen, 4 is refused, 5 passes only for the same key id, and 6 may name a
        // new key.
        if (vouch->serial < *seen->key_serial)
            return std::unexpected(refused("its serial " + std::to_string(vouch->serial) +
                                           " is lower than " + std::to_string(*seen->key_serial) +
                                           " seen before: refused as a replay"));
        if (vouch->serial == *seen->key_serial && *online_id != seen->online_key_id)
            return std::unexpected(refused("it names another key than the statement of serial " +
                                           std::to_string(vouch->serial) + " seen before"));
    }
    // Made by a later release key: every key before it is retired.
    for (std::size_t i = 0; i < *signer; ++i)
        if (auto id = public_key_id(trust.release_keys[i]);
            id && std::ranges::find(trust.retired_ids, *id) == trust.retired_ids.end())
            trust.retired_ids.push_back(*id);
    // Has to follow the loop above, which still needs the earlier keys at their old positions. If
    // B signed out of A, B, C, the index is 1: A is retired, and the manifest keys become the
    // online key, B and C. Index 0 retires nothing.
    trust.release_keys.erase(trust.release_keys.begin(),
                             trust.release_keys.begin() + static_cast<std::ptrdiff_t>(*signer));
    trust.manifest_keys = trust.release_keys;
    trust.manifest_keys.insert(trust.manifest_keys.begin(), statement->pubkey);
    trust.statement_serial = vouch->serial;
    trust.online_key_id = *online_id;
    return trust;
}

}  // namespace dh::update
