/*
 * Feeds literal JSON documents to read_manifest and compares the values it returns, or its exact
 * error text, with what is expected. Each document goes through read(), which joins parse failures
 * and manifest failures into one std::expected, so a table row can hold either an accepted value
 * or an error line. Rows that are about some other member splice in kFlat, the url and signature
 * pair that completes a flat document, so that only the member under test can go wrong. The tests
 * share no mutable state and may run in any order.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

namespace dh::update {
namespace {

std::expected<ReleaseManifest, std::string> read(std::string_view text) {
    auto doc = base::parse_json(text);
    // The prefix keeps a typing slip in a test document apart from a refusal by read_manifest,
    // whose messages are compared word for word.
    if (!doc) return std::unexpected("not JSON: " + doc.error());
    return read_manifest(*doc);
}

// Holds bare members without braces or outer commas, so each user adds those. It is wrapped in
// std::string where it is joined to a literal, because two character pointers cannot be added.
constexpr const char* kFlat = R"("url":"https://dl.example/app.msi","signature":"c2ln")";

TEST(Manifest, ReadsTheFlatShape) {
    auto m = read(R"({"version":"v0.1.6","notes":"Fixes","pub_date":"2024-05-01T10:00:00Z",)" +
                  std::string(kFlat) + R"(,"extra":{"ignored":[1,2]}})");
    // gtest evaluates the streamed part only when the assertion fails, so error() is called only
    // when there is no value. ASSERT rather than EXPECT ends the test here, before m is
    // dereferenced below.
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->version.to_string(), "0.1.6");
    EXPECT_EQ(m->notes, "Fixes");
    ASSERT_TRUE(m->pub_date.has_value());
    EXPECT_EQ(m->pub_date->to_string(), "2024-05-01T10:00:00Z");
    // The flat pair is not turned into a platforms map; platform() answers from it directly.
    EXPECT_FALSE(m->platforms.has_value());
    // Every key finds the flat pair.
    for (const char* key : {"windows-x86_64", "anything"}) {
        auto p = m->platform(key);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->url.text(), "https://dl.example/app.msi");
        EXPECT_EQ(p->signature, "c2ln");
    }
    // Members the reader does not know are no error and stay reachable in raw_json: index 1 of
    // [1,2] is 2.
    EXPECT_EQ(m->raw_json["extra"]["ignored"][1], 2);
}

TEST(Manifest, ReadsThePerPlatformShape) {
    // The top-level url has the wrong type, yet the document is accepted because platforms is
    // present. The two entries show both spellings of a platform: an object, whose unknown member
    // x is ignored, and an array holding the url and then the signature.
    auto m = read(R"({"version":"1.0.0","notes":null,"pub_date":null,"url":5,
        "platforms":{"windows-x86_64":{"url":"https://dl.example/w.msi","signature":"s1","x":1},
                     "linux-x86_64":["https://dl.example/l.AppImage","s2"]}})");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_FALSE(m->notes.has_value());
    EXPECT_FALSE(m->pub_date.has_value());
    ASSERT_TRUE(m->platforms.has_value());
    EXPECT_EQ(m->platform("windows-x86_64")->signature, "s1");
    EXPECT_EQ(m->platform("linux-x86_64")->url.text(), "https://dl.example/l.AppImage");
    // Keys match exactly: another letter case finds nothing, and a longer key does not fall back
    // to the shorter one it starts with.
    EXPECT_FALSE(m->platform("Windows-x86_64").has_value());
    EXPECT_FALSE(m->platform("windows-x86_64-msi").has_value());
}

TEST(Manifest, VersionSpellings) {
    struct Case {
        std::string doc;
        const char* result;  // version text, or the error
    };
    // A member called name counts as version, so giving both, or either one twice, is a duplicate
    // of `version`. Leading lowercase v letters are dropped, even three of them, but a capital V
    // is refused. A leading zero is an error in the major number (00.1.6) and allowed in build
    // metadata (1.0.0+01).
    const Case cases[] = {
        {R"({"version":"v0.1.6",)" + std::string(kFlat) + "}", "0.1.6"},
        {R"({"version":"vvv1.2.0",)" + std::string(kFlat) + "}", "1.2.0"},
        {R"({"name":"0.2.0",)" + std::string(kFlat) + "}", "0.2.0"},
        {R"({"version":"1.0.0+01",)" + std::string(kFlat) + "}", "1.0.0+01"},
        {"{" + std::string(kFlat) + "}", "missing field `version`"},
        {R"({"name":"0.2.0","version":"0.2.0",)" + std::string(kFlat) + "}",
         "duplicate field `version`"},
        {R"({"version":"0.2.0","version":"0.2.0",)" + std::string(kFlat) + "}",
         "duplicate field `version`"},
        {R"({"name":"0.2.0","name":"0.2.0",)" + std::string(kFlat) + "}",
         "duplicate field `version`"},
        {R"({"version":"0.1",)" + std::string(kFlat) + "}",
         "unexpected end of input while parsing minor version number"},
        {R"({"version":"00.1.6",)" + std::string(kFlat) + "}",
         "invalid leading zero in major version number"},
        {R"({"version":"V1.0.0",)" + std::string(kFlat) + "}",
         "unexpected character 'V' while parsing major version number"},
        {R"({"version":1,)" + std::string(kFlat) + "}",
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto m = read(c.doc);
        EXPECT_EQ(m ? m->version.to_string() : m.error(), c.result);
    }
}

TEST(Manifest, Failures) {
    // An empty second member means the document is accepted, as with the repeated unknown x. A
    // null platforms counts as absent, so the flat pair is looked for next, and a null url counts
    // as not set. When both url and signature are missing, url is the one reported. Inside a
    // platform entry the same gaps have the shorter "missing field" wording.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"version":"1.0.0"})", "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.0","signature":"s"})",
         "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.0","url":"https://a.example/x"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"1.0.0","platforms":null,"url":null,"signature":"s"})",
         "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.0","notes":"a","notes":"b",)" + std::string(kFlat) + "}",
         "duplicate field `notes`"},
        {R"({"version":"1.0.0","x":1,"x":2,)" + std::string(kFlat) + "}", ""},
        {R"({"version":"1.0.0","platforms":{"w":{"signature":"s"}}})", "missing field `url`"},
        {R"({"version":"1.0.0","platforms":{"w":{"url":"https://a.example/"}}})",
         "missing field `signature`"},
        {R"({"version":"1.0.0","platforms":{"w":{"url":"https://a.example/","url":"https://b.example/","signature":"s"}}})",
         "duplicate field `url`"},
        {R"({"version":"1.0.0","platforms":{"w":["https://a.example/"]}})",
         "invalid length 1, expected struct PlatformRelease with 2 elements"},
        {R"({"version":"1.0.0","platforms":{"w":["https://a.example/","s","x"]}})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"version":"1.0.0","platforms":{"w":{"url":"not a url","signature":"s"}}})",
         "invalid value: \"not a url\", expected a URL: Bad scheme"},
        {R"({"version":"1.0.0","platforms":[]})", "invalid type: sequence, expected a map"},
        {R"({"version":"1.0.0","notes":7,)" + std::string(kFlat) + "}",
         "invalid type: integer `7`, expected a string"},
        {R"("1.0.0")", "invalid type: string \"1.0.0\", expected struct ReleaseManifest"},
    };
    for (const auto& [doc, error] : cases) {
        SCOPED_TRACE(doc);
        auto m = read(doc);
        // Success is mapped to the empty string, so one comparison covers accepted and refused
        // rows.
        EXPECT_EQ(m ? std::string() : m.error(), error);
    }
}

TEST(Manifest, PubDate) {
    // Each pair is the date as served and then its normalised text or the error. The offset is
    // kept, not converted: 10:00:00+02:00 stays at 10:00. Twelve fraction digits come back as
    // nine. February 29 passes in 2024, a leap year, and fails in 2023. An offset needs its colon,
    // so +0200 fails at the offset minute.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01 10:00:00+02:00", "2024-05-01T10:00:00+02:00"},
        {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
        {"2024-05-01_10:00:00-00:30", "2024-05-01T10:00:00-00:30"},
        // A separator is one character, however many bytes it takes.
        {"2024-05-01\u00e910:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01\u20ac10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01\U0001F68010:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01\u00e910:00",
         "invalid value for `pub_date`: the 'second' component could "
         "not be parsed"},
        {"2024-02-29T23:59:59.123456789123Z", "2024-02-29T23:59:59.123456789Z"},
        {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.5Z"},
        {"2024-05-01 10:00",
         "invalid value for `pub_date`: the 'second' component could not be parsed"},
        {"2024-05-01T10:00:00",
         "invalid value for `pub_date`: the 'offset hour' component could not be parsed"},
        {"2024-13-01T10:00:00Z",
         "invalid value for `pub_date`: the 'month' component is out of range"},
        {"2023-02-29T10:00:00Z",
         "invalid value for `pub_date`: the 'day' component is out of range"},
        {"2024-05-01T24:00:00Z",
         "invalid value for `pub_date`: the 'hour' component is out of range"},
        {"2024-05-01T10:60:00Z",
         "invalid value for `pub_date`: the 'minute' component is out of range"},
        {"2024-05-01T10:00:00.Z",
         "invalid value for `pub_date`: the 'subsecond' component could not be parsed"},
        {"2024-05-01T10:00:00+24:00",
         "invalid value for `pub_date`: the 'offset hour' component is out of range"},
        {"2024-05-01T10:00:00+02:60",
         "invalid value for `pub_date`: the 'offset minute' component is out of range"},
        {"2024-05-01T10:00:00+0200",
         "invalid value for `pub_date`: the 'offset minute' component could not be parsed"},
        {"24-05-01T10:00:00Z",
         "invalid value for `pub_date`: the 'year' component could not be parsed"},
        {"2024-05-01T10:00:00Zjunk",
         "invalid value for `pub_date`: unexpected trailing characters; the end of input was "
         "expected"},
        {"2024-05-01", "invalid value for `pub_date`: the 'hour' component could not be parsed"},
    };
    for (const auto& [date, result] : cases) {
        SCOPED_TRACE(date);
        auto m =
            read(R"({"version":"1.0.0","pub_date":")" + std::string(date) + "\"," + kFlat + "}");
        EXPECT_EQ(m ? m->pub_date->to_string() : m.error(), result);
    }
}

TEST(Manifest, ArrayForms) {
    // Array elements go by position: version, notes, pub_date, platforms, url, signature. With
    // platforms given, the last two may be null.
    auto m = read(R"(["v1.2.3","notes",null,{"w":["https://a.example/w.msi","s"]},null,null])");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->version.to_string(), "1.2.3");
    EXPECT_EQ(m->notes, "notes");
    EXPECT_EQ(m->platform("w")->signature, "s");

    // Here platforms is null and the last two positions form the flat pair, so any key finds it.
    auto flat = read(R"(["1.2.3",null,"2024-05-01T10:00:00Z",null,"https://a.example/x","sig"])");
    ASSERT_TRUE(flat.has_value()) << flat.error();
    EXPECT_EQ(flat->platform("any")->signature, "sig");

    // Six elements are required even where null would do. Too few and too many give different
    // messages.
    EXPECT_EQ(read(R"(["1.2.3",null,null,null,"https://a.example/x"])").error(),
              "invalid length 5, expected struct ReleaseManifest with 6 elements");
    EXPECT_EQ(read(R"([])").error(),
              "invalid length 0, expected struct ReleaseManifest with 6 elements");
    EXPECT_EQ(read(R"(["1.2.3",null,null,null,"https://a.example/x","s",1])").error(),
              "invalid length 7, expected fewer elements in array");
}

TEST(Manifest, HostileDocumentsFailCleanly) {
    // The 5000 brackets are never closed, so this text is invalid at any depth limit. What matters
    // is that the parser returns an error instead of exhausting the stack.
    std::string deep = R"({"version":"1.0.0","notes":)" + std::string(5000, '[');
    auto doc = base::parse_json(deep);
    EXPECT_FALSE(doc.has_value());
    // These 100 brackets are balanced, so the text is well-formed JSON. The test accepts a refusal
    // from either the parser or the manifest reader, since an array nested like this is no
    // platform entry.
    std::string nested_platform = R"({"version":"1.0.0","platforms":{"w":)" +
                                  std::string(100, '[') + std::string(100, ']') + "}}";
    auto m = read(nested_platform);
    ASSERT_FALSE(m.has_value());
}

}  // namespace
}  // namespace dh::update
