#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace dh::context {

// One embedded file: its key ("/" + path in the front-end folder) and one
// complete Brotli stream of its contents.
struct AssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> bytes;
};

struct PageCspHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

// The embedded front end. Static and read-only: it borrows everything and
// keeps no state between calls, so any thread may use it.
class AssetTable {
  public:
    // `slots` maps slot_hash(key, seed) % slots.size() to an index into
    // `entries`, or -1 for an empty slot.
    constexpr AssetTable(std::span<const AssetEntry> entries, std::span<const std::int32_t> slots,
                         std::uint32_t seed,
                         std::span<const std::string_view> global_csp_hashes = {},
                         std::span<const PageCspHashes> page_csp_hashes = {})
        : entries_(entries),
          slots_(slots),
          seed_(seed),
          global_csp_hashes_(global_csp_hashes),
          page_csp_hashes_(page_csp_hashes) {}

    // The decompressed file, or nothing for an unknown key or damaged data.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // The stored (compressed) pairs, in table order.
    std::span<const AssetEntry> entries() const { return entries_; }

    // The global digests, then the page's own.
    std::vector<std::string_view> csp_hashes(std::string_view key) const;

    // FNV-1a over the key, started from the seed. The build step computes
    // the same function when it lays out the slots.
    static constexpr std::uint32_t slot_hash(std::string_view key, std::uint32_t seed) {
        std::uint32_t h = 2166136261u ^ seed;
        for (char c : key) {
            h ^= static_cast<std::uint8_t>(c);
            h *= 16777619u;
        }
        return h;
    }

  private:
    std::span<const AssetEntry> entries_;
    std::span<const std::int32_t> slots_;
    std::uint32_t seed_;
    std::span<const std::string_view> global_csp_hashes_;
    std::span<const PageCspHashes> page_csp_hashes_;
};

// Decompresses one complete Brotli stream; nothing when it is damaged or cut
// short.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> in);

}  // namespace dh::context
