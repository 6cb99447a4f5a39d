#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "context/grants.hpp"
#include "host/bridge/call.hpp"
#include "host/webview.hpp"

namespace dh::host::bridge {

// One call as a command sees it.
class Bridge;

struct Invoke {
    std::string command;  // the name within its group
    Payload payload;
    Headers headers;
    std::string window_label;
    // Answers the page: exactly once, from any thread.
    std::function<void(Answer)> reply;
    // For the web view's resources and channels (main thread).
    Bridge* bridge = nullptr;
    // The document that made the call: what is meant for it never reaches
    // the next one in the same web view.
    std::uint64_t document = 0;
};

using CommandHandler = std::function<void(Invoke)>;
using CommandGroup = std::map<std::string, CommandHandler, std::less<>>;

// Answers that fit in a script are handed over in it; larger ones are
// parked for the page to fetch.
inline constexpr std::size_t kMaxDirectJson = 8192;
inline constexpr std::size_t kMaxDirectBytes = 1024;
inline constexpr std::string_view kChannelFetch = "plugin:__VIREO_CHANNEL__|fetch";

// Whether a call's URL is one of the program's own pages: exactly the
// origin the engine intercepts for them (`local_origin`, such as
// "vireo://localhost" or "http://vireo.localhost"), with no port.
bool is_local_url(std::string_view url, std::string_view local_origin);

// The page side's call of the function registered under `id`.
std::string callback_script(std::uint32_t id, const std::string& value_js);

// The host side of the bridge: checks every call, dispatches it to its
// command group and carries the answer back. Main thread, except where said.
class Bridge {
  public:
    // `local_token`: what only the program's own documents are given, to
    // send with messages where the engine names no sending document; empty
    // where it names one.
    Bridge(std::string key, const context::PermissionGrants& grants,
           std::function<void(std::function<void()>)> to_main, std::string local_token = {});

    // Any thread: makes a group's commands callable as "plugin:<name>|<cmd>".
    void add_group(std::string name, CommandGroup commands);

    // A web view exists and can run scripts, its own pages being those of
    // `local_origin`; or it is gone, and what it held goes with it.
    void attach(const std::string& label, RunScript run, std::string local_origin);
    void detach(const std::string& label);
    // Registers what else to forget when a web view goes.
    void on_detach(std::function<void(const std::string&)> forget);
    // A new document has replaced the web view's page: answers, channel
    // messages and parked data meant for the old one are dropped, and what
    // was registered with on_navigate forgets it.
    void navigated(const std::string& label);
    void on_navigate(std::function<void(const std::string&)> forget);
    // The web view's current document; 0 when there is no such web view.
    std::uint64_t document(const std::string& label) const;
    // Clean-up before exit: everything held for pages goes.
    void clear();

    // Runs `script` in the web view with `label`, if it is there.
    void run_script(const std::string& label, const std::string& script) const;

    // Any thread: runs `fn` on the main thread, at once when already there,
    // else posted (the shell's own run_or_post_to_main).
    void run_or_post_to_main(std::function<void()> fn) const { to_main_(std::move(fn)); }

    // Message `index` of the page's channel `id`, or its end mark: only
    // while `document` is still the web view's page.
    void deliver_to_channel(const std::string& label, std::uint64_t document, std::uint32_t id,
                            std::uint32_t index, Answer message);
    void end_channel(const std::string& label, std::uint64_t document, std::uint32_t id,
                     std::uint32_t index);
    // Runs `script` in the web view only while `document` is its page.
    void run_script_in(const std::string& label, std::uint64_t document,
                       const std::string& script) const;

    // What a web view's pages hold by number (downloaded bytes, updates):
    // gone with the web view and at clean-up before exit.
    template <typename T>
    std::uint32_t add_resource(const std::string& label, std::shared_ptr<T> resource) {
        return add_any(label, std::any(std::move(resource)));
    }
    // The resource, or the text to fail the call with: an unknown id, or one
    // that holds something of another kind.
    template <typename T>
    std::expected<std::shared_ptr<T>, std::string> resource(const std::string& label,
                                                            std::uint32_t id) const {
        const std::any* held = find_any(label, id);
        if (held == nullptr) return std::unexpected(resource_error(id, false));
        if (auto* r = std::any_cast<std::shared_ptr<T>>(held)) return *r;
        return std::unexpected(resource_error(id, true));
    }
    bool close_resource(const std::string& label, std::uint32_t id);

    // The HTTP endpoint and the message channel of web view `label`.
    void answer_http(const std::string& label, WebRequest request, Respond respond);
    // `source_url` is empty where the engine does not name the sending
    // document. With `answer_data`, the answer goes back with the message
    // (as answer_data() describes) instead of as a script.
    void answer_message(const std::string& label, std::string source_url, std::string text,
                        RunScript reply, ReplyData answer_data = {});

  private:
    using Deliver = std::function<void(Answer)>;
    // Why admit() turned a call away.
    struct Refused {
        enum class Why { WrongKey, NotAllowed } why;
        std::string text;  // NotAllowed: the failure the page gets
    };
    // The one check of a call, on either path, before any of it runs (and
    // on the HTTP path before its body is read): the run's key, then the
    // grants. A wrong key is logged here.
    std::expected<void, Refused> admit(const std::string& label, const Call& call);
    // Runs an admitted call: answer_http and answer_message call it only
    // once admit() has let the call through.
    void run(const std::string& label, Call call, Deliver deliver);
    // Answers that wait for a command: held here, on the main thread, so the
    // engine's handles they carry are never released on a worker.
    std::uint64_t hold(const std::string& label, Deliver deliver);
    void settle(std::uint64_t id, Answer answer);
    void refuse_wrong_key(const Call& call);
    // One line about a dropped call, rate-limited: a flood writes a few a
    // second and a count.
    void log_dropped(const std::string& line);
    bool allowed(const std::string& label, const Call& call) const;
    void deliver_over_channel(const std::string& label, const Call& call, const RunScript& run,
                              Answer answer);
    // The answer as the sender reads it back from a message: {"id": N} with
    // "value" (JSON), "bytes" (an array of numbers) or, too large to go
    // with it, "parked" (the channel id to fetch it by).
    std::string answer_data(const std::string& label, const Call& call, Answer answer);
    std::uint32_t park(const std::string& label, Answer answer);
    // Parks `answer` when it is too large to hand over with its call and
    // `direct` is not forced; the channel id it went under.
    std::optional<std::uint32_t> park_if_large(const std::string& label, Answer& answer,
                                               bool direct);
    std::uint32_t add_any(const std::string& label, std::any resource);
    const std::any* find_any(const std::string& label, std::uint32_t id) const;
    static std::string resource_error(std::uint32_t id, bool wrong_kind);
    // The script that hands `answer` to `use` (given a JS expression for
    // the value): directly, or through the channel-data fetch when it is
    // too large and `direct` is not forced.
    std::string hand_over(const std::string& label, Answer answer, bool direct,
                          const std::function<std::string(const std::string&)>& use);

    std::string key_;
    std::string local_token_;
    const context::PermissionGrants& grants_;
    std::function<void(std::function<void()>)> to_main_;

    mutable std::mutex groups_mutex_;
    std::map<std::string, CommandGroup, std::less<>> groups_;

    struct View {
        RunScript run;
        std::string local_origin;
        std::uint64_t document = 1;
        std::map<std::uint32_t, Answer> parked;
        std::map<std::uint32_t, std::any> resources;
        std::uint32_t next_resource = 1;
    };
    struct Held {
        std::string label;
        Deliver deliver;
    };
    std::map<std::string, View> views_;   // main thread only
    std::map<std::uint64_t, Held> held_;  // main thread only
    std::uint64_t next_held_ = 1;
    std::uint64_t next_document_ = 1;
    std::vector<std::function<void(const std::string&)>> forgetters_;
    std::vector<std::function<void(const std::string&)>> navigate_forgetters_;
    // Wrong-key lines: at most a few a second, with a count of those left out.
    std::chrono::steady_clock::time_point wrong_key_window_{};
    unsigned wrong_key_lines_ = 0;
    unsigned wrong_key_skipped_ = 0;
};

}  // namespace dh::host::bridge
