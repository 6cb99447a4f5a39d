/*
 * Finds embedded files through a prebuilt hash table and unpacks them, and gathers the CSP digests
 * for a page. A lookup goes from key to slot to entry, then hands the entry's bytes to
 * brotli_decompress. Results are not cached, so each successful get unpacks the file again.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace dh::context {

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
    if (entries_.empty() || slots_.empty()) return std::nullopt;
    // There is one probe and no collision chain: the table must give each key a slot of its own
    // under this seed and slot count, or the key is not found.
    std::int32_t index = slots_[slot_hash(key, seed_) % slots_.size()];
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return std::nullopt;
    const AssetEntry& e = entries_[static_cast<std::size_t>(index)];
    // An unknown key also hashes to some slot, so the entry's own key has the last word.
    if (e.key.size() != key.size() || e.key != key) return std::nullopt;
    return brotli_decompress(e.bytes);
}

std::vector<std::string_view> AssetTable::csp_hashes(std::string_view key) const {
    // The views borrow the table's strings; a page without digests of its own gets the global ones
    // alone.
    std::vector<std::string_view> out(global_csp_hashes_.begin(), global_csp_hashes_.end());
    for (const auto& page : page_csp_hashes_)
        if (page.page == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
    return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> in) {
    constexpr std::size_t block = 4096;
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(in.size());
    std::uint8_t buffer[block];
    std::size_t offset = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    while (true) {
        // More input is asked for once a chunk is used up, so 5000 bytes go in as 4096, then 904.
        std::size_t chunk = std::min(block, in.size() - offset);
        const std::uint8_t* next_in = in.data() + offset;
        std::size_t avail_in = chunk;
        do {
            std::uint8_t* next_out = buffer;
            std::size_t avail_out = block;
            result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                   &next_out, nullptr);
            // next_out marks how far this turn filled the buffer, which the next turn overwrites.
            out.insert(out.end(), buffer, next_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        offset += chunk - avail_in;
        if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the data is not what was stored.
            if (offset != in.size() || avail_in != 0) return std::nullopt;
            return out;
        }
        // Needs more input: ran out, so the stream was cut short.
        if (offset >= in.size()) return std::nullopt;
    }
}

}  // namespace dh::context
