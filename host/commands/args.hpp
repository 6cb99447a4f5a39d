#pragma once

// Reading a command's named arguments. Every failure names the argument and
// the command, so a page sees what it got wrong.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "host/bridge/bridge.hpp"

namespace dh::host::commands {

std::string bad_arg(const bridge::Invoke& call, std::string_view name, std::string_view why);

// The argument, or nothing when it is missing or null.
const base::Json* arg(const bridge::Invoke& call, std::string_view name);

std::expected<std::string, std::string> text_arg(const bridge::Invoke& call, std::string_view name);
std::expected<std::optional<std::string>, std::string> optional_text_arg(const bridge::Invoke& call,
                                                                         std::string_view name);
std::expected<std::uint32_t, std::string> u32_arg(const bridge::Invoke& call,
                                                  std::string_view name);
std::expected<bool, std::string> bool_arg(const bridge::Invoke& call, std::string_view name);

// A page's number as an int: NaN is 0, and whatever lies beyond int's range
// is its nearest end.
int to_int(double value);

// Runs `task` as its own task on the runtime; whatever escapes it fails the
// call, which therefore always settles. Tasks take their inputs by value:
// they outlive the command that starts them.
void start(asio::awaitable<void> task, const bridge::Invoke& call);

}  // namespace dh::host::commands
