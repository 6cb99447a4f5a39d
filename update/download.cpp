#include "update/download.hpp"

#include <algorithm>

#include "base/http_status.hpp"
#include "update/minisign.hpp"

namespace dh::update {

std::string status_text(long status) {
    return std::to_string(status) + " " +
           std::string(base::reason_phrase(status).value_or("<unknown status code>"));
}

std::optional<std::uint64_t> content_length(const HeaderMap& headers) {
    const std::string* v = find_header(headers, "Content-Length");
    if (v == nullptr) return std::nullopt;
    std::string_view s = *v;
    for (char c : s)
        if (c < 0x20 || c > 0x7e) return std::nullopt;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, UpdateError>> download(
    const AvailableUpdate& update, OnChunk on_chunk, OnFinish on_finish) {
    HeaderMap headers = update.carried.headers;
    if (find_header(headers, "Accept") == nullptr)
        headers.emplace_back("Accept", "application/octet-stream");

    auto client = make_client(update.carried, update.timeout);
    if (!client) co_return std::unexpected(client.error());
    auto response = co_await client->get(update.download_url, headers);
    if (!response)
        co_return std::unexpected(UpdateError::of(UpdateErrorKind::HttpClient, response.error()));
    long status = response->status();
    if (status < 200 || status > 299)
        co_return std::unexpected(
            UpdateError::of(UpdateErrorKind::DownloadStatus, status_text(status)));

    std::optional<std::uint64_t> total = content_length(response->headers());
    // The installer is held in memory: a body that never ends, or announces
    // more than any installer of ours, is refused rather than taking it all.
    if (total && *total > kMaxInstallerBytes)
        co_return std::unexpected(
            UpdateError::of(UpdateErrorKind::HttpClient, body_too_large(kMaxInstallerBytes)));
    std::vector<std::uint8_t> buffer;
    if (total) buffer.reserve(static_cast<std::size_t>(*total));
    // A prehashed signature signs a digest: make it while the bytes arrive,
    // so that only the signature arithmetic is left after the last one.
    std::optional<PrehashStream> prehash;
    if (is_prehashed_signature(update.signature)) prehash.emplace();
    for (;;) {
        auto piece = co_await response->next_chunk();
        if (!piece)
            co_return std::unexpected(UpdateError::of(UpdateErrorKind::HttpClient, piece.error()));
        if (!*piece) break;
        if ((*piece)->size() > kMaxInstallerBytes - buffer.size())
            co_return std::unexpected(
                UpdateError::of(UpdateErrorKind::HttpClient, body_too_large(kMaxInstallerBytes)));
        if (on_chunk) on_chunk((*piece)->size(), total);
        if (prehash) prehash->update(**piece);
        buffer.insert(buffer.end(), (*piece)->begin(), (*piece)->end());
    }
    if (on_finish) on_finish();

    auto ok = prehash ? verify_signature(buffer, prehash->finish(), update.signature,
                                         update.carried.pubkey)
                      : verify_signature(buffer, update.signature, update.carried.pubkey);
    if (!ok) co_return std::unexpected(ok.error());
    co_return buffer;
}

}  // namespace dh::update
