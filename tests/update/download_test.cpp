#include "update/download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "env.hpp"
#include "files.hpp"
#include "fixture_server.hpp"
#include "minisign_key.hpp"
#include "run.hpp"
#include "unnamed.hpp"

namespace dh::update {
namespace {

using nlohmann::json;

class Download : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new test::FixtureServer();
        key = new test::MinisignKey();
    }
    static void TearDownTestSuite() {
        delete server;
        delete key;
    }

    AvailableUpdate update(const std::string& url, const std::string& signed_data) {
        AvailableUpdate u{"0.1.5",
                          "0.1.6",
                          std::nullopt,
                          std::nullopt,
                          "linux",
                          base::Url::parse(url).value(),
                          test::base64(key->sign(signed_data)),
                          base::Json::object(),
                          std::nullopt,
                          {},
                          {key->pubkey_setting()}};
        std::string ca = server->ca_file;
        u.carried.configure_client = [ca](ClientSettings& s) { s.ca_file = ca; };
        return u;
    }

    struct Outcome {
        std::expected<platform::UnnamedFile, UpdateError> result;
        std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
        int finished = 0;
        std::string text() const {
            return result ? test::contents(*result) : result.error().text();
        }
    };

    // Every piece announced against the whole size, and their sum that size.
    static void expect_progress_of(const Outcome& o, std::size_t size) {
        std::size_t sum = 0;
        for (auto [n, total] : o.chunks) {
            sum += n;
            EXPECT_EQ(total, size);
        }
        EXPECT_EQ(sum, size);
    }

    Outcome run(const AvailableUpdate& u) {
        Outcome o{std::unexpected(UpdateError::io("not run")), {}, 0};
        o.result = test::run_sync(download(
            u,
            [&](std::size_t n, std::optional<std::uint64_t> total) {
                o.chunks.emplace_back(n, total);
            },
            [&] { ++o.finished; }));
        return o;
    }

    static test::FixtureServer* server;
    static test::MinisignKey* key;
    test::TempDir tmp;
    // The download's unnamed file is made in the temporary folder.
    test::ScopedEnv temp_here{{{"TMPDIR", tmp.path()}}};
};
test::FixtureServer* Download::server = nullptr;
test::MinisignKey* Download::key = nullptr;

std::string installer(std::size_t size) {
    std::string s = "MZ";
    for (std::size_t i = 2; i < size; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

std::string header(const json& request, const std::string& name) {
    for (const auto& [k, v] : request["headers"].items()) {
        std::string lower = k;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name) return v;
    }
    return "";
}

TEST_F(Download, VerifiedBytesWithProgress) {
    const std::string body = installer(300000);
    server->set_routes({{"/i.msi", {{"body", body}, {"chunk_size", 65536}}}});
    auto o = run(update(server->https("/i.msi"), body));
    ASSERT_TRUE(o.result.has_value()) << o.result.error().text();
    EXPECT_EQ(o.text(), body);
    EXPECT_EQ(o.finished, 1);
    expect_progress_of(o, body.size());
    auto req = server->requests().back();
    EXPECT_EQ(req["headers"]["Accept"], "application/octet-stream");
}

// The bytes go to the temporary folder as they arrive, under no name: while
// they come, after a signature that fails and once verified, the folder
// lists nothing. Only the install names them.
TEST_F(Download, NoByteHasANameBeforeTheInstallNamesIt) {
    const std::string body = installer(300000);
    server->set_routes({{"/i.msi", {{"body", body}, {"chunk_size", 65536}}}});
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
            names.push_back(e.path().filename().string());
        return names;
    };
    for (bool signed_by_us : {false, true}) {
        SCOPED_TRACE(signed_by_us);
        std::vector<std::vector<std::string>> while_coming;
        auto o = test::run_sync(download(
            update(server->https("/i.msi"), signed_by_us ? body : "another body"),
            [&](std::size_t, std::optional<std::uint64_t>) { while_coming.push_back(listing()); },
            nullptr));
        EXPECT_EQ(o.has_value(), signed_by_us);
        EXPECT_GE(while_coming.size(), 2u);
        for (const auto& seen : while_coming) EXPECT_EQ(seen, std::vector<std::string>{});
        EXPECT_EQ(listing(), std::vector<std::string>{});
        if (!o) continue;
        ASSERT_TRUE(o->name_as(tmp.file("named.msi")).has_value());
        EXPECT_TRUE(test::read_file(tmp.file("named.msi")) == body);
        EXPECT_EQ(listing(), std::vector<std::string>{"named.msi"});
    }
}

// The system's roots are looked up in their hashed folder first, so a
// connection reads only the roots its chain names; the whole bundle is
// loaded, and the request made again, only when the folder cannot verify
// the server. What verifies is what the two together verify, and a server
// neither vouches for fails as it always did.
TEST_F(Download, SystemRootsComeFromTheirFolderThenTheWholeBundle) {
    server->set_routes({{"/roots", {{"body", "ok"}}}});
    test::TempDir roots;
    const std::string with = roots.file("with"), without = roots.file("without");
    std::filesystem::create_directory(with);
    std::filesystem::create_directory(without);
    // Named as OpenSSL looks a root up: its subject's hash.
    std::string hash;
    if (FILE* p = ::popen(("openssl x509 -hash -noout -in " + server->ca_file).c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, p) != nullptr) hash = line;
        ::pclose(p);
    }
    ASSERT_GE(hash.size(), 8u);
    std::filesystem::copy_file(server->ca_file, with + "/" + hash.substr(0, 8) + ".0");
    const std::string system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    auto fetch = [&](std::optional<std::string> folder, std::optional<std::string> bundle,
                     std::optional<std::string> ca_file) {
        ClientSettings s;
        s.system_ca_path = std::move(folder);
        s.system_ca_bundle = std::move(bundle);
        s.ca_file = std::move(ca_file);
        auto client = HttpClient::build(s).value();
        auto task = [](HttpClient c, base::Url url) -> asio::awaitable<std::string> {
            auto r = co_await c.get(url, {});
            if (!r) co_return r.error();
            auto body = co_await r->read_all(1024);
            co_return body ? std::string(body->begin(), body->end()) : body.error();
        };
        return test::run_sync(task(client, base::Url::parse(server->https("/roots")).value()));
    };
    // In the folder: the bundle is never read (here it is not even there).
    EXPECT_EQ(fetch(with, roots.file("no-bundle.crt"), std::nullopt), "ok");
    // Only in the bundle: asked again with it.
    EXPECT_EQ(fetch(without, server->ca_file, std::nullopt), "ok");
    // In neither: the failure of a client given the bundle alone.
    const std::string alone = fetch(std::nullopt, std::nullopt, system_bundle);
    EXPECT_TRUE(alone.starts_with("error sending request for url (")) << alone;
    EXPECT_EQ(fetch(without, system_bundle, std::nullopt), alone);
}

// A reader slower than the network: the transfer pauses while more than a
// few MiB wait for it, and resumes; every byte arrives once, in order. While
// the reader is held up, the server can have sent only what the client's
// buffer and the socket's hold, far less than the body.
TEST_F(Download, ASlowReaderPausesTheTransferAndGetsEveryByte) {
    std::string body = installer(64u << 20);
    for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>(i / 4093);
    const std::string file = tmp.file("big.msi");
    test::write_file(file, body);
    server->set_routes({{"/big.msi", {{"body_file", file}, {"chunk_size", 1 << 20}}}});
    auto sent_so_far = [&] {
        for (const json& r : server->requests())
            if (r["path"] == "/big.msi") return r["body_sent"].get<std::uint64_t>();
        return std::uint64_t{0};
    };
    std::size_t pieces = 0;
    std::uint64_t sent_while_held = 0;
    auto result = test::run_sync(download(
        update(server->https("/big.msi"), body),
        [&](std::size_t, std::optional<std::uint64_t>) {
            // Held up long enough for an unpaused transfer to finish.
            if (pieces++ == 0) {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                sent_while_held = sent_so_far();
            }
        },
        nullptr));
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_TRUE(test::contents(*result) == body);
    EXPECT_GT(sent_while_held, 0u);
    EXPECT_LT(sent_while_held, body.size() / 2);
}

// The update with one more change to its client's settings.
AvailableUpdate with_client(AvailableUpdate u, std::function<void(ClientSettings&)> change) {
    auto before = u.carried.configure_client;
    u.carried.configure_client = [before, change](ClientSettings& s) {
        if (before) before(s);
        change(s);
    };
    return u;
}

// A reader that sleeps `pause` in its second piece makes the transfer wait
// (paused): the download still completes whole.
void expect_a_slow_reader_is_no_slow_peer(AvailableUpdate u, std::size_t size,
                                          std::chrono::milliseconds pause) {
    int pieces = 0;
    auto slow_reader = test::run_sync(download(
        std::move(u),
        [&](std::size_t, std::optional<std::uint64_t>) {
            if (pieces++ == 1) std::this_thread::sleep_for(pause);
        },
        nullptr));
    ASSERT_TRUE(slow_reader.has_value()) << slow_reader.error().text();
    EXPECT_EQ(slow_reader->size(), size);
}

// A server that trickles bytes cannot hold the download open: under a byte a
// second for the stall limit ends it. A reader that makes the transfer wait
// (paused) is not a stall.
TEST_F(Download, TricklingServerIsAStallButASlowReaderIsNot) {
    const std::string body = installer(12u << 20);
    server->set_routes({{"/trickle", {{"body", body}, {"chunk_size", 1}, {"chunk_delay", 30}}},
                        {"/fast", {{"body", body}, {"chunk_size", 1 << 20}}}});
    auto stall_after_1s = [](AvailableUpdate u) {
        return with_client(std::move(u),
                           [](ClientSettings& s) { s.stall_limit = std::chrono::seconds(1); });
    };
    auto trickle = run(stall_after_1s(update(server->https("/trickle"), body)));
    ASSERT_FALSE(trickle.result.has_value());
    EXPECT_EQ(trickle.result.error().kind(), UpdateErrorKind::HttpClient);
    EXPECT_TRUE(trickle.text().starts_with("error sending request for url (" +
                                           server->https("/trickle") + "): Operation too slow"))
        << trickle.text();
    EXPECT_EQ(trickle.finished, 0);
    // A stall is not a dropped connection: the server that trickles is not
    // given the time limit again.
    EXPECT_EQ(server->requests_for("/trickle").size(), 1u);

    // Longer than the window libcurl averages its speed over (about 6 s).
    expect_a_slow_reader_is_no_slow_peer(stall_after_1s(update(server->https("/fast"), body)),
                                         body.size(), std::chrono::milliseconds(8000));
}

// Above a byte a second, so never a stall, and still too slow: a host that
// drips, or sends bursts between pauses, averaging under the floor over the
// window, ends in one failure and is not asked again. A reader that makes
// the transfer wait is not counted against the peer.
TEST_F(Download, UnderTheRateFloorOverTheWindowEndsTheTransfer) {
    const std::string body = installer(400000);
    server->set_routes({{"/drip", {{"body", body}, {"chunk_size", 100}, {"chunk_delay", 0.2}}},
                        {"/bursts", {{"body", body}, {"chunk_size", 1500}, {"chunk_delay", 2}}},
                        {"/fast", {{"body", body}, {"chunk_size", 1 << 16}}}});
    auto floor_over_3s = [](AvailableUpdate u) {
        return with_client(std::move(u),
                           [](ClientSettings& s) { s.rate_window = std::chrono::seconds(3); });
    };
    for (const char* path : {"/drip", "/bursts"}) {
        SCOPED_TRACE(path);
        auto o = run(floor_over_3s(update(server->https(path), body)));
        ASSERT_FALSE(o.result.has_value());
        EXPECT_EQ(o.text(), "error sending request for url (" + server->https(path) +
                                "): the transfer averaged under 1024 bytes a second for 3 "
                                "seconds");
        EXPECT_EQ(server->requests_for(path).size(), 1u);
    }
    expect_a_slow_reader_is_no_slow_peer(floor_over_3s(update(server->https("/fast"), body)),
                                         body.size(), std::chrono::milliseconds(5000));
}

TEST_F(Download, NoLengthMeansNoTotal) {
    const std::string body = installer(100000);
    server->set_routes({{"/chunked", {{"body", body}, {"chunked", true}, {"chunk_size", 10000}}},
                        {"/close", {{"body", body}, {"no_length", true}}}});
    for (const char* path : {"/chunked", "/close"}) {
        SCOPED_TRACE(path);
        auto o = run(update(server->https(path), body));
        ASSERT_TRUE(o.result.has_value()) << o.result.error().text();
        EXPECT_EQ(o.text(), body);
        ASSERT_FALSE(o.chunks.empty());
        for (auto [n, total] : o.chunks) EXPECT_FALSE(total.has_value());
    }
}

TEST_F(Download, Failures) {
    const std::string body = installer(50000);
    server->set_routes({
        {"/missing", {{"status", 404}}},
        {"/teapot", {{"status", 599}}},
        {"/empty", {{"status", 204}}},
        {"/partial", {{"status", 206}, {"body", body}}},
        {"/tampered", {{"body", body + "!"}}},
        {"/missing-then-drop", {{"status", 404}, {"body", "gone"}, {"drop_after", 0}}},
        // More than any installer: refused before a byte is kept.
        {"/huge", {{"body", body}, {"headers", {{"Content-Length", "1073741825"}}}}},
    });
    struct Case {
        std::string path;
        std::string text;
        int finished;
    };
    const Case cases[] = {
        {"/missing", "`Download request failed with status: 404 Not Found`", 0},
        {"/teapot", "`Download request failed with status: 599 <unknown status code>`", 0},
        {"/empty", "The signature verification failed", 1},
        {"/partial", body, 1},
        {"/tampered", "The signature verification failed", 1},
        {"/missing-then-drop", "`Download request failed with status: 404 Not Found`", 0},
        {"/huge", "response body is larger than the limit of 1073741824 bytes", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto o = run(update(server->https(c.path), body));
        EXPECT_EQ(o.text(), c.text);
        EXPECT_EQ(o.finished, c.finished);
    }
}

TEST_F(Download, BrokenBodyNeverFinishes) {
    const std::string body = installer(200000);
    server->set_routes(
        {{"/drop", {{"body", body}, {"drop_after", 70000}, {"chunk_size", 10000}}},
         {"/drop-chunked",
          {{"body", body}, {"chunked", true}, {"drop_after", 0}, {"chunk_size", 10000}}}});
    for (const char* path : {"/drop", "/drop-chunked"}) {
        SCOPED_TRACE(path);
        auto o = run(update(server->https(path), body));
        ASSERT_FALSE(o.result.has_value());
        EXPECT_EQ(o.result.error().kind(), UpdateErrorKind::HttpClient);
        EXPECT_EQ(o.finished, 0);
    }
    auto refused = run(update("https://127.0.0.1:1/x.msi", body));
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.result.error().kind(), UpdateErrorKind::HttpClient);
    EXPECT_TRUE(refused.chunks.empty());
}

TEST_F(Download, ADroppedTransferResumesWhereItStopped) {
    const std::string body = installer(1 << 20);
    const std::string half = std::to_string(1 << 19);
    struct Case {
        std::string name;
        json resume;
        // What the second request asks for: its Range and If-Range, or none.
        std::string range, if_range;
        int requests;
    };
    const json tag = "\"v1\"";
    const std::string date = "Wed, 16 Dec 2026 10:00:00 GMT";
    const std::vector<Case> cases = {
        {"by its entity tag", {{"etag", tag}}, "bytes=" + half + "-", "\"v1\"", 2},
        {"by its date", {{"last_modified", date}}, "bytes=" + half + "-", date, 2},
        {"the tag before the date",
         {{"etag", tag}, {"last_modified", date}},
         "bytes=" + half + "-",
         "\"v1\"",
         2},
        // A weak tag cannot promise the same bytes; with nothing else, the
        // whole body again.
        {"by nothing usable", {{"etag", "W/\"v1\""}}, "", "", 2},
        // The server sends the whole body again: a restart from zero.
        {"whole body back", {{"etag", tag}, {"mode", "whole"}}, "bytes=" + half + "-", "\"v1\"", 2},
        // A part that does not start where asked is never spliced in.
        {"wrong part back", {{"etag", tag}, {"mode", "wrong"}}, "bytes=" + half + "-", "\"v1\"", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json resume = c.resume;
        resume["drops"] = 1;
        resume["drop_at"] = 1 << 19;
        const std::string path = "/resume-" + std::to_string(&c - cases.data()) + ".msi";
        server->set_routes({{path, {{"body", body}, {"chunk_size", 65536}, {"resume", resume}}}});
        auto o = run(update(server->https(path), body));
        ASSERT_TRUE(o.result.has_value()) << o.result.error().text();
        EXPECT_TRUE(o.text() == body);
        EXPECT_EQ(o.finished, 1);
        // Progress counts every byte once, whatever was read twice.
        expect_progress_of(o, body.size());
        auto seen = server->requests_for(path);
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.requests));
        EXPECT_EQ(header(seen[0], "range"), "");
        EXPECT_EQ(header(seen[1], "range"), c.range);
        EXPECT_EQ(header(seen[1], "if-range"), c.if_range);
        // After a wrong part, the whole body is asked for again.
        if (c.requests == 3) {
            EXPECT_EQ(header(seen[2], "range"), "");
        }
    }
}

TEST_F(Download, ATransferThatKeepsDroppingGivesUpAfterThreeResumes) {
    const std::string body = installer(300000);
    const std::string path = "/always-drops.msi";
    server->set_routes({{path,
                         {{"body", body},
                          {"chunk_size", 10000},
                          {"resume", {{"etag", "\"v1\""}, {"drops", 100}, {"drop_at", 100000}}}}}});
    auto o = run(update(server->https(path), body));
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().kind(), UpdateErrorKind::HttpClient);
    EXPECT_EQ(o.finished, 0);
    auto seen = server->requests_for(path);
    ASSERT_EQ(seen.size(), 4u);
    // Each resume asks from where the bytes stopped, and none is counted twice.
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(header(seen[i], "range"), "bytes=100000-");
    std::size_t sum = 0;
    for (auto [n, total] : o.chunks) sum += n;
    EXPECT_EQ(sum, 100000u);
}

TEST(ContentLength, Rules) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"123", 123},
        {"+123", 123},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"12 3", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1e3", std::nullopt},
        {"12\x01", std::nullopt},
    };
    for (const auto& [value, total] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(content_length({{"content-length", value}}), total);
    }
    EXPECT_EQ(content_length({}), std::nullopt);
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace dh::update
