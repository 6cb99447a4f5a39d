#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/fs.hpp"
#include "update/error.hpp"
#include "update/http.hpp"
#include "update/service.hpp"

namespace dh::update {

// Called for each piece as it arrives: its length and the expected total.
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
// Called once after the last piece, before verification.
using OnFinish = std::function<void()>;

// The largest installer taken: a body that never ends does not fill the disk.
constexpr std::uint64_t kMaxInstallerBytes = 1ull << 30;

// Downloads the installer and verifies its signature. The bytes go to a file
// without a name in the temporary folder as they arrive; only a file whose
// signature holds is returned, still without one (see install).
asio::awaitable<std::expected<platform::UnnamedFile, UpdateError>> download(
    const AvailableUpdate& update, OnChunk on_chunk, OnFinish on_finish);

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long status);

// The Content-Length as a total: visible ASCII, an unsigned 64-bit decimal,
// a leading "+" allowed; anything else is no total.
std::optional<std::uint64_t> content_length(const HeaderMap& headers);

// Whether a 206's Content-Range holds exactly the rest of the body from
// `start`: "bytes START-(TOTAL-1)/TOTAL". `total`, when known, must match;
// when unknown, it is set from the header.
bool is_the_rest(const HeaderMap& headers, std::uint64_t start,
                 std::optional<std::uint64_t>& total);

}  // namespace dh::update
