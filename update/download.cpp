#include "update/download.hpp"

#include <algorithm>
#include <chrono>
#include <span>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/http_status.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "update/minisign.hpp"

namespace dh::update {

std::string status_text(long status) {
    return std::to_string(status) + " " +
           std::string(base::reason_phrase(status).value_or("<unknown status code>"));
}

namespace {

// Decimal digits only, refused on overflow: what Content-Length and
// Content-Range carry.
std::optional<std::uint64_t> decimal(std::string_view s) {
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

}  // namespace

std::optional<std::uint64_t> content_length(const HeaderMap& headers) {
    const std::string* v = find_header(headers, "Content-Length");
    if (v == nullptr) return std::nullopt;
    std::string_view s = *v;
    for (char c : s)
        if (c < 0x20 || c > 0x7e) return std::nullopt;
    if (s.starts_with('+')) s.remove_prefix(1);
    return decimal(s);
}

namespace {

// The last segment of the URL's path, percent-decoded: the file's name.
std::string last_segment(const base::Url& url) {
    const std::string path = url.path();
    return base::percent_decode_lossy(path.substr(path.rfind('/') + 1));
}

// Resuming a dropped transfer: at most this many times, waiting twice as
// long before each new attempt.
constexpr int kMaxResumes = 3;
constexpr std::chrono::milliseconds kFirstBackoff{250};

// What If-Range may carry: a strong entity tag, else the last-modified date.
// A weak tag cannot promise the same bytes.
std::optional<std::string> resume_validator(const HeaderMap& headers) {
    if (const std::string* etag = find_header(headers, "ETag");
        etag != nullptr && etag->starts_with('"') && etag->size() >= 2 && etag->ends_with('"'))
        return *etag;
    if (const std::string* modified = find_header(headers, "Last-Modified");
        modified != nullptr && !modified->empty())
        return *modified;
    return std::nullopt;
}

}  // namespace

bool is_the_rest(const HeaderMap& headers, std::uint64_t start,
                 std::optional<std::uint64_t>& total) {
    const std::string* value = find_header(headers, "Content-Range");
    if (value == nullptr || !value->starts_with("bytes ")) return false;
    std::string_view v = std::string_view(*value).substr(6);
    auto dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return false;
    auto first = decimal(v.substr(0, dash));
    auto last = decimal(v.substr(dash + 1, slash - dash - 1));
    auto whole = decimal(v.substr(slash + 1));
    if (!first || !last || !whole || *first != start || *last + 1 != *whole || *first > *last)
        return false;
    if (total && *total != *whole) return false;
    total = *whole;
    return true;
}

asio::awaitable<std::expected<platform::UnnamedFile, UpdateError>> download(
    const AvailableUpdate& update, OnChunk on_chunk, OnFinish on_finish) {
    HeaderMap headers = update.carried.headers;
    if (find_header(headers, "Accept") == nullptr)
        headers.emplace_back("Accept", "application/octet-stream");

    // The manifest is not signed: it cannot move the download off https.
    if (!update.carried.insecure_transport && update.download_url.scheme() != "https")
        co_return std::unexpected(UpdateError::of(UpdateErrorKind::HttpClient,
                                                  "builder error: URL scheme is not allowed"));
    auto client = make_client(update.carried, update.timeout);
    if (!client) co_return std::unexpected(client.error());
    // Written as it arrives, where the installer will be named: no byte is
    // held in memory, and none can be opened before the signature holds.
    auto temp = platform::temp_dir();
    if (!temp) co_return std::unexpected(UpdateError::io(temp.error()));
    auto made = platform::UnnamedFile::create(*temp);
    if (!made) co_return std::unexpected(UpdateError::io(made.error()));
    platform::UnnamedFile file = std::move(*made);

    // A prehashed signature signs a digest: make it while the bytes arrive,
    // so that only the signature arithmetic is left after the last one.
    const bool prehashed = is_prehashed_signature(update.signature);
    // Whether a first answer has begun the body.
    bool begun = false;
    std::optional<PrehashStream> prehash;
    std::optional<std::uint64_t> total;
    std::optional<std::string> validator;
    // Bytes announced through on_chunk: a body read again from its start
    // announces only what lies beyond them, so no byte is counted twice.
    std::uint64_t reported = 0;
    int resumes = 0;
    bool resuming = false;
    for (;;) {
        HeaderMap request = headers;
        if (resuming) {
            request.emplace_back("Range", "bytes=" + std::to_string(file.size()) + "-");
            request.emplace_back("If-Range", *validator);
        }
        std::string dropped;
        bool wrong_part = false;
        auto response = co_await client->get(update.download_url, request);
        if (!response) {
            // The first request failing is no dropped transfer.
            if (!begun)
                co_return std::unexpected(
                    UpdateError::of(UpdateErrorKind::HttpClient, response.error()));
            dropped = response.error();
        } else {
            long status = response->status();
            bool from_start = true;
            if (resuming && status == 206 && is_the_rest(response->headers(), file.size(), total))
                from_start = false;
            else if (resuming && status == 206) {
                // Some other part: never spliced in. The whole body again instead.
                wrong_part = true;
                dropped = "the server answered a resumed download with another part";
            } else if (status < 200 || status > 299)
                co_return std::unexpected(
                    UpdateError::of(UpdateErrorKind::DownloadStatus, status_text(status)));

            if (dropped.empty() && from_start) {
                // A first answer, or a server that sent the whole body again.
                total = content_length(response->headers());
                // A body that never ends, or announces more than any
                // installer of ours, is refused rather than filling the disk.
                if (total && *total > kMaxInstallerBytes)
                    co_return std::unexpected(
                        UpdateError::of(UpdateErrorKind::HttpClient,
                                        base::body_too_large("response", kMaxInstallerBytes)));
                validator = resume_validator(response->headers());
                if (auto emptied = file.clear(); !emptied)
                    co_return std::unexpected(UpdateError::io(emptied.error()));
                begun = true;
                prehash.reset();
                if (prehashed) prehash.emplace();
            }
            while (dropped.empty()) {
                auto piece = co_await response->next_chunk();
                if (!piece) {
                    // A server that trickles bytes or stalls is not given
                    // the time limit again: only a dropped connection resumes.
                    if (response->timed_out())
                        co_return std::unexpected(
                            UpdateError::of(UpdateErrorKind::HttpClient, piece.error()));
                    dropped = piece.error();
                    break;
                }
                if (!*piece) break;
                if ((*piece)->size() > kMaxInstallerBytes - file.size())
                    co_return std::unexpected(
                        UpdateError::of(UpdateErrorKind::HttpClient,
                                        base::body_too_large("response", kMaxInstallerBytes)));
                if (prehash) prehash->update(**piece);
                if (auto written = file.append(**piece); !written)
                    co_return std::unexpected(UpdateError::io(written.error()));
                if (on_chunk && file.size() > reported) {
                    on_chunk(static_cast<std::size_t>(file.size() - reported), total);
                    reported = file.size();
                }
            }
            if (dropped.empty()) break;
        }
        if (resumes == kMaxResumes)
            co_return std::unexpected(UpdateError::of(UpdateErrorKind::HttpClient, dropped));
        asio::steady_timer wait(co_await asio::this_coro::executor, kFirstBackoff * (1 << resumes));
        co_await wait.async_wait(asio::use_awaitable);
        ++resumes;
        // The rest can be asked for only with a way to know it is the same
        // file; without one, the whole body again.
        resuming = validator && file.size() > 0 && !wrong_part;
    }
    if (on_finish) on_finish();
    // Mapped, not read: a prehashed signature touches none of it again.
    auto bytes = file.bytes();
    if (!bytes) co_return std::unexpected(UpdateError::io(bytes.error()));

    std::string comment;
    std::optional<Prehash> digest;
    if (prehash) digest = prehash->finish();
    auto ok = verify_with_keys(*bytes, digest ? &*digest : nullptr, update.signature,
                               update.release_keys, &comment);
    if (!ok) co_return std::unexpected(ok.error());
    // The version offered is the manifest's, which nobody signed; the
    // signature's own comment says which release it was made for. An old,
    // validly signed installer offered as a newer one ends here.
    if (!signed_for(comment, update.version, last_segment(update.download_url)))
        co_return std::unexpected(
            UpdateError::of(UpdateErrorKind::SignatureCheck, signature_text::verification_failed));
    co_return file;
}

}  // namespace dh::update
