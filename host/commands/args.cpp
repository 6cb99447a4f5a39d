/*
 * Reads named arguments out of a call's JSON and runs a command's asynchronous work. The typed
 * readers all look a value up through arg, then check its type, and return either the value or a
 * finished error text to fail the call with. They do not reply themselves. start is the exception:
 * it hands the call's reply to a wrapper that answers when the task throws.
 */
#include "host/commands/args.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <functional>

#include "host/runtime.hpp"

namespace dh::host::commands {

std::string bad_arg(const bridge::Invoke& call, std::string_view name, std::string_view why) {
    return "invalid args `" + std::string(name) + "` for command `" + call.command +
           "`: " + std::string(why);
}

const base::Json* arg(const bridge::Invoke& call, std::string_view name) {
    const base::Json& args = call.payload.json;
    if (call.payload.raw || !args.is_object()) return nullptr;
    auto it = args.find(name);
    // The pointer leads into the call's own payload, so it is good only while that call exists
    // unchanged. Raw payloads have no named arguments and always give null.
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

namespace {
std::string missing(const bridge::Invoke& call, std::string_view name) {
    return bad_arg(call, name, "missing required key " + std::string(name));
}
}  // namespace

std::expected<std::optional<std::string>, std::string> optional_text_arg(const bridge::Invoke& call,
                                                                         std::string_view name) {
    const base::Json* v = arg(call, name);
    // Absence is a success with an empty optional; a value of the wrong type is the error.
    if (v == nullptr) return std::nullopt;
    if (!v->is_string())
        return std::unexpected(bad_arg(call, name, base::json_type_error(*v, "a string")));
    return v->get<std::string>();
}

std::expected<std::string, std::string> text_arg(const bridge::Invoke& call,
                                                 std::string_view name) {
    auto v = optional_text_arg(call, name);
    // Two layers to unwrap: the outer one is empty for a wrong type, the inner one for an absent
    // or null argument, which is an error here.
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(missing(call, name));
    return std::move(**v);
}

std::expected<std::uint32_t, std::string> u32_arg(const bridge::Invoke& call,
                                                  std::string_view name) {
    const base::Json* v = arg(call, name);
    if (v == nullptr) return std::unexpected(missing(call, name));
    // Compared as 64 bits before narrowing, so 4294967296 is refused instead of turning into 0.
    // Negative numbers and fractions such as 1.5 fail the first test.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX)
        return std::unexpected(bad_arg(call, name, "expected an unsigned 32-bit number"));
    return v->get<std::uint32_t>();
}

std::expected<bool, std::string> bool_arg(const bridge::Invoke& call, std::string_view name) {
    const base::Json* v = arg(call, name);
    if (v == nullptr) return std::unexpected(missing(call, name));
    if (!v->is_boolean())
        return std::unexpected(bad_arg(call, name, base::json_type_error(*v, "a boolean")));
    return v->get<bool>();
}

int to_int(double value) {
    // NaN has to go first because clamp would hand it on. Clamping comes before the cast because
    // converting a double outside int's range is undefined: 1e12 gives 2147483647.
    if (std::isnan(value)) return 0;
    return static_cast<int>(std::clamp(value, double(INT_MIN), double(INT_MAX)));
}

namespace {
asio::awaitable<void> guarded(asio::awaitable<void> task,
                              std::function<void(bridge::Answer)> reply) {
    // An awaitable does not start until it is awaited, so even the task's first statement runs
    // inside this try. A task that finishes normally must have replied itself; nothing is sent for
    // it here.
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        reply(bridge::Answer::failure(e.what()));
    }
}
}  // namespace

void start(asio::awaitable<void> task, const bridge::Invoke& call) {
    // The reply function is copied into the wrapper, so `call` may be gone by the time the task
    // ends.
    host::spawn(guarded(std::move(task), call.reply));
}

}  // namespace dh::host::commands
