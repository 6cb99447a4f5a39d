// Key roles with real minisign keys: which keys an online-key statement lets
// sign a manifest and an installer, what it retires, and every way a
// statement or a remembered profile can be wrong without weakening a check.
#include <gtest/gtest.h>

#include "minisign_key.hpp"
#include "update/keys.hpp"
#include "update/minisign.hpp"
#include "update/policy.hpp"

namespace dh::update {
namespace {

using test::MinisignKey;
using Clock = std::chrono::system_clock;

// The document outlives the call, so the reference can be passed on, but the next call on the same
// thread replaces its content. Use one result before asking for another.
const base::Json& parsed(const std::string& text) {
    static thread_local base::Json doc;
    doc = base::Json::parse(text);
    return doc;
}

// Four real keys play fixed parts. current and next are the release keys of the pretended build,
// online is the key a statement vouches for, and stranger belongs to no role.
class Keys : public ::testing::Test {
  protected:
    // The keys are made once and shared by all tests of the suite, so a test must not change them.
    static void SetUpTestSuite() {
        current = new MinisignKey();
        next = new MinisignKey();
        online = new MinisignKey();
        stranger = new MinisignKey();
    }
    static void TearDownTestSuite() {
        for (auto* k : {current, next, online, stranger}) delete k;
    }

    static OnlineKeyStatement vouch(const MinisignKey& signer, const MinisignKey& key,
                                    const std::string& comment) {
        // The signed message is the key's text itself, and the serial and expiry travel in the
        // trusted comment, which the signature also covers. The signer need not be a release key,
        // which lets tests build statements that must be refused.
        const std::string pub = key.pubkey_setting();
        return {pub, test::base64(signer.sign(pub, false, comment))};
    }
    // With the defaults the comment reads "online-key serial:5 expires:2099-01-01T00:00:00Z".
    static OnlineKeyStatement vouch(const MinisignKey& signer, int serial = 5,
                                    const std::string& expires = "2099-01-01T00:00:00Z") {
        return vouch(signer, *online,
                     "online-key serial:" + std::to_string(serial) + " expires:" + expires);
    }
    static std::string id(const MinisignKey& k) {
        return public_key_id(k.pubkey_setting()).value();
    }

    // The order matters: a statement signed by a later key retires the ones before it, and the
    // last key cannot be retired.
    std::vector<std::string> built() const {
        return {current->pubkey_setting(), next->pubkey_setting()};
    }
    std::string failure(const std::optional<UpdaterState>& seen,
                        const std::optional<OnlineKeyStatement>& s) const {
        // Success is turned into a text too, so a statement accepted by mistake shows up as an
        // ordinary mismatch. Expiry is judged by the machine's real clock.
        auto t = manifest_trust(built(), seen, s, Clock::now());
        return t ? "trusted" : t.error().text();
    }

    static MinisignKey *current, *next, *online, *stranger;
};
MinisignKey *Keys::current, *Keys::next, *Keys::online, *Keys::stranger;

TEST_F(Keys, AKeyIdIsTheOneMinisignPrints) {
    // "untrusted comment: minisign public key 73E38AB39EF72FAD"; minisign
    // drops leading zeros, our ids keep all 16 digits.
    const std::string& text = current->public_text();
    // Adding 4 steps over "key " to the first digit; the id then runs to the end of the line.
    const std::size_t from = text.find("key ") + 4;
    std::string printed = text.substr(from, text.find('\n', from) - from);
    // If minisign prints 14 digits, two zeros go in front.
    printed.insert(0, 16 - printed.size(), '0');
    EXPECT_EQ(id(*current), printed);
    EXPECT_EQ(signature_key_id(test::base64(current->sign("x"))), printed);
    // Empty text, text that is not base64, and base64 that holds no key all give no id instead of
    // a wrong one.
    for (const char* junk : {"", "not base64!", "dW50cnVzdGVk"}) {
        EXPECT_FALSE(public_key_id(junk)) << junk;
        EXPECT_FALSE(signature_key_id(junk)) << junk;
    }
}

TEST_F(Keys, OneKeyInBothRolesWithoutAStatement) {
    // A build with a single key, no remembered state and no statement uses that key for manifests
    // and installers alike.
    auto t = manifest_trust({current->pubkey_setting()}, std::nullopt, std::nullopt, Clock::now());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->release_keys, std::vector<std::string>{current->pubkey_setting()});
    EXPECT_EQ(t->manifest_keys, t->release_keys);
    EXPECT_TRUE(t->retired_ids.empty());
    EXPECT_FALSE(t->statement_serial);
}

TEST_F(Keys, AStatementOfTheCurrentKeyAddsTheOnlineKeyForTheManifestOnly) {
    auto t = manifest_trust(built(), std::nullopt, vouch(*current), Clock::now());
    ASSERT_TRUE(t) << t.error().text();
    // The online key is absent here, so it cannot sign an installer; it only goes to the front of
    // the manifest keys. The serial and id are returned so that they can be remembered for later
    // checks.
    EXPECT_EQ(t->release_keys, built());
    EXPECT_EQ(t->manifest_keys.front(), online->pubkey_setting());
    EXPECT_EQ(t->statement_serial, 5u);
    EXPECT_EQ(t->online_key_id, id(*online));
    EXPECT_TRUE(t->retired_ids.empty());
}

TEST_F(Keys, AStatementOfTheNextKeyRetiresTheCurrentOne) {
    auto t = manifest_trust(built(), std::nullopt, vouch(*next), Clock::now());
    ASSERT_TRUE(t) << t.error().text();
    // The signature of next is what retires current; no separate list of retired keys is sent.
    EXPECT_EQ(t->release_keys, std::vector<std::string>{next->pubkey_setting()});
    EXPECT_EQ(t->retired_ids, std::vector<std::string>{id(*current)});

    // Remembered: the old key signs nothing from then on, even with no statement.
    UpdaterState seen;
    // Only the retired ids are remembered here, not the serial, so the refusal below comes from
    // the signer and not from the replay check.
    seen.retired_keys = t->retired_ids;
    auto later = manifest_trust(built(), seen, std::nullopt, Clock::now());
    ASSERT_TRUE(later);
    EXPECT_EQ(later->release_keys, std::vector<std::string>{next->pubkey_setting()});
    EXPECT_EQ(failure(seen, vouch(*current, 6)),
              "the online key's statement: not signed by a release key of this build");
}

TEST_F(Keys, BadStatementsFailWithOneLine) {
    // The remembered serial is 5, and the rows are set around it. The expired row uses 6 so that
    // it is not taken for a replay, the replayed one uses 4, and a different key under 5 is
    // refused although the serial is not lower.
    UpdaterState seen;
    seen.key_serial = 5;
    seen.online_key_id = id(*online);
    const std::string pre = "the online key's statement: ";
    const struct {
        const char* what;
        // Most rows break one rule and keep the rest intact. The empty key carries a genuine
        // signature over empty text, so the key check must catch it; the row for another key pairs
        // a genuine signature with a key it was not made for.
        OnlineKeyStatement statement;
        std::string text;
    } rows[] = {
        {"signed by the online key itself", vouch(*online),
         pre + "not signed by a release key of this build"},
        {"signed by a stranger", vouch(*stranger),
         pre + "not signed by a release key of this build"},
        {"expired", vouch(*current, 6, "2026-01-01T00:00:00Z"),
         pre + "it expired at 2026-01-01T00:00:00Z"},
        {"replayed from before a rotation", vouch(*current, 4),
         pre + "its serial 4 is lower than 5 seen before: refused as a replay"},
        {"another key under a serial seen",
         vouch(*current, *stranger, "online-key serial:5 expires:2099-01-01T00:00:00Z"),
         pre + "it names another key than the statement of serial 5 seen before"},
        {"an installer's comment", vouch(*current, *online, "file:setup.msi version:0.1.6"),
         pre + "its trusted comment is not \"online-key serial:N expires:TIME\""},
        {"a serial with a sign",
         vouch(*current, *online, "online-key serial:-1 expires:2099-01-01T00:00:00Z"),
         pre + "its trusted comment is not \"online-key serial:N expires:TIME\""},
        {"a field too many",
         vouch(*current, *online, "online-key serial:7 expires:2099-01-01T00:00:00Z serial:9"),
         pre + "its trusted comment is not \"online-key serial:N expires:TIME\""},
        {"for another key",
         {stranger->pubkey_setting(), vouch(*current, 6).signature},
         pre + "The signature verification failed"},
        {"an empty key",
         {"", test::base64(
                  current->sign("", false, "online-key serial:6 expires:2099-01-01T00:00:00Z"))},
         pre + "its key is not a minisign public key"},
        {"a garbage signature",
         {online->pubkey_setting(), "garbage"},
         pre + "invalid symbol 'garbage'"},
    };
    for (const auto& row : rows) {
        const std::string got = failure(seen, row.statement);
        // Base64 texts name the bad input their own way; the rest exactly.
        if (std::string_view(row.what) == "a garbage signature")
            EXPECT_TRUE(got.starts_with(pre)) << got;
        else
            EXPECT_EQ(got, row.text) << row.what;
    }
}

TEST_F(Keys, AProfileCanRetireOnlyKeysBeforeTheBuildsLast) {
    // A profile naming every key, or keys the build never had, leaves the
    // build's last key in force and adds nothing.
    const std::vector<std::string> all = {id(*current), id(*next), id(*stranger)};
    EXPECT_EQ(release_keys_in_force(built(), all),
              std::vector<std::string>{next->pubkey_setting()});
    // An id the build does not know changes nothing.
    EXPECT_EQ(release_keys_in_force(built(), {id(*stranger)}), built());
    // A single key is also the last one, so naming it has no effect.
    EXPECT_EQ(release_keys_in_force({current->pubkey_setting()}, {id(*current)}),
              std::vector<std::string>{current->pubkey_setting()});
}

TEST_F(Keys, WhatIsLearnedIsKeptWholeAndAHalfReadMemoryIsDropped) {
    // The state goes through a real file and back, so writing and reading must agree on each
    // member checked below.
    UpdaterState state;
    state.bucket = 0.25;
    state.highest_serial = 9;
    state.key_serial = 5;
    state.online_key_id = id(*online);
    state.retired_keys = {id(*current)};
    test::TempDir dir;
    const std::filesystem::path file = dir.file("updater.json");
    ASSERT_TRUE(save_state(file, state));
    auto back = read_state(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key_serial, 5u);
    EXPECT_EQ(back->online_key_id, id(*online));
    EXPECT_EQ(back->retired_keys, state.retired_keys);

    const struct {
        const char* text;
        // Whether key_serial survives reading. It is kept only together with a well-formed id: a
        // missing id, a serial given as text or an id that is not 16 hex digits drops it.
        bool key_memory;
        // How many retired ids survive. The list is filtered item by item, so of the four items in
        // the mixed row one remains, while a bare string in place of a list gives none.
        std::size_t retired;
    } rows[] = {
        {R"({"bucket":0.5,"key_serial":5,"online_key_id":"0123456789ABCDEF"})", true, 0},
        {R"({"bucket":0.5,"key_serial":5})", false, 0},
        {R"({"bucket":0.5,"key_serial":"5","online_key_id":"0123456789ABCDEF"})", false, 0},
        {R"({"bucket":0.5,"key_serial":5,"online_key_id":"../../etc"})", false, 0},
        {R"({"bucket":0.5,"retired_keys":["0123456789ABCDEF", 7, "short", null]})", false, 1},
        {R"({"bucket":0.5,"retired_keys":"0123456789ABCDEF"})", false, 0},
    };
    for (const auto& row : rows) {
        auto s = parse_state(row.text);
        // Damaged key members do not make the whole state unreadable.
        ASSERT_TRUE(s) << row.text;
        EXPECT_EQ(s->key_serial.has_value(), row.key_memory) << row.text;
        EXPECT_EQ(s->retired_keys.size(), row.retired) << row.text;
    }
}

TEST_F(Keys, TheManifestMemberIsReadOrNamed) {
    // A missing member is no error: value() succeeds and holds an empty optional.
    EXPECT_FALSE(read_online_key(parsed(R"({"version":"1.0.0"})")).value());
    auto ok = read_online_key(parsed(R"({"online_key":{"pubkey":"a","signature":"b"}})"));
    // Two layers are tested, first that reading worked and then that a statement was present.
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->pubkey, "a");
    // A null member counts as present but malformed, so it is refused and not treated as missing.
    for (const char* bad :
         {R"({"online_key":"a"})", R"({"online_key":{"pubkey":"a"}})",
          R"({"online_key":{"pubkey":1,"signature":"b"}})", R"({"online_key":null})"})
        EXPECT_EQ(read_online_key(parsed(bad)).error(),
                  "invalid `online_key`: expected an object with `pubkey` and `signature` strings")
            << bad;
}

}  // namespace
}  // namespace dh::update
