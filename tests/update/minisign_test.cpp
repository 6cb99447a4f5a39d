/*
 * Signs byte strings with the test helper's keys, damages the signature, the data or the key one
 * piece at a time, and checks which error verify_signature reports. The signed text is wrapped in
 * base64 and passed to verify(), which runs both forms of the check and returns the outcome as one
 * string for comparison. The fixture's two keys are created once before its first test and shared
 * by all of its tests. The last two suites need no key: they cover the match between a trusted
 * comment and a release, and UTF-8 validation.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "minisign_key.hpp"

namespace dh::update {
namespace {

using test::base64;
using test::MinisignKey;

// The span only borrows the string's memory. A temporary may be passed only when the span is used
// up within the same full expression, as in the update() call below.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Joins the error's name and its text, so a comparison pins both the kind of failure and the
// message.
std::string outcome(const std::expected<void, UpdateError>& r) {
    return r ? "ok" : std::string(r.error().name()) + ": " + r.error().text();
}

// Every case is checked twice: with the digest made while the bytes arrive
// (in uneven pieces, as a download brings them), the answer is the same.
std::string verify(const std::string& data, const std::string& sig_b64, const std::string& pubkey) {
    std::string whole = outcome(verify_signature(bytes(data), sig_b64, pubkey));
    PrehashStream stream;
    // The pieces are 1, 4, 13, 40 and so on: the fixture's 22 bytes arrive as 1, 4, 13 and 4. The
    // position must advance before the step grows, or bytes would be skipped. Empty data never
    // enters the loop, so finish() then runs on a stream that was fed nothing.
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
        stream.update(bytes(data.substr(at, step)));
    // The bytes are passed along with the digest because a legacy signature covers the data
    // itself, which a digest cannot replace.
    std::string streamed = outcome(verify_signature(bytes(data), stream.finish(), sig_b64, pubkey));
    EXPECT_EQ(streamed, whole) << "the streamed digest answers otherwise";
    return whole;
}

// Replaces line `n` (0-based) of a text.
std::string with_line(const std::string& text, int n, const std::string& line) {
    std::string out;
    std::size_t start = 0;
    for (int i = 0; start <= text.size(); ++i) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out += (i == n ? line : text.substr(start, end - start));
        // A newline is written only where the original had one, so a missing final newline stays
        // missing.
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

class Minisign : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        key = new MinisignKey();
        other = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key;
        delete other;
    }
    // Static because SetUpTestSuite is static and gtest makes a new fixture object for each test;
    // members of the object would not outlive one test.
    static MinisignKey* key;
    static MinisignKey* other;
    const std::string data = "MZ installer bytes \x01\x02\x03";
};
MinisignKey* Minisign::key = nullptr;
MinisignKey* Minisign::other = nullptr;

TEST_F(Minisign, ToolSignaturesVerify) {
    const std::string pub = key->pubkey_setting();
    std::string prehashed = key->sign(data);
    // The second argument asks for the legacy form, which signs the bytes directly instead of
    // their hash.
    std::string legacy = key->sign(data, true);
    EXPECT_EQ(verify(data, base64(prehashed), pub), "ok");
    EXPECT_EQ(verify(data, base64(legacy), pub), "ok");

    // Turns every line end into CRLF, as a Windows editor might; the signature must still parse.
    std::string crlf;
    for (char c : prehashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(verify(data, base64(crlf), pub), "ok");
    EXPECT_EQ(verify(data, base64(prehashed + "anything after line four\n"), pub), "ok");

    // Empty data signs and verifies too.
    EXPECT_EQ(verify("", base64(key->sign("")), pub), "ok");
}

TEST_F(Minisign, TamperingIsRefused) {
    const std::string pub = key->pubkey_setting();
    const std::string sig = key->sign(data);
    const std::string legacy = key->sign(data, true);
    const std::string failed = "SignatureCheck: The signature verification failed";
    const std::string encoding = "SignatureCheck: Invalid encoding in minisign data";
    const std::string algorithm =
        "SignatureCheck: This signature algorithm is not supported by this implementation";

    std::string flipped = data;
    // Changes one bit: the byte at index 5 goes from 's' to 'r'.
    flipped[5] ^= 1;
    EXPECT_EQ(verify(flipped, base64(sig), pub), failed);
    EXPECT_EQ(verify(flipped, base64(legacy), pub), failed);
    EXPECT_EQ(verify(data + "x", base64(sig), pub), failed);
    EXPECT_EQ(verify("", base64(sig), pub), failed);

    // The comment line is still well formed, so parsing succeeds and the signature over the
    // trusted comment is what fails. The lines below break the format itself and give the encoding
    // error instead; even the space after the colon is part of the required prefix.
    EXPECT_EQ(verify(data, base64(with_line(sig, 2, "trusted comment: edited")), pub), failed);
    EXPECT_EQ(verify(data, base64(with_line(sig, 2, "timestamp:1 file:installer")), pub), encoding);
    EXPECT_EQ(verify(data, base64(with_line(sig, 2, "trusted comment:")), pub), encoding);
    // Valid base64, but only three bytes long, far too short for a signature line.
    EXPECT_EQ(verify(data, base64(with_line(sig, 1, "AAAA")), pub), encoding);
    EXPECT_EQ(verify(data, base64(with_line(sig, 3, "not base64!")), pub), encoding);
    // Searching from size - 2 skips the final newline and finds the one ending the third line, so
    // the fourth line is cut off.
    EXPECT_EQ(verify(data, base64(sig.substr(0, sig.rfind('\n', sig.size() - 2))), pub), encoding);

    // Another algorithm identifier in line 2: re-encode with "Xd".
    auto raw = base::base64_decode(sig.substr(sig.find('\n') + 1, 100)).value();
    // The 100 characters decoded above are the whole second line: 74 bytes, made of a 2-byte
    // algorithm, an 8-byte key id and a 64-byte signature. Changing only the first byte keeps the
    // length valid, so the algorithm check is what answers.
    raw[0] = 'X';
    std::string line2 = base::base64_encode(raw);
    EXPECT_EQ(verify(data, base64(with_line(sig, 1, line2)), pub), algorithm);

    // Legacy and prehashed modes are not interchangeable.
    auto legacy_raw = base::base64_decode(legacy.substr(legacy.find('\n') + 1, 100)).value();
    // Relabels a legacy signature as prehashed. The verifier then checks it against the hash,
    // while it was made over the raw bytes.
    legacy_raw[1] = 'D';
    EXPECT_EQ(verify(data, base64(with_line(legacy, 1, base::base64_encode(legacy_raw))), pub),
              failed);
}

TEST_F(Minisign, AnotherKeyIsNamedFirst) {
    EXPECT_EQ(
        verify(data, base64(other->sign(data)), key->pubkey_setting()),
        "SignatureCheck: The signature was created with a different key than the one provided");
    // Even over bytes the signature does not cover: the key id is checked first.
    EXPECT_EQ(
        verify("other", base64(other->sign(data)), key->pubkey_setting()),
        "SignatureCheck: The signature was created with a different key than the one provided");
}

TEST_F(Minisign, UnreadableTexts) {
    const std::string pub = key->pubkey_setting();
    const std::string sig = key->sign(data);
    // The signature text is passed without its base64 layer. Calling rfind with position 0 tests
    // for a prefix, so the details after it are not pinned.
    EXPECT_EQ(verify(data, sig, pub).rfind("Base64Decode: Invalid symbol", 0), 0u)
        << verify(data, sig, pub);
    EXPECT_EQ(verify(data, base64(sig), key->public_text()).rfind("Base64Decode: ", 0), 0u);

    // The bytes FF and FE never occur in UTF-8, so base64 decoding succeeds and the step from
    // bytes to text fails, with a different error.
    const std::string not_utf8 = base64("\xff\xfe\n");
    EXPECT_EQ(verify(data, not_utf8, pub),
              "SignatureText: The signature " + not_utf8 +
                  " could not be decoded, please check if it is a valid base64 string. The "
                  "signature must be the contents of the `.sig` file generated by the Vireo "
                  "bundler, as a string.");
    // The public key goes through the same decoding, so the same wording appears, quoting the
    // key's text.
    EXPECT_EQ(
        verify(data, base64(sig), not_utf8).rfind("SignatureText: The signature " + not_utf8, 0),
        0u);

    // Key texts that do not hold a usable key.
    const std::string key_line = key->public_text().substr(key->public_text().find('\n') + 1);
    auto raw = base::base64_decode(key_line.substr(0, key_line.find('\n'))).value();
    // Alters the key's algorithm but not its length, so the row using it reaches the algorithm
    // check.
    raw[0] = 'R';
    const std::pair<std::string, std::string> bad_keys[] = {
        {"only one line\n", "SignatureCheck: Invalid encoding in minisign data"},
        {"comment\nAAAA\n", "SignatureCheck: Invalid encoding in minisign data"},
        {"comment\n!!!!\n", "SignatureCheck: Invalid encoding in minisign data"},
        {"comment\n" + base::base64_encode(raw) + "\n",
         "SignatureCheck: This signature algorithm is not supported by this implementation"},
        {"", "SignatureCheck: Invalid encoding in minisign data"},
    };
    for (const auto& [text, error] : bad_keys) {
        SCOPED_TRACE(text);
        EXPECT_EQ(verify(data, base64(sig), base64(text)), error);
    }
}

TEST_F(Minisign, PrehashedFormIsRecognised) {
    const std::string data = "installer";
    EXPECT_TRUE(is_prehashed_signature(base64(key->sign(data))));
    EXPECT_FALSE(is_prehashed_signature(base64(key->sign(data, true))));
    // Text that cannot be read is answered with false, not with an error.
    EXPECT_FALSE(is_prehashed_signature("not base64!"));
    EXPECT_FALSE(is_prehashed_signature(""));
}

// A signature is for the release its trusted comment names, and only that.
TEST(SignedFor, TheCommentNamesTheRelease) {
    // Words in the comment are split by a space or a tab. A file or version that is not mentioned
    // sets no condition, but one that is mentioned must match in full: setup.ms does not fit
    // setup.msi, and 0.1.6-rc.1 is not 0.1.6. Naming two versions is refused even when one of them
    // fits.
    struct Case {
        std::string comment, version, file;
        bool fits;
    } cases[] = {
        {"file:setup.msi version:0.1.6", "0.1.6", "setup.msi", true},
        {"file:setup.msi\tversion:0.1.6", "0.1.6", "setup.msi", true},
        {"version:0.1.6", "0.1.6", "anything.msi", true},
        {"file:setup.msi", "9.9.9", "setup.msi", true},
        {"timestamp:1700000000\tfile:setup.msi", "0.1.6", "setup.msi", true},
        {"timestamp:1", "9.9.9", "x.msi", true},
        {"", "0.1.6", "setup.msi", true},
        {"file:setup.msi version:0.1.4", "0.1.9", "setup.msi", false},
        {"version:0.1.4", "0.1.9", "setup.msi", false},
        {"file:old.msi version:0.1.6", "0.1.6", "setup.msi", false},
        {"file:setup.msi version:0.1.6", "0.1.6", "setup.ms", false},
        {"file: version:0.1.6", "0.1.6", "setup.msi", false},
        {"version:", "0.1.6", "setup.msi", false},
        {"version:0.1.6-rc.1", "0.1.6", "setup.msi", false},
        {"version:0.1.6 version:0.1.9", "0.1.9", "setup.msi", false},
        {"version:0.1.6", "not a version", "setup.msi", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(signed_for(c.comment, c.version, c.file), c.fits)
            << c.comment << " for " << c.version << " " << c.file;
}

TEST(Utf8, Validation) {
    // The refused rows are a cut-off two-byte sequence, an overlong form of '/', the surrogate
    // U+D800, U+110000 (one past the last code point), a lone continuation byte and a cut-off
    // three-byte sequence.
    const std::pair<std::string, bool> cases[] = {
        {"plain", true},     {"\xc3\xa9", true},      {"\xf0\x9f\x98\x80", true},  {"\xc3", false},
        {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\x80", false},
        {"\xe2\x82", false},
    };
    for (const auto& [s, ok] : cases) EXPECT_EQ(base::is_utf8(bytes(s)), ok) << s;
}

}  // namespace
}  // namespace dh::update
