/*
 * Feeds small JSON documents to the reader of the updater settings and checks what comes back:
 * defaults, the two spellings of a key, endpoint templates, error texts and the rule on https.
 * Most tests go through read, which parses the text and calls read_updater_settings; that step
 * accepts a plain http endpoint and leaves its refusal to check_transport. The last test uses
 * init_updater_settings, which reports failures of both kinds. Error texts are compared whole, so
 * rewording one in the reader means changing it here too.
 */
#include "update/settings.hpp"

#include "base/semver.hpp"
#include "update/service.hpp"

#include <gtest/gtest.h>

namespace dh::update {
namespace {

// A parse failure gets the prefix "not JSON: ", so a typo in a test's own text can't pass for an
// error of the reader. The duplicate field errors expected below carry no such prefix: repeated
// keys have to survive parse_json for the reader to see them.
std::expected<UpdaterSettings, std::string> read(std::string_view text) {
    auto doc = base::parse_json(text);
    if (!doc) return std::unexpected("not JSON: " + doc.error());
    return read_updater_settings(*doc);
}

// Only `pubkey` is given, so whatever else is read here has to come from a default.
TEST(Settings, Defaults) {
    auto s = read(R"({"pubkey":"k"})");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_TRUE(s->endpoints.empty());
    EXPECT_EQ(s->pubkey, "k");
    // `windows` itself stays unset; the two accessors below supply Passive and an empty list in
    // its place.
    EXPECT_FALSE(s->windows.has_value());
    EXPECT_EQ(s->windows_install_mode(), WindowsInstallMode::Passive);
    EXPECT_TRUE(s->installer_args().empty());
    EXPECT_FALSE(s->insecure_transport || s->accept_invalid_certs || s->accept_invalid_hostnames);
    EXPECT_FALSE(s->hand_off_at_once);
}

// Runs the same settings twice, once in camelCase and once with dashes, against one set of
// expectations. The keys `unknown` and `x` show that unknown keys are skipped, at the top level
// and inside `windows`.
TEST(Settings, EveryKeyAndAlias) {
    for (bool alias : {false, true}) {
        SCOPED_TRACE(alias ? "aliases" : "names");
        std::string text =
            alias ? R"({"endpoints":["https://u.example/{{target}}/{{arch}}?v={{current_version}}"],
                       "pubkey":"k","unknown":1,
                       "windows":{"install-mode":"quiet","installer-args":["/a","b c"],"x":true},
                       "dangerous-insecure-transport-protocol":true,
                       "dangerous-accept-invalid-certs":true,
                       "dangerous-accept-invalid-hostnames":true,
                       "hand-off-at-once":true})"
                  : R"({"endpoints":["https://u.example/{{target}}/{{arch}}?v={{current_version}}"],
                       "pubkey":"k","unknown":1,
                       "windows":{"installMode":"quiet","installerArgs":["/a","b c"],"x":true},
                       "dangerousInsecureTransportProtocol":true,
                       "dangerousAcceptInvalidCerts":true,
                       "dangerousAcceptInvalidHostnames":true,
                       "handOffAtOnce":true})";
        auto s = read(text);
        ASSERT_TRUE(s.has_value()) << s.error();
        ASSERT_EQ(s->endpoints.size(), 1u);
        // The braces must come back as written, not percent-encoded, since fill_url_template works
        // on this text later.
        EXPECT_EQ(s->endpoints[0].text(),
                  "https://u.example/{{target}}/{{arch}}?v={{current_version}}");
        EXPECT_EQ(s->windows_install_mode(), WindowsInstallMode::Quiet);
        EXPECT_EQ(s->installer_args(), (std::vector<std::string>{"/a", "b c"}));
        EXPECT_TRUE(s->insecure_transport && s->accept_invalid_certs &&
                    s->accept_invalid_hostnames && s->hand_off_at_once);
    }
    // With the quiet case above and the passive default, this covers the three modes. An empty
    // `windows` object is not the same as a missing one, yet it must give Passive too.
    EXPECT_EQ(read(R"({"pubkey":"k","windows":{"installMode":"basicUi"}})")->windows_install_mode(),
              WindowsInstallMode::BasicUi);
    EXPECT_EQ(read(R"({"pubkey":"k","windows":{}})")->windows_install_mode(),
              WindowsInstallMode::Passive);
}

// Placeholders may stand anywhere, the host included; they are checked as a
// URL once filled in.
TEST(Settings, EndpointsWithPlaceholdersInTheHost) {
    struct Case {
        const char* endpoint;
        std::string scheme;  // empty: refused
        const char* filled;  // with linux, x86_64, 0.1.5 and deb
    };
    // The third case, traced: `u{{current_version}}.example` filled with 0.1.5 gives
    // `u0.1.5.example`. The fourth has no placeholder and shows the clean-up: outer spaces are
    // dropped and the inner one becomes `%20`. The last two are refused on reading, one for a
    // space in the host, the other for a placeholder name that isn't known.
    const Case cases[] = {
        {"https://{{target}}.updates.example/latest.json", "https",
         "https://linux.updates.example/latest.json"},
        {"https://{{target}}-{{arch}}.updates.example:8443/{{bundle_type}}/latest.json", "https",
         "https://linux-x86_64.updates.example:8443/deb/latest.json"},
        {"http://u{{current_version}}.example/", "http", "http://u0.1.5.example/"},
        {"  https://u.example/a b/latest.json  ", "https", "https://u.example/a%20b/latest.json"},
        {"https://{{target}} x.example/", "", ""},
        {"https://{{nope}}.example/", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // dump writes the endpoint as a quoted and escaped JSON string, so a case can hold any
        // character without breaking the document around it.
        auto s = read(std::string(R"({"pubkey":"k","endpoints":[)") +
                      base::Json(c.endpoint).dump() + "]}");
        if (c.scheme.empty()) {
            EXPECT_FALSE(s.has_value());
            continue;
        }
        ASSERT_TRUE(s.has_value()) << s.error();
        // The scheme must be readable while placeholders still stand in the host, as the transport
        // rule is applied to the unfilled endpoint.
        EXPECT_EQ(s->endpoints[0].scheme(), c.scheme);
        const auto version = base::Version::parse("0.1.5");
        ASSERT_TRUE(version.has_value());
        EXPECT_EQ(fill_url_template(s->endpoints[0].text(), *version, "linux", "x86_64", "deb"),
                  c.filled);
    }
    // The scheme rule still holds for such an endpoint.
    auto insecure = read(R"({"pubkey":"k","endpoints":["http://{{target}}.example/"]})");
    // Reading succeeds although the endpoint is plain http; the refusal comes from check_transport
    // alone.
    ASSERT_TRUE(insecure.has_value());
    EXPECT_FALSE(check_transport(*insecure).has_value());
}

TEST(Settings, Failures) {
    // A name and its alias count as one field, so giving both is a duplicate, reported under the
    // camelCase name. Values are not converted: `Passive` fails on its capital letter, and the
    // integer 1 does not stand for true.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"endpoints":[]})", "missing field `pubkey`"},
        {R"({"pubkey":"a","pubkey":"b"})", "duplicate field `pubkey`"},
        {R"({"pubkey":"a","endpoints":[],"endpoints":[]})", "duplicate field `endpoints`"},
        {R"({"pubkey":"a","dangerousAcceptInvalidCerts":true,"dangerous-accept-invalid-certs":true})",
         "duplicate field `dangerousAcceptInvalidCerts`"},
        {R"({"pubkey":"a","windows":{"installMode":"quiet","install-mode":"quiet"}})",
         "duplicate field `installMode`"},
        {R"({"pubkey":"a","windows":{"installerArgs":[],"installerArgs":[]}})",
         "duplicate field `installerArgs`"},
        {R"({"pubkey":"a","windows":{"installMode":"full"}})",
         "unknown variant `full`, expected one of `basicUi`, `quiet`, `passive`"},
        {R"({"pubkey":"a","windows":{"installMode":"Passive"}})",
         "unknown variant `Passive`, expected one of `basicUi`, `quiet`, `passive`"},
        {R"({"pubkey":"a","dangerousInsecureTransportProtocol":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"pubkey":"a","handOffAtOnce":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"pubkey":"a","endpoints":"https://u.example/"})",
         "invalid type: string \"https://u.example/\", expected a sequence"},
        {R"({"pubkey":"a","endpoints":["nope"]})",
         "invalid value: string \"nope\", expected a URL: Bad scheme"},
        {R"({"pubkey":5})", "invalid type: integer `5`, expected a string"},
        {R"([])", "invalid type: sequence, expected struct Config"},
        // A next key that could never verify is found at once, not when needed.
        {R"({"pubkey":"a","nextPubkey":""})",
         "invalid `nextPubkey`: expected a minisign public key (Base64 of the key file)"},
        {R"({"pubkey":"a","nextPubkey":"bm90IGEga2V5"})",
         "invalid `nextPubkey`: expected a minisign public key (Base64 of the key file)"},
        {R"({"pubkey":"a","nextPubkey":["k"]})",
         "invalid `nextPubkey`: expected a minisign public key (Base64 of the key file)"},
        {R"({"pubkey":"a","nextPubkey":"k","nextPubkey":"k"})", "duplicate field `nextPubkey`"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto s = read(text);
        // A text that is accepted gives an empty string here, which equals none of the expected
        // errors, so wrongly accepting one fails the test.
        EXPECT_EQ(s ? std::string() : s.error(), error);
    }
}

TEST(Settings, HttpsRule) {
    // Must outlive the cases below, which keep pointers into it through c_str.
    const std::string insecure =
        "The configured updater endpoint must use a secure protocol like `https`.";
    struct Case {
        const char* text;
        const char* error;  // empty when it is accepted
    };
    // One http endpoint among https ones is enough for a refusal, and ftp is refused like http.
    // Setting the flag to false is the same as leaving it out.
    const Case cases[] = {
        {R"({"pubkey":"k","endpoints":["https://u.example/latest.json"]})", ""},
        {R"({"pubkey":"k","endpoints":["http://u.example/latest.json"]})", insecure.c_str()},
        {R"({"pubkey":"k","endpoints":["https://a.example/","http://b.example/"]})",
         insecure.c_str()},
        {R"({"pubkey":"k","endpoints":["ftp://u.example/latest.json"]})", insecure.c_str()},
        {R"({"pubkey":"k","endpoints":["http://u.example/"],"dangerousInsecureTransportProtocol":true})",
         ""},
        {R"({"pubkey":"k","endpoints":["http://u.example/"],"dangerousInsecureTransportProtocol":false})",
         insecure.c_str()},
        {R"({"pubkey":"k","pubkey":"k"})", "duplicate field `pubkey`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = init_updater_settings(base::parse_json(c.text).value());
        // The duplicate field case shows that an error of the reader passes through with its text
        // unchanged.
        EXPECT_EQ(s ? std::string() : s.error().text(), c.error);
        // The kind is checked for the transport refusals only; for other failures just the text is
        // fixed.
        if (!s && std::string(c.error) == insecure) {
            EXPECT_EQ(s.error().kind(), UpdateErrorKind::InsecureTransport);
        }
    }
}

}  // namespace
}  // namespace dh::update
