/*
 * Checks the table of embedded front-end files. A key leads to a slot, the slot to an entry, and
 * once the stored key is found equal the entry's Brotli stream is decompressed. Some tests read
 * the flavour's own table, others build small ones to force damage or a collision. An unknown key
 * and an unreadable stream both end in an empty result.
 */
#include "context/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "context/context.hpp"

namespace dh::context {
namespace {

std::string text(const std::vector<std::uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

const AssetTable& table() {
    return flavour_constants().assets;
}

TEST(Assets, StartPageBytes) {
    auto page = table().get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(text(*page),
              "<!DOCTYPE html>\r\n"
              "<html><head><meta charset=\"utf-8\"><title>Duskhollow</title>\r\n"
              "<script>window.location.href=\"https://play.duskhollow.example\";</script>\r\n"
              "</head><body></body></html>\r\n");
    EXPECT_LT(page->size(), 200u);
    // Bytes below 0x80 read the same in ASCII and UTF-8.
    for (auto b : *page) EXPECT_LT(b, 0x80);
}

TEST(Assets, OnlyTheExactKeyIsFound) {
    // The table adds no leading slash, folds no case and has no default page for "/".
    for (const char* key : {"index.html", "/INDEX.HTML", "/Index.html", "/", "", "/index.htmx",
                            "/index.html/", "/index.html\n"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(table().get(key).has_value());
    }
}

TEST(Assets, EntriesHoldTheCompressedStream) {
    auto entries = table().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].key, "/index.html");
    // Entries expose the packed bytes; unpacking happens in get.
    EXPECT_NE(text(std::vector<std::uint8_t>(entries[0].bytes.begin(), entries[0].bytes.end())),
              text(*table().get("/index.html")));
    EXPECT_TRUE(table().csp_hashes("/index.html").empty());
}

TEST(Assets, DamagedDataGivesNothing) {
    auto stored = table().entries()[0].bytes;
    std::vector<std::uint8_t> good(stored.begin(), stored.end());

    // Each variant must give nothing at all, not a partial page: a shortened stream may already
    // have produced correct leading bytes, and the one with a trailing byte has decoded in full
    // before the extra byte is met.
    std::vector<std::vector<std::uint8_t>> damaged;
    damaged.push_back({});                               // empty
    damaged.emplace_back(good.begin(), good.end() - 1);  // cut short
    damaged.emplace_back(good.begin(), good.begin() + good.size() / 2);
    auto extra = good;
    extra.push_back(0);  // trailing byte
    damaged.push_back(extra);
    auto flipped = good;
    flipped[0] ^= 0xff;  // broken header
    damaged.push_back(flipped);
    damaged.push_back(std::vector<std::uint8_t>(5000, 0xff));  // junk over a block

    for (std::size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(i);
        const AssetEntry entry{"/index.html", damaged[i]};
        // The single slot points to entry 0, so the lookup reaches the damaged bytes and cannot
        // fail earlier on the key.
        const std::int32_t slots[] = {0};
        AssetTable t({&entry, 1}, slots, 0);
        EXPECT_FALSE(t.get("/index.html").has_value());
    }
}

TEST(Assets, KeyOfSameLengthLandingInTheSlotIsNotFound) {
    // With one slot every key lands on the stored entry, so only the key
    // comparison can refuse it.
    const AssetEntry entry{"/index.html", table().entries()[0].bytes};
    const std::int32_t slots[] = {0};
    AssetTable t({&entry, 1}, slots, 0);
    // This hit proves that the slot works, so the two misses below come from the key comparison.
    EXPECT_TRUE(t.get("/index.html").has_value());
    EXPECT_FALSE(t.get("/index.htmx").has_value());
    EXPECT_FALSE(t.get("/jndex.html").has_value());
}

TEST(Assets, EmptyTableFindsNothing) {
    // With no slots there is nothing to index, so the lookup has to give up before it picks one.
    AssetTable t({}, {}, 0);
    EXPECT_FALSE(t.get("/index.html").has_value());
    EXPECT_TRUE(t.entries().empty());
}

TEST(Assets, RoundTripsAcrossManyBlocks) {
    // Both the input and the output run over many 4,096-byte blocks.
    std::vector<std::uint8_t> data(300000);
    // A fixed generator gives repeatable bytes that hardly compress. Regular data would shrink so
    // far that the packed input no longer spans several blocks.
    std::uint32_t x = 1;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(data.size()));
    // Holds the buffer's capacity going in and the packed length coming out.
    std::size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(), data.data(), &size,
                                      packed.data()));
    packed.resize(size);
    // Confirms that the input covers more than three blocks; the output covers about 73.
    ASSERT_GT(packed.size(), 3 * 4096u);
    EXPECT_EQ(brotli_decompress(packed), data);
}

}  // namespace
}  // namespace dh::context
