// The record of a hand-off to an installer, and the wait it sets before the
// same release is handed off again.
#include "update/handoff.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "files.hpp"
#include "platform/fs.hpp"
#include "sample_update.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace dh::update {
namespace {

namespace fs = std::filesystem;

// Versions in these tables must parse, as value() has no fallback for a string that does not.
base::Version v(const char* text) {
    return base::Version::parse(text).value();
}

constexpr std::int64_t T = 1800000000;  // 2027-01-15T08:00:00Z
// Both are in seconds, like the record's times: the wait is kHour after one attempt and kDay after
// two or more.
constexpr std::int64_t kHour = 3600, kDay = 86400;

// The wait runs from the last hand-off, not the first. With `twice`, last is T + kHour, so the
// retry falls at T + kHour + kDay. It applies only while the offered version equals the recorded
// one and the current version is still below it.
TEST(HandoffRecord, TheWaitBeforeTheSameReleaseIsHandedOffAgain) {
    // The fields are version, first hand-off, last hand-off and attempts; after a single hand-off
    // both times are the same.
    const HandoffRecord once{v("0.1.6"), T, T, 1};
    const HandoffRecord twice{v("0.1.6"), T, T + kHour, 2};
    const HandoffRecord thrice{v("0.1.6"), T, T + kHour + kDay, 3};
    struct Case {
        const char* what;
        std::optional<HandoffRecord> record;
        const char* current;
        const char* offered;
        std::int64_t now;
        // The moment the hold ends, or nullopt when the release may go now. The end itself is
        // already free: at exactly T + kHour nothing is held.
        std::optional<std::int64_t> retry_at;
    };
    const Case cases[] = {
        {"no record", std::nullopt, "0.1.5", "0.1.6", T, std::nullopt},
        {"just after the first hand-off", once, "0.1.5", "0.1.6", T + 60, T + kHour},
        {"an hour after the first", once, "0.1.5", "0.1.6", T + kHour, std::nullopt},
        {"the second waits a day", twice, "0.1.5", "0.1.6", T + 2 * kHour, T + kHour + kDay},
        {"a day after the second", twice, "0.1.5", "0.1.6", T + kHour + kDay, std::nullopt},
        {"then a day between tries", thrice, "0.1.5", "0.1.6", T + kHour + kDay + 1,
         T + kHour + 2 * kDay},
        {"a newer release goes at once", once, "0.1.5", "0.1.7", T + 60, std::nullopt},
        {"an older offer is no retry", once, "0.1.5", "0.1.5-rc.1", T + 60, std::nullopt},
        {"installed: nothing held", once, "0.1.6", "0.1.6", T + 60, std::nullopt},
        {"past it: nothing held", once, "0.1.7", "0.1.6", T + 60, std::nullopt},
        // The clock went back: never more than one wait from now.
        {"a record from the future", HandoffRecord{v("0.1.6"), T + 30 * kDay, T + 30 * kDay, 2},
         "0.1.5", "0.1.6", T, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(handoff_retry_at(c.record, v(c.current), v(c.offered), c.now), c.retry_at);
    }
}

// The same release offered again while still not installed keeps `first`, moves `last` to now and
// adds one to the attempts. Otherwise first and last both become now and the count restarts at 1,
// which brings back the short wait.
TEST(HandoffRecord, EachHandOffCountsOnOrStartsAnew) {
    const HandoffRecord once{v("0.1.6"), T, T, 1};
    EXPECT_EQ(next_handoff(std::nullopt, v("0.1.5"), v("0.1.6"), T),
              (HandoffRecord{v("0.1.6"), T, T, 1}));
    EXPECT_EQ(next_handoff(once, v("0.1.5"), v("0.1.6"), T + kHour),
              (HandoffRecord{v("0.1.6"), T, T + kHour, 2}));
    EXPECT_EQ(next_handoff(once, v("0.1.5"), v("0.1.7"), T + 5),
              (HandoffRecord{v("0.1.7"), T + 5, T + 5, 1}));
    // 0.1.6 installed, then 0.1.6 offered to a reinstalled 0.1.5: a new story.
    EXPECT_EQ(next_handoff(once, v("0.1.6"), v("0.1.6"), T + 5),
              (HandoffRecord{v("0.1.6"), T + 5, T + 5, 1}));
}

TEST(HandoffRecord, TheUpdateTaskIsHeldBackWithOneLineAndRecordsEachHandOff) {
    test::TempDir dir;
    AvailableUpdate u = sample_update();
    u.carried.handoff_file = dir.file("profile/handoff.json");
    std::int64_t now = T;
    // The clock reads `now` by reference, so assigning to it below moves time for both held_back
    // and record_handoff without sleeping.
    u.carried.now = [&now] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(now));
    };

    // No record has been written yet, so the first hand-off is free to go.
    EXPECT_EQ(held_back(u), std::nullopt);
    record_handoff(u);
    EXPECT_EQ(load_handoff(*u.carried.handoff_file), (HandoffRecord{v("0.1.6"), T, T, 1}));
    now = T + 10;
    auto held = held_back(u);
    ASSERT_TRUE(held.has_value());
    // The time named is the last hand-off plus the wait, T + 3600 s = 09:00, and does not shift
    // with the ten seconds that have passed.
    EXPECT_EQ(held->text(),
              "the update to 0.1.6 did not install; it is tried again after 2027-01-15T09:00:00Z");
    // Exactly at the end of the hour the hold is over, and the next hand-off counts as the second
    // attempt.
    now = T + kHour;
    EXPECT_EQ(held_back(u), std::nullopt);
    record_handoff(u);
    EXPECT_EQ(load_handoff(*u.carried.handoff_file)->attempts, 2);
    // One second into the second wait: the last hand-off was at 09:00 on the 15th, so a day later
    // is 09:00 on the 16th.
    now = T + kHour + 1;
    EXPECT_EQ(held_back(u)->text(),
              "the update to 0.1.6 did not install; it is tried again after 2027-01-16T09:00:00Z");

    // Without a record file nothing is held back or written.
    u.carried.handoff_file.reset();
    EXPECT_EQ(held_back(u), std::nullopt);
    // Nothing to compare here: the call only has to return normally when no file is set.
    record_handoff(u);
}

TEST(HandoffRecord, ARecordThatIsNotOursIsIgnored) {
    test::TempDir dir;
    const std::string file = dir.file("handoff.json");
    const std::string good =
        R"({"version":"0.1.6","first":1800000000,"last":1800000000,"attempts":1})";
    test::write_file(file, good);
    // The baseline has to load, otherwise the rejections below would prove nothing about the
    // single fault each JSON object carries.
    ASSERT_TRUE(load_handoff(file).has_value());
    // In order: empty, not JSON, not an object, attempts missing, unparsable version, a time given
    // as a string, last before first, zero attempts, a count too big for an integer, and a
    // negative time.
    const char* bad[] = {
        "",
        "not json",
        "[]",
        R"({"version":"0.1.6","first":1800000000,"last":1800000000})",
        R"({"version":"six","first":1800000000,"last":1800000000,"attempts":1})",
        R"({"version":"0.1.6","first":"1800000000","last":1800000000,"attempts":1})",
        R"({"version":"0.1.6","first":1800000000,"last":1700000000,"attempts":1})",
        R"({"version":"0.1.6","first":1800000000,"last":1800000000,"attempts":0})",
        R"({"version":"0.1.6","first":1800000000,"last":1800000000,"attempts":1e99})",
        R"({"version":"0.1.6","first":-5,"last":1800000000,"attempts":1})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        test::write_file(file, text);
        EXPECT_EQ(load_handoff(file), std::nullopt);
    }
    // Larger than anything we write.
    test::write_file(file, good + std::string(5000, ' '));
    // Trailing spaces are valid JSON, so it is the size alone that gets this text refused.
    EXPECT_EQ(load_handoff(file), std::nullopt);
    fs::remove(file);
    // A missing file and, next, a folder at the same path both read as no record, not as an error.
    EXPECT_EQ(load_handoff(file), std::nullopt);
    fs::create_directory(file);
    EXPECT_EQ(load_handoff(file), std::nullopt);
    // A record that cannot be written (a folder stands there) is one line,
    // and nothing is held back afterwards.
    AvailableUpdate u = sample_update();
    u.carried.handoff_file = file;
    record_handoff(u);
    EXPECT_EQ(held_back(u), std::nullopt);
}

#if !defined(_WIN32)
// The file's text as read_regular_file gives it.
std::optional<std::string> read_text(const std::string& path, std::uint64_t limit) {
    // A refused read becomes nullopt, so the tests can compare it directly with a string or with
    // nullopt.
    auto bytes = platform::read_regular_file(path, limit);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

TEST(SmallFile, AFifoALinkOrAGrownFileIsNeverRead) {
    test::TempDir dir;
    // A FIFO with no writer would block a plain open for ever.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_text(dir.file("fifo"), 4096), std::nullopt);
    test::write_file(dir.file("real"), "{}");
    fs::create_symlink(dir.file("real"), dir.file("link"));
    // The link is refused even though its target is a regular file within the limit, which the
    // next line reads directly.
    EXPECT_EQ(read_text(dir.file("link"), 4096), std::nullopt);
    EXPECT_EQ(read_text(dir.file("real"), 4096), "{}");
    // The limit is inclusive: two bytes pass with a limit of 2, while a limit of 1 refuses the
    // file instead of returning a cut-off text.
    EXPECT_EQ(read_text(dir.file("real"), 2), "{}");
    EXPECT_EQ(read_text(dir.file("real"), 1), std::nullopt);
    // A character device that never reaches an end: it must be turned down as not a regular file
    // or for exceeding the limit.
    EXPECT_EQ(read_text("/dev/zero", 4096), std::nullopt);
}
#endif

}  // namespace
}  // namespace dh::update
