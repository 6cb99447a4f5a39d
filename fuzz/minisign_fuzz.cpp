// Minisign signature and public key files, as the manifest and the settings
// carry them (Base64 of each file). Input: signature file, NUL, key file,
// NUL, signed data.
#include "base/base64.hpp"
#include "input.hpp"
#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = dh::fuzz::split(dh::fuzz::text(data, size), '\0', 3);
    if (parts.size() < 3) return 0;
    std::string signature = dh::base::base64_encode(parts[0]);
    std::string key = dh::base::base64_encode(parts[1]);
    auto payload = dh::fuzz::bytes(parts[2]);
    auto plain = dh::update::verify_signature(payload, signature, key);
    // The streamed form answers exactly as the one-pass form.
    dh::update::PrehashStream stream;
    stream.update(payload);
    auto streamed = dh::update::verify_signature(payload, stream.finish(), signature, key);
    dh::fuzz::check(plain.has_value() == streamed.has_value());
    if (!plain) dh::fuzz::check(plain.error().text() == streamed.error().text());
    (void)dh::update::is_prehashed_signature(signature);
    // The raw text as given, not only well-formed Base64.
    (void)dh::update::verify_signature(payload, parts[0], parts[1]);
    return 0;
}
