// Attacks on the updater and the bridge, each run through the real program
// on loopback. Every update attack ends with nothing launched and not one
// byte of the attacker's installer on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "context/grants.hpp"
#include "harness.hpp"
#include "pages.hpp"
#include "releases.hpp"

namespace dh::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// An installer that carries a marker no other file holds.
std::string payload() {
    return kMsi + " attacker's payload " + std::to_string(::getpid());
}

// A zip archive with one entry, made by Python's zipfile, which writes any
// name it is given.
std::string zip_with(const std::string& entry, const std::string& content) {
    test::TempDir d;
    test::write_file(d.file("content"), content);
    std::string cmd =
        "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], \"w\"); "
        "z.writestr(sys.argv[2], open(sys.argv[3], \"rb\").read()); z.close()' '" +
        d.file("a.zip") + "' '" + entry + "' '" + d.file("content") + "'";
    if (std::system(cmd.c_str()) != 0) return "";
    return test::read_file(d.file("a.zip"));
}

// The .sig file with its trusted comment changed after signing.
std::string with_edited_comment(std::string sig) {
    const std::string field = "\ntrusted comment: ";
    auto at = sig.find(field);
    if (at == std::string::npos) return "";
    sig.insert(at + field.size(), "version:9.9.9 ");
    return test::base64(sig);
}

// Files under `root` whose bytes contain `marker`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& marker) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(marker) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

const std::string kLatest =
    "https://127.0.0.1:" + std::to_string(E2E_HTTPS_PORT) + "/update/latest.json";

struct UpdateAttack {
    std::string name;
    // The routes, given the attacker's installer.
    std::function<json(const std::string&)> routes;
    // The one line the update task prints (whole when it ends with a line
    // break, else its start); "" for silence.
    std::string line;
    std::string flavour = "e2e_main";
    // Whether start-up itself fails (and the window never opens).
    bool fatal = false;
    // The most memory the program may have held.
    long peak_mib = 512;
};

json release(const std::string& version, const std::string& signature) {
    return {{"/update/latest.json",
             {{"body", manifest(version, "/update/setup.msi", signature).dump()}}}};
}

json with_installer(json routes, const std::string& bytes) {
    routes["/update/setup.msi"] = {{"body_b64", test::base64(bytes)}};
    return routes;
}

const UpdateAttack kUpdateAttacks[] = {
    {"Unsigned", [](const std::string& p) { return with_installer(release("0.1.6", ""), p); },
     "update check failed: Invalid encoding in minisign data\n"},
    {"SignedWithAnotherKey",
     [](const std::string& p) {
         test::MinisignKey other;
         return with_installer(release("0.1.6", test::base64(other.sign(p))), p);
     },
     "update check failed: The signature was created with a different key than the one "
     "provided\n"},
    {"EditedTrustedComment",
     [](const std::string& p) {
         return with_installer(
             release("0.1.6", with_edited_comment(signature_file(p, E2E_KEY_DIR))), p);
     },
     "update check failed: The signature verification failed\n"},
    // Signed by us, but older: never offered, never fetched.
    {"Downgrade", [](const std::string& p) { return with_installer(release("0.1.4", sign(p)), p); },
     ""},
    {"ZipSlip",
     [](const std::string& p) {
         std::string zip = zip_with("../../../../escaped.msi", p);
         return with_installer(release("0.1.6", sign(zip)), zip);
     },
     "update check failed: invalid Zip archive: Invalid file path\n"},
    // A flavour that checks certificates, pointed at a self-signed server.
    {"ManInTheMiddleWithASelfSignedCertificate",
     [](const std::string& p) { return with_installer(release("0.1.6", sign(p)), p); },
     "update check failed: error sending request for url (https://127.0.0.1:" +
         std::to_string(E2E_UNTRUSTED_PORT) + "/update/latest.json): ",
     "e2e_strict"},
    {"PlainHttpEndpoint",
     [](const std::string& p) { return with_installer(release("0.1.6", sign(p)), p); },
     "The configured updater endpoint must use a secure protocol like `https`.", "e2e_insecure",
     true},
    {"EndlessManifest",
     [](const std::string&) {
         return json{{"/update/latest.json", {{"endless", true}}}};
     },
     "update check failed: response body is larger than the limit of 4194304 bytes\n"},
    {"EndlessInstaller",
     [](const std::string& p) {
         json r = release("0.1.6", sign(p));
         std::string mib;
         while (mib.size() < (1u << 20)) mib += p;
         r["/update/setup.msi"] = {{"body_b64", test::base64(mib)}, {"endless", true}};
         return r;
     },
     "update check failed: response body is larger than the limit of 1073741824 bytes\n",
     "e2e_main", false, 1536},
    // A byte a minute: the transfer stalls out after 30 s.
    {"SlowRetrieval",
     [](const std::string& p) {
         json r = release("0.1.6", sign(p));
         r["/update/setup.msi"] = {
             {"body_b64", test::base64(p)}, {"chunk_size", 1}, {"chunk_delay", 60}};
         return r;
     },
     "update check failed: error sending request for url (https://127.0.0.1:" +
         std::to_string(E2E_HTTPS_PORT) + "/update/setup.msi): Operation too slow"},
    {"RedirectLoop",
     [](const std::string&) {
         return json{{"/update/latest.json", {{"redirect", "/loop"}}}};
     },
     "update check failed: error sending request for url (" + kLatest + "): "},
};

void PrintTo(const UpdateAttack& attack, std::ostream* out) {
    *out << attack.name;
}

class UpdateAttacks : public ProgramTest, public ::testing::WithParamInterface<UpdateAttack> {
  protected:
    void SetUp() override { add_fake_msiexec(box); }
};

TEST_P(UpdateAttacks, NothingUnverifiedRunsOrLands) {
    const UpdateAttack& attack = GetParam();
    const std::string installer = payload();
    json routes = attack.routes(installer);
    routes["/"] = test::site_page("<p>site</p>");
    start(attack.flavour, routes);

    if (attack.fatal) {
        ASSERT_TRUE(program->wait(60s).value_or(0) != 0) << program->stderr_text();
        EXPECT_NE(program->stderr_text().find(attack.line), std::string::npos)
            << program->stderr_text();
        EXPECT_TRUE(server->requests().empty()) << server->requests().dump();
    } else {
        std::string id = main_window();
        ASSERT_FALSE(id.empty()) << program->stderr_text();
        if (attack.line.empty()) {
            ASSERT_TRUE(eventually([&] { return !seen("/update/latest.json").empty(); }));
            std::this_thread::sleep_for(2s);
            EXPECT_TRUE(seen("/update/setup.msi").empty());
        } else {
            ASSERT_TRUE(eventually([&] { return program->stderr_text().ends_with("\n"); }, 120s))
                << program->stderr_text() << server->requests().dump()
                << fs::exists(box.file("record"));
        }
        std::string err = program->stderr_text();
        if (attack.line.empty() || attack.line.ends_with("\n")) {
            EXPECT_EQ(err, attack.line);
        } else {
            EXPECT_TRUE(err.starts_with(attack.line)) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        // Bounded, whatever the server sends. (AddressSanitizer's shadow
        // memory and quarantine make the figure meaningless.)
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(peak_rss_kib(program->pid()), attack.peak_mib * 1024);
#endif
        EXPECT_FALSE(program->wait(0ms).has_value());
        close_window(id, x);
        EXPECT_EQ(program->wait(15s), 0);
    }
    // A self-signed server never sees a request: the handshake fails first.
    for (const auto& r : server->requests()) EXPECT_NE(r["listener"], "untrusted") << r.dump();
    EXPECT_FALSE(fs::exists(box.file("record")));
    EXPECT_EQ(files_holding(box.home(), "attacker's payload"), std::vector<std::string>{});
    // The temporary folder holds at most the working folder of a refused zip.
    for (const auto& entry : fs::directory_iterator(box.tmp()))
        EXPECT_EQ(attack.name, "ZipSlip") << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateAttacks, ::testing::ValuesIn(kUpdateAttacks),
                         [](const auto& info) { return info.param.name; });

// The bridge: the site, and anything it frames, is a remote origin.
class BridgeAttacks : public ProgramTest {
  protected:
    void start(const std::string& site_script) {
        json none = {{"version", "0.1.5"}, {"url", "https://127.0.0.1:1/x"}, {"signature", "x"}};
        ProgramTest::start("e2e_updater_page", {{"/update/latest.json", {{"body", none.dump()}}},
                                                {"/", test::script_page(site_script)}});
    }
};

// Every command the table grants, called by the site through both paths
// (the endpoint, then the message channel with the endpoint blocked): each
// is refused by the table, and none runs.
TEST_F(BridgeAttacks, RemoteOriginCallsEveryGrantedCommand) {
    auto granted = context::granted_commands(context::permission_catalogue());
    ASSERT_TRUE(granted.has_value());
    ASSERT_GT(granted->size(), 50u);
    start("const commands = " + json(*granted).dump() + R"(;
        const internals = window.__VIREO_INTERNALS__;
        const server = location.origin;
        // Counted as the answers come back, not from the list.
        let answered = 0;
        async function pass(label) {
          const wrong = [];
          for (const cmd of commands) {
            const outcome = await internals.invoke(cmd, {}).then(
                (v) => 'ok:' + JSON.stringify(v), (e) => 'err:' + e);
            answered++;
            if (outcome !== 'err:Command ' + cmd + ' not allowed by ACL')
              wrong.push(label + ' ' + cmd + ' ' + outcome);
          }
          return wrong;
        }
        (async () => {
          const wrong = await pass('endpoint');
          // Once the endpoint is blocked, calls take the message channel.
          let blocked = 0;
          document.addEventListener('securitypolicyviolation', () => blocked++);
          const meta = document.createElement('meta');
          meta.httpEquiv = 'Content-Security-Policy';
          meta.content = 'connect-src ' + server;
          document.head.appendChild(meta);
          wrong.push(...await pass('channel'));
          await fetch('/report?r=' + encodeURIComponent(JSON.stringify(
              { calls: answered, wrong, channel: blocked > 0 })));
        })();
    )");
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    json r = reported("/report?", 90s);
    EXPECT_EQ(r,
              (json{{"calls", 2 * granted->size()}, {"wrong", json::array()}, {"channel", true}}))
        << program->stderr_text();
    // The updater's commands did not reach the network: one request, the
    // start-up check's.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(seen("/update/latest.json").size(), 1u);
}

// A local page, which may call the updater, with a forged key on both paths:
// the calls are dropped unanswered and never run; the real key still works.
TEST_F(BridgeAttacks, ForgedKeyFromALocalPageIsDropped) {
    start("location.href = 'vireo://localhost/local.html?server=http://127.0.0.1:" +
          std::to_string(E2E_HTTP_PORT) + "#forged';");
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    json r = reported("/report-local?", 90s);
    EXPECT_EQ(r, (json{{"settled", false}, {"genuine", "ok:null"}})) << program->stderr_text();
    // The start-up check's request, and the genuine call's; none forged.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(seen("/update/latest.json").size(), 2u);
    std::string err = program->stderr_text();
    for (const char* path : {"endpoint", "channel"})
        EXPECT_NE(err.find("with a wrong invoke key \"forged-" + std::string(path) + "\""),
                  std::string::npos)
            << err;
}

}  // namespace
}  // namespace dh::e2e
