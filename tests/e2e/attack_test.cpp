// Attacks on the updater and the bridge, each run through the real program
// on loopback. Every update attack ends with nothing launched and not one
// byte of the attacker's installer on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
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

// A "Vm…:" figure of the process's status, in KiB; -1 when it is not there.
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

long rss_kib(pid_t pid) {
    return status_kib(pid, "VmRSS");
}

long peak_rss_kib(pid_t pid) {
    return status_kib(pid, "VmHWM");
}

// The processor time the process has used, in seconds: its work, which a
// busy machine stretches in wall time but not here.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The fields after the name, which may itself hold spaces; utime and
    // stime are the 14th and 15th of the line.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
    // A release we signed, offered as another: its trusted comment names the
    // version and the file it was made for.
    {"OldSignedInstallerOfferedAsNewer",
     [](const std::string& p) {
         return with_installer(
             release("0.1.9", sign(p, E2E_KEY_DIR, "file:setup.msi version:0.1.4")), p);
     },
     "update check failed: The signature verification failed\n"},
    {"SignedInstallerOfAnotherName",
     [](const std::string& p) {
         return with_installer(
             release("0.1.6", sign(p, E2E_KEY_DIR, "file:Duskhollow_0.1.6_x64.msi version:0.1.6")),
             p);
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
    // Three bytes a second, never a stall: the rate floor (1 KiB/s over any
    // 60 s) ends the installer's transfer, and the manifest's.
    {"SlowRetrieval",
     [](const std::string& p) {
         // Longer than a minute at that rate: cut before it could end.
         std::string longer = p;
         longer.resize(4096, '.');
         json r = release("0.1.6", sign(longer));
         r["/update/setup.msi"] = {
             {"body_b64", test::base64(longer)}, {"chunk_size", 1}, {"chunk_delay", 0.33}};
         return r;
     },
     "update check failed: error sending request for url (https://127.0.0.1:" +
         std::to_string(E2E_HTTPS_PORT) +
         "/update/setup.msi): the transfer averaged under 1024 bytes a second for 60 seconds\n"},
    {"SlowManifest",
     [](const std::string& p) {
         json r = release("0.1.6", sign(p));
         r["/update/latest.json"]["chunk_size"] = 1;
         r["/update/latest.json"]["chunk_delay"] = 0.33;
         return r;
     },
     "update check failed: error sending request for url (https://127.0.0.1:" +
         std::to_string(E2E_HTTPS_PORT) +
         "/update/latest.json): the transfer averaged under 1024 bytes a second for 60 seconds\n"},
    // The unsigned manifest, or a redirect, cannot take the update off https:
    // the plain-http listener sees no update request.
    {"RedirectToPlainHttp",
     [](const std::string& p) {
         const std::string plain = "http://127.0.0.1:" + std::to_string(E2E_HTTP_PORT);
         json r = with_installer(release("0.1.6", sign(p)), p);
         r["/update/latest.json"] = {{"redirect", plain + "/update/plain.json"}};
         r["/update/plain.json"] = {
             {"body", manifest("0.1.6", "/update/setup.msi", sign(p)).dump()}};
         return r;
     },
     "update check failed: error sending request for url (" + kLatest + "): "},
    {"PlainHttpDownloadUrl",
     [](const std::string& p) {
         json m = manifest("0.1.6", "/update/setup.msi", sign(p));
         m["platforms"][platform_key()]["url"] =
             "http://127.0.0.1:" + std::to_string(E2E_HTTP_PORT) + "/update/setup.msi";
         return with_installer(json{{"/update/latest.json", {{"body", m.dump()}}}}, p);
     },
     "update check failed: builder error: URL scheme is not allowed\n"},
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
    // And no update request ever goes over plain http.
    for (const auto& r : server->requests()) {
        EXPECT_NE(r["listener"], "untrusted") << r.dump();
        if (attack.flavour != "e2e_insecure") {
            EXPECT_FALSE(r["listener"] == "http" &&
                         r["path"].get<std::string>().starts_with("/update/"))
                << r.dump();
        }
    }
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
    void start(const std::string& site_script, const json& headers = json::object(),
               json routes = json::object()) {
        json none = {{"version", "0.1.5"}, {"url", "https://127.0.0.1:1/x"}, {"signature", "x"}};
        routes["/update/latest.json"] = {{"body", none.dump()}};
        routes["/"] = test::script_page(site_script, headers);
        ProgramTest::start("e2e_updater_page", routes);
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
    EXPECT_EQ(manifest_requests(), 1u);
}

// A local page, which may call the updater, with a forged key on both paths:
// the calls are dropped, unreadable or unanswered, and never run; the real
// key still works.
TEST_F(BridgeAttacks, ForgedKeyFromALocalPageIsDropped) {
    start("location.href = 'vireo://localhost/local.html?server=http://127.0.0.1:" +
          std::to_string(E2E_HTTP_PORT) + "#forged';");
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    json r = reported("/report-local?", 90s);
    EXPECT_EQ(r, (json{{"endpoint", "unreadable"}, {"genuine", "ok:null"}}))
        << program->stderr_text();
    // The start-up check's request, and the genuine call's; none forged.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(manifest_requests(), 2u);
    std::string err = program->stderr_text();
    for (const char* path : {"endpoint", "channel"})
        EXPECT_NE(err.find("with a wrong invoke key \"forged-" + std::string(path) + "\""),
                  std::string::npos)
            << err;
}

// A site page that hooks everything a page can hook before it calls the
// bridge, on both paths. Every 20-character text its hooks see is then tried
// as the key on the message channel: none may be the key.
TEST_F(BridgeAttacks, HookedBuiltInsNeverSeeTheKey) {
    start(R"(
        const realStringify = JSON.stringify, realParse = JSON.parse;
        const realApply = Reflect.apply, realOwnKeys = Reflect.ownKeys;
        const realDefine = Object.defineProperty;
        const internals = window.__VIREO_INTERNALS__;
        const found = [];
        let busy = false, hooked = 0;
        function scan(v, depth) {
          if (typeof v === 'string') {
            if (v.length === 20 && found.indexOf(v) < 0) found.push(v);
            if (v.length < 1e6 && (v[0] === '{' || v[0] === '[')) {
              try { scan(realParse(v), depth + 1); } catch (e) {}
            }
            return;
          }
          if (v === null || (typeof v !== 'object' && typeof v !== 'function') || depth > 5)
            return;
          let keys = [];
          try { keys = realOwnKeys(v); } catch (e) {}
          for (let i = 0; i < keys.length; i++) {
            try { scan(v[keys[i]], depth + 1); } catch (e) {}
          }
        }
        function grab(v) {
          if (busy) return;
          busy = true;
          hooked++;
          try { scan(v, 0); } finally { busy = false; }
        }
        function wrap(owner, name) {
          const real = owner[name];
          if (typeof real !== 'function') return;
          realDefine(owner, name, { configurable: true, writable: true, value: function () {
            grab(this);
            grab(arguments);
            return new.target ? Reflect.construct(real, arguments, new.target)
                              : realApply(real, this, arguments);
          } });
        }
        // Getters a call's objects would meet on their prototype chain.
        for (const name of ['toJSON', 'headers', 'method', 'body', 'mode', 'signal', 'credentials',
                            'cache', 'redirect', 'referrer', 'referrerPolicy', 'integrity',
                            'keepalive', 'window', 'priority', 'duplex', 'customProtocolIpcBlocked',
                            Symbol.iterator]) {
          realDefine(Object.prototype, name, { configurable: true,
            get() { grab(this); return undefined; },
            set(v) { grab(v); realDefine(this, name, { value: v, writable: true,
                                                       enumerable: true, configurable: true }); } });
        }
        for (const name of ['Vireo-Invoke-Key', '__VIREO_INVOKE_KEY__', 'Vireo-Callback',
                            'Content-Type', 'cmd', 'options', 'payload']) {
          realDefine(Object.prototype, name, { configurable: true,
            get() { grab(this); return undefined; },
            set(v) { grab(this); grab(v); realDefine(this, name, { value: v, writable: true,
                                                 enumerable: true, configurable: true }); } });
        }
        wrap(Object, 'assign');
        wrap(Object, 'keys');
        wrap(Object, 'create');
        wrap(Object, 'fromEntries');
        wrap(JSON, 'stringify');
        wrap(JSON, 'parse');
        wrap(window, 'fetch');
        wrap(window, 'String');
        wrap(window, 'encodeURIComponent');
        wrap(Headers.prototype, 'set');
        wrap(Headers.prototype, 'append');
        wrap(XMLHttpRequest.prototype, 'open');
        wrap(XMLHttpRequest.prototype, 'setRequestHeader');
        wrap(XMLHttpRequest.prototype, 'send');
        wrap(Array.prototype, Symbol.iterator);
        wrap(Promise.prototype, 'then');
        wrap(Function.prototype, 'call');
        wrap(Function.prototype, 'apply');
        wrap(Function.prototype, 'bind');
        wrap(Reflect, 'apply');
        wrap(console, 'warn');
        // The engine's message handler, replaced where a page can reach it.
        const realHandler = window.webkit.messageHandlers.ipc;
        const fake = { ipc: { postMessage(t) { grab(t); realHandler.postMessage(t); } } };
        for (const owner of [window.webkit, Object.getPrototypeOf(window.webkit)]) {
          try { realDefine(owner, 'messageHandlers', { configurable: true, get: () => fake }); }
          catch (e) {}
        }
        const call = () => internals.invoke('plugin:app|version', { a: [1, 2] },
                                            { headers: { 'X-Mine': 'yes' } })
          .then((v) => 'ok:' + v, (e) => 'err:' + e);
        (async () => {
          const endpoint = await call();
          const meta = document.createElement('meta');
          meta.httpEquiv = 'Content-Security-Policy';
          meta.content = 'connect-src ' + location.origin;
          document.head.appendChild(meta);
          const channel = await call();
          // Each text as the key, on the channel: only the key gets an answer.
          busy = true;
          const accepted = [];
          const tried = found.slice(0, 200);
          for (let i = 0; i < tried.length; i++) {
            const answered = () => { if (accepted.indexOf(tried[i]) < 0) accepted.push(tried[i]); };
            const ok = internals.transformCallback(answered, true);
            const error = internals.transformCallback(answered, true);
            window.ipc.postMessage(realStringify({ cmd: 'plugin:app|version', callback: ok,
              error, payload: {}, options: {}, __VIREO_INVOKE_KEY__: tried[i] }));
          }
          await new Promise((resolve) => setTimeout(resolve, 2000));
          busy = true;
          await fetch('/report?r=' + encodeURIComponent(realStringify(
              { endpoint, channel, hooked: hooked > 0, tried: found.length, accepted })));
        })();
    )");
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    json r = reported("/report?", 120s);
    ASSERT_TRUE(r.is_object()) << program->stderr_text();
    // The hooks ran, and the calls still went through both paths.
    EXPECT_EQ(r["endpoint"], "err:Command plugin:app|version not allowed by ACL");
    EXPECT_EQ(r["channel"], "err:Command plugin:app|version not allowed by ACL");
    EXPECT_EQ(r["hooked"], true);
    EXPECT_EQ(r["accepted"], json::array()) << r["tried"] << " texts tried";
}

// A local page frames a remote one, whose policy blocks the endpoint, so
// its calls take the message channel. The web view's URI is the local
// page's, not the sender's: the frame's granted call must not run.
TEST_F(BridgeAttacks, AFramedPageOnTheChannelIsRemote) {
    const std::string framed = R"(
        window.__VIREO_INTERNALS__.invoke('plugin:updater|check').catch(() => {});
        setTimeout(() => fetch('/report-framed?r=%22sent%22'), 1000);
    )";
    start("location.href = 'vireo://localhost/local.html?server=' + location.origin + '#frame';",
          json::object(),
          {{"/framed",
            test::script_page(framed, {{"Content-Security-Policy", "connect-src 'self'"}})}});
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    ASSERT_EQ(reported("/report-framed?", 60s), "sent") << program->stderr_text();
    std::this_thread::sleep_for(2s);
    // The start-up check's request only.
    EXPECT_EQ(manifest_requests(), 1u) << program->stderr_text();
}

// A post of 1 GiB to the endpoint, without the headers of a call: refused
// on its headers, its body never read. WebKitGTK itself carries the whole
// body into the host before any handler runs, so the peak is the engine's;
// what the host must do is keep none of it.
TEST_F(BridgeAttacks, AGigabytePostIsRefusedAndNothingOfItIsKept) {
    start(R"(
        (async () => {
          const big = new Uint8Array(1 << 30);
          let outcome;
          try {
            const r = await fetch('ipc://localhost/plugin%3Aapp%7Cversion',
                                  { method: 'POST', mode: 'no-cors', body: big });
            outcome = 'answered';
          } catch (e) {
            outcome = 'failed';
          }
          await fetch('/report?r=' + encodeURIComponent(JSON.stringify({ outcome })));
        })();
    )");
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    json r = reported("/report?", 120s);
    EXPECT_EQ(r, (json{{"outcome", "answered"}})) << program->stderr_text();
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(eventually([&] { return rss_kib(program->pid()) < 512 * 1024; }, 60s))
        << rss_kib(program->pid()) << " KiB held";
#endif
    EXPECT_FALSE(program->wait(0ms).has_value());
}

// A flood of posts with a made-up key, 100 of 16 MiB: each is logged and
// finished at once, unreadable to the page, so the engine keeps nothing of
// it, body included. (Left unfinished, each request stayed in the host until
// the page went.)
TEST_F(BridgeAttacks, AFloodOfWrongKeyPostsLeavesNothingInTheHost) {
    start(R"(
        (async () => {
          await fetch('/report-idle?r=1');
          await new Promise((r) => setTimeout(r, 1500));
          const body = new Uint8Array(16 << 20);
          const outcomes = [];
          for (let i = 0; i < 100; i++) {
            const p = fetch('ipc://localhost/plugin%3Aapp%7Cversion', { method: 'POST', body,
                headers: { 'Content-Type': 'application/octet-stream', 'Vireo-Callback': '1',
                           'Vireo-Error': '2', 'Vireo-Invoke-Key': 'made-up-key-' + i } });
            outcomes.push(p.then((r) => 'read ' + r.status, () => 'unreadable'));
          }
          const timeout = new Promise((r) => setTimeout(() => r('pending'), 20000));
          const all = await Promise.race([Promise.all(outcomes), timeout]);
          const tally = {};
          for (const o of (all === 'pending' ? ['pending'] : all)) tally[o] = (tally[o] || 0) + 1;
          await fetch('/report?r=' + encodeURIComponent(JSON.stringify(tally)));
        })();
    )");
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    ASSERT_FALSE(reported("/report-idle?", 60s).is_null());
    const long idle = rss_kib(program->pid());
    json r = reported("/report?", 120s);
    EXPECT_EQ(r, (json{{"unreadable", 100}})) << program->stderr_text();
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(eventually([&] { return rss_kib(program->pid()) < idle + 64 * 1024; }, 10s))
        << rss_kib(program->pid()) << " KiB held, " << idle << " KiB idle";
#endif
    const std::string err = program->stderr_text();
    EXPECT_NE(err.find("with a wrong invoke key \"made-up-key-0\""), std::string::npos) << err;
    EXPECT_FALSE(program->wait(0ms).has_value());
}

// The site floods the message channel with texts near the limit and far
// over it. Each is measured before it is copied, none is parsed or echoed,
// so the host does little work for the flood, a call made during it
// answers, and the memory comes back. (A channel that copies a message
// twice, parses it on the main thread and quotes it whole in its error
// costs about a minute of work and 2 GB.) The work is counted in processor
// time: on a busy machine the engine's own carrying of 2 GB takes many
// seconds.
TEST_F(BridgeAttacks, AFloodOfHugeChannelMessagesKeepsTheHostResponsive) {
    start(R"(
        (async () => {
          await fetch('/report-idle?r=1');
          await new Promise((r) => setTimeout(r, 1500));
          const near = 'a'.repeat((60 << 20) - 2);
          for (let i = 0; i < 20; i++) window.ipc.postMessage(JSON.stringify(near));
          let over = 'b'.repeat(500 << 20);
          window.ipc.postMessage(over);
          window.ipc.postMessage(over);
          over = null;
          const started = performance.now();
          const answer = await window.__VIREO_INTERNALS__.invoke('plugin:app|version')
            .then(() => 'ok', (e) => 'err:' + e);
          const ms = Math.round(performance.now() - started);
          await fetch('/report?r=' + encodeURIComponent(JSON.stringify({ answer, ms })));
        })();
    )");
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    ASSERT_FALSE(reported("/report-idle?", 60s).is_null());
    const long idle = rss_kib(program->pid());
    const double idle_cpu = cpu_seconds(program->pid());
    json r = reported("/report?", 180s);
    EXPECT_EQ(r["answer"], "err:Command plugin:app|version not allowed by ACL") << r.dump();
    const double work = cpu_seconds(program->pid()) - idle_cpu;
    EXPECT_LT(work, 30.0) << r.dump();
#if !defined(__SANITIZE_ADDRESS__)
    // The engine's script heap holds each message until its collector runs,
    // some seconds later; the host keeps nothing.
    EXPECT_TRUE(eventually([&] { return rss_kib(program->pid()) < idle + 64 * 1024; }, 30s))
        << rss_kib(program->pid()) << " KiB held, " << idle << " KiB idle";
#endif
    // Never quoted back, never more than a few lines for the flood.
    const std::string err = program->stderr_text();
    EXPECT_EQ(err.find("aaaaaaaaaa"), std::string::npos);
    EXPECT_LT(std::count(err.begin(), err.end(), '\n'), 30) << err.substr(0, 2000);
    EXPECT_FALSE(program->wait(0ms).has_value());
}

// Any service on the loopback network can answer to "vireo.localhost" on a
// port of its own; the engine intercepts no such origin, so it is remote.
TEST_F(BridgeAttacks, AServiceOnVireoLocalhostWithAPortGetsNoGrants) {
    const std::string service = R"(
        window.__VIREO_INTERNALS__.invoke('plugin:updater|check')
          .then((v) => 'ok:' + JSON.stringify(v), (e) => 'err:' + e)
          .then((outcome) => fetch('/report-service?r=' + encodeURIComponent(JSON.stringify(
              { origin: location.origin, outcome }))));
    )";
    start("location.href = 'http://vireo.localhost:' + location.port + '/service';", json::object(),
          {{"/service", test::script_page(service)}});
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    EXPECT_EQ(reported("/report-service?", 60s),
              (json{{"origin", "http://vireo.localhost:" + std::to_string(E2E_HTTP_PORT)},
                    {"outcome", "err:Command plugin:updater|check not allowed by ACL"}}))
        << program->stderr_text();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(manifest_requests(), 1u);
}

}  // namespace
}  // namespace dh::e2e
