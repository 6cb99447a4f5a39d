/*
 * Checks minisign signatures with libsodium: both verify_signature forms and verify_with_keys end
 * in one internal verify, which decodes the two Base64 texts, compares key ids, then checks the
 * file's signature and the one over the trusted comment. Nothing in a trusted comment counts until
 * verify has succeeded, so signed_for belongs after it, on the comment verify hands out.
 * PrehashStream makes the digest of a file piece by piece, and is_prehashed_signature tells
 * whether such a digest is enough for a given signature.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace dh::update {
namespace {

UpdateError check_failed(std::string_view text) {
    return UpdateError::of(UpdateErrorKind::SignatureCheck, text);
}

// Base64, then UTF-8: the two ways a setting or signature text can be unreadable.
std::expected<std::string, UpdateError> decode_text(std::string_view b64) {
    // The two failures carry different details: bad Base64 passes on the decoder's own error,
    // while bytes that are not UTF-8 report the encoded text as it was given.
    auto bytes = base::base64_decode(b64);
    if (!bytes)
        return std::unexpected(UpdateError::of(UpdateErrorKind::Base64Decode, bytes.error()));
    if (!base::is_utf8(*bytes))
        return std::unexpected(UpdateError::of(UpdateErrorKind::SignatureText, b64));
    return std::string(bytes->begin(), bytes->end());
}

// Lines split at "\n", a "\r" right before it dropped.
std::vector<std::string_view> lines(std::string_view text) {
    // The views point into `text`, which must outlive them. Blank lines are kept, so callers can
    // address a line by its index, but a final "\n" adds no empty line: "a\r\nb\n" gives "a" and
    // "b".
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

// A Base64 line that must decode to exactly `size` bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed(std::string_view line) {
    // Bad Base64 and a wrong length both give nothing. The exact size is what lets callers use
    // fixed offsets into the array without further bounds checks.
    auto bytes = base::base64_decode(line);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// With a null `digest` the file's bytes must be in `data`. With a digest, `data` is read only for
// a signature that is not prehashed, since that kind covers the bytes themselves. Each failure
// returns at once, so the first broken step decides the error.
std::expected<void, UpdateError> verify(std::span<const std::uint8_t> data, const Prehash* digest,
                                        std::string_view signature, std::string_view pubkey,
                                        std::string* comment_out) {
    using namespace signature_text;

    // 1-2: the public key file.
    auto key_text = decode_text(pubkey);
    if (!key_text) return std::unexpected(key_text.error());
    auto key_lines = lines(*key_text);
    if (key_lines.size() < 2) return std::unexpected(check_failed(invalid_encoding));
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 public key,
    // hence the offsets 2 and 10 below.
    auto key = fixed<42>(key_lines[1]);
    if (!key) return std::unexpected(check_failed(invalid_encoding));
    if ((*key)[0] != 'E' || ((*key)[1] != 'd' && (*key)[1] != 'D'))
        return std::unexpected(check_failed(unsupported_algorithm));
    const std::uint8_t* key_id = key->data() + 2;
    const std::uint8_t* public_key = key->data() + 10;

    // 3-4: the signature file.
    auto sig_text = decode_text(signature);
    if (!sig_text) return std::unexpected(sig_text.error());
    auto sig_lines = lines(*sig_text);
    if (sig_lines.size() < 4) return std::unexpected(check_failed(invalid_encoding));
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The fourth
    // line holds a bare 64-byte signature with no header.
    auto sig = fixed<74>(sig_lines[1]);
    auto global = fixed<64>(sig_lines[3]);
    constexpr std::string_view prefix = "trusted comment: ";
    if (!sig || !global || !sig_lines[2].starts_with(prefix))
        return std::unexpected(check_failed(invalid_encoding));
    std::string_view trusted_comment = sig_lines[2].substr(prefix.size());
    // The second letter chooses what was signed: "ED" the file's BLAKE2b digest, "Ed" the file
    // itself. Any other pair is refused.
    bool prehashed = false;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
        prehashed = true;
    else if ((*sig)[0] != 'E' || (*sig)[1] != 'd')
        return std::unexpected(check_failed(unsupported_algorithm));

    // libsodium is opened here on first use; a library that cannot be
    // opened fails every check.
    if (sodium_init() < 0) return std::unexpected(check_failed(verification_failed));

    // 5: a signature by another key is named as such, before any arithmetic.
    if (sodium_memcmp(sig->data() + 2, key_id, 8) != 0)
        return std::unexpected(check_failed(key_mismatch));

    // 6-7: the signature over the file (or its digest). libsodium rejects a
    // non-canonical S, so a signature cannot be altered into another valid one.
    const std::uint8_t* ed_sig = sig->data() + 10;
    int bad;
    if (prehashed) {
        Prehash made;
        if (digest == nullptr)
            crypto_generichash(made.data(), made.size(), data.data(), data.size(), nullptr, 0);
        // A digest from the caller wins over hashing `data`; `made` stays unfilled in that case
        // and must not be read.
        const Prehash& d = digest != nullptr ? *digest : made;
        bad = crypto_sign_verify_detached(ed_sig, d.data(), d.size(), public_key);
    } else {
        bad = crypto_sign_verify_detached(ed_sig, data.data(), data.size(), public_key);
    }
    if (bad != 0) return std::unexpected(check_failed(verification_failed));

    // 8: the global signature binds the trusted comment to the signature.
    std::vector<std::uint8_t> signed_comment(ed_sig, ed_sig + 64);
    signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                    public_key) != 0)
        return std::unexpected(check_failed(verification_failed));
    // Written only after both signatures hold; on any failure the caller's string is left as it
    // was.
    if (comment_out != nullptr) comment_out->assign(trusted_comment);
    return {};
}

}  // namespace

std::expected<void, UpdateError> verify_signature(std::span<const std::uint8_t> data,
                                                  std::string_view signature,
                                                  std::string_view pubkey,
                                                  std::string* trusted_comment) {
    return verify(data, nullptr, signature, pubkey, trusted_comment);
}

std::expected<void, UpdateError> verify_signature(std::span<const std::uint8_t> data,
                                                  const Prehash& digest, std::string_view signature,
                                                  std::string_view pubkey,
                                                  std::string* trusted_comment) {
    return verify(data, &digest, signature, pubkey, trusted_comment);
}

namespace {

// `N` is the decoded size of the line, 42 for a key and 74 for a signature; both keep the id in
// bytes 2 to 9. The loop runs from byte 9 down to byte 2. Nothing is verified here, so an id only
// helps to pick a key.
template <std::size_t N>
std::optional<std::string> id_in(std::string_view b64, std::size_t line) {
    auto text = base::base64_decode(b64);
    if (!text) return std::nullopt;
    auto all = lines(base::as_text(*text));
    if (all.size() <= line) return std::nullopt;
    auto raw = fixed<N>(all[line]);
    if (!raw || (*raw)[0] != 'E') return std::nullopt;
    std::string id;
    // minisign prints a key id as the 8 bytes read as a little-endian number.
    for (std::size_t i = 10; i-- > 2;) id += base::hex_byte((*raw)[i], true);
    return id;
}

}  // namespace

std::optional<std::string> public_key_id(std::string_view pubkey) {
    return id_in<42>(pubkey, 1);
}

std::optional<std::string> signature_key_id(std::string_view signature) {
    return id_in<74>(signature, 1);
}

// Returns the index in `keys` of the key that verified. Just one key is tried: the first whose id
// equals the signature's.
std::expected<std::size_t, UpdateError> verify_with_keys(std::span<const std::uint8_t> data,
                                                         const Prehash* digest,
                                                         std::string_view signature,
                                                         const std::vector<std::string>& keys,
                                                         std::string* trusted_comment) {
    if (keys.empty()) return std::unexpected(check_failed(signature_text::key_mismatch));
    // When no id matches or the signature cannot be read, the first key stays chosen, and verify
    // then supplies the fitting error, such as a key mismatch.
    std::size_t chosen = 0;
    if (auto signer = signature_key_id(signature))
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (public_key_id(keys[i]) == signer) {
                chosen = i;
                break;
            }
    auto ok = verify(data, digest, signature, keys[chosen], trusted_comment);
    if (!ok) return std::unexpected(ok.error());
    return chosen;
}

// Every "version:" and "file:" field must match, so a repeated field cannot override an earlier
// one. Other fields are ignored.
bool signed_for(std::string_view trusted_comment, std::string_view version, std::string_view file,
                CommentFields fields) {
    const auto offered = base::Version::parse(version);
    bool file_seen = false, version_seen = false;
    std::size_t at = 0;
    while (at < trusted_comment.size()) {
        const std::size_t end =
            std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
        const std::string_view field = trusted_comment.substr(at, end - at);
        // Steps over the separator. Two in a row give an empty field, which matches neither
        // prefix; after the last field `at` passes the end and the loop stops.
        at = end + 1;
        if (field.starts_with("version:")) {
            // Versions are compared parsed, file names byte for byte. If the offered version does
            // not parse, a "version:" field always fails.
            const auto signed_version = base::Version::parse(field.substr(8));
            if (!offered || !signed_version || *signed_version != *offered) return false;
            version_seen = true;
        } else if (field.starts_with("file:")) {
            if (field.substr(5) != file) return false;
            file_seen = true;
        }
    }
    // MayBeAbsent forgives missing fields only; a field that is present and wrong has already
    // returned false above.
    return fields == CommentFields::MayBeAbsent || (file_seen && version_seen);
}

// `state_` is cast to libsodium's state type, so the build must stop if that type outgrows 384
// bytes.
static_assert(sizeof(crypto_generichash_state) <= 384);
static_assert(crypto_generichash_BYTES_MAX == 64);

PrehashStream::PrehashStream() {
    if (sodium_init() < 0) return;  // verification reports it
    // The length given here must equal the one finish passes, because BLAKE2b mixes the output
    // length into the digest.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                            crypto_generichash_BYTES_MAX);
    ready_ = true;
}

void PrehashStream::update(std::span<const std::uint8_t> bytes) {
    if (!ready_) return;
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                              bytes.data(), bytes.size());
}

// Call it once, after the last update: finalising uses up the state.
Prehash PrehashStream::finish() {
    Prehash out{};
    if (!ready_) return out;
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(),
                             out.size());
    return out;
}

// Looks at the form alone and proves nothing about validity. An unreadable signature also gives
// false.
bool is_prehashed_signature(std::string_view signature) {
    auto text = base::base64_decode(signature);
    if (!text) return false;
    auto sig_lines = lines(base::as_text(*text));
    if (sig_lines.size() < 2) return false;
    auto sig = fixed<74>(sig_lines[1]);
    return sig && (*sig)[0] == 'E' && (*sig)[1] == 'D';
}

}  // namespace dh::update
