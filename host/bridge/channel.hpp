#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "host/bridge/bridge.hpp"

namespace dh::host::bridge {

// A stream of messages from the host to a page callback, named by a command
// argument "__CHANNEL__:<callback id>". Messages are numbered from 0; closing
// sends the end mark with the next number. Any thread.
class Channel {
  public:
    // The channel a command argument names, or the text to fail the call with.
    // Its messages reach only the document that made `call`.
    static std::expected<Channel, std::string> from_arg(const base::Json& value,
                                                        const Invoke& call);

    std::uint32_t id() const { return state_->id; }

    // Queues one message for the page. Nothing after close().
    void send(Answer message) const;
    void close() const;

  private:
    struct State {
        Bridge* bridge;
        std::string label;
        std::uint64_t document;
        std::uint32_t id;
        std::atomic<std::uint32_t> next{0};
        std::atomic<bool> closed{false};
    };
    explicit Channel(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace dh::host::bridge
