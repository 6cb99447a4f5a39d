#include "host/bridge/channel.hpp"

#include <charconv>

namespace dh::host::bridge {

std::expected<Channel, std::string> Channel::from_arg(const base::Json& value, const Invoke& call) {
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        std::uint32_t id = 0;
        if (text.starts_with(prefix)) {
            const char* first = text.data() + prefix.size();
            const char* last = text.data() + text.size();
            auto [end, ec] = std::from_chars(first, last, id);
            // The whole rest must be digits that fit 32 bits: `__CHANNEL__:7` gives 7, while
            // `__CHANNEL__:7x`, `__CHANNEL__:-1` and the bare prefix fall through to the error.
            if (ec == std::errc() && end == last && first != last) {
                auto s = std::make_shared<State>();
                s->bridge = call.bridge;
                s->label = call.window_label;
                s->document = call.document;
                s->id = id;
                return Channel(std::move(s));
            }
        }
    }
    const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
    return std::unexpected("invalid channel value `" + shown +
                           "`, expected a string in the `__CHANNEL__:ID` format");
}

void Channel::send(Answer message) const {
    if (state_->closed) return;
    const std::uint32_t index = state_->next++;
    auto s = state_;
    s->bridge->run_or_post_to_main([s, index, m = std::move(message)]() mutable {
        s->bridge->deliver_to_channel(s->label, s->document, s->id, index, std::move(m));
    });
}

void Channel::close() const {
    if (state_->closed.exchange(true)) return;
    const std::uint32_t index = state_->next++;
    auto s = state_;
    s->bridge->run_or_post_to_main(
        [s, index] { s->bridge->end_channel(s->label, s->document, s->id, index); });
}

}  // namespace dh::host::bridge
