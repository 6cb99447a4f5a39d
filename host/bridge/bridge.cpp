#include "host/bridge/bridge.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <memory>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "host/bridge/scripts.hpp"
#include "platform/diagnostics.hpp"
#include "platform/random.hpp"

namespace dh::host::bridge {
namespace {

// Compares without stopping at the first difference, so the time taken
// says nothing about how much of a guessed key was right.
bool same_key(std::string_view presented, std::string_view key) {
    // A difference in length is recorded at the start, and the loop runs over the real key
    // whatever was presented. For "ab" against "abc", `diff` starts at 1 and the third byte is
    // compared with 0, so no index goes past the shorter text.
    unsigned diff = presented.size() == key.size() ? 0 : 1;
    for (std::size_t i = 0; i < key.size(); ++i)
        diff |= static_cast<unsigned char>(key[i]) ^
                static_cast<unsigned char>(i < presented.size() ? presented[i] : 0);
    return diff == 0;
}

// A received value, safe to write on one diagnostic line.
std::string printable(std::string_view value) {
    std::string out;
    for (char c : value.substr(0, 64)) {
        auto u = static_cast<unsigned char>(c);
        // Quotes and backslashes become '?' as well, because the log line puts the key in quotes
        // and has no escapes. A newline in the value becomes '?', so it cannot start a line of its
        // own.
        out += u >= 0x20 && u < 0x7f && c != '"' && c != '\\' ? c : '?';
    }
    if (value.size() > 64) out += "...";
    return out;
}

WebResponse http_answer(Answer answer) {
    WebResponse r;
    r.headers = {{"Access-Control-Allow-Origin", "*"},
                 {"Access-Control-Expose-Headers", "Vireo-Response"},
                 {"Vireo-Response", answer.ok() ? "ok" : "error"},
                 {"Content-Type", answer.raw() ? "application/octet-stream" : "application/json"}};
    if (answer.raw())
        r.body = std::move(answer.bytes);
    else
        r.body.assign(answer.json.begin(), answer.json.end());
    return r;
}

// The bytes as a JSON array of numbers, as a script and the page's sender
// both read them.
std::string byte_list(const std::vector<std::uint8_t>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

std::string bytes_js(const std::vector<std::uint8_t>& bytes) {
    return "new Uint8Array(" + byte_list(bytes) + ").buffer";
}

// Which of a call's two callbacks takes `answer`, and whether it must go
// directly: failures, and the fetch of parked data itself, always do.
struct Target {
    std::uint32_t id;
    bool direct;
};
Target target_of(const Call& call, const Answer& answer) {
    return {answer.ok() ? call.callback : call.error,
            !answer.ok() || call.command == kChannelFetch};
}

// Packs four random bytes, the first one highest: 01 02 03 04 gives 0x01020304. Nothing here rules
// out a repeat, so `park` checks for one.
std::uint32_t fresh_id() {
    std::array<std::byte, 4> raw;
    platform::random_bytes(raw);
    std::uint32_t id = 0;
    for (std::byte b : raw) id = (id << 8) | static_cast<std::uint32_t>(b);
    return id;
}

}  // namespace

// Only scheme, host and port count; path and query play no part. A text that does not parse, on
// either side, makes the page not local, so `refusal` then asks for a grant.
bool is_local_url(std::string_view text, std::string_view local_origin) {
    auto url = base::Url::parse(text);
    auto ours = base::Url::parse(local_origin);
    if (!url || !ours) return false;
    auto lower = [](std::string_view v) { return base::ascii_lowered(v); };
    // Any other port is the real loopback network, which nothing intercepts.
    return url->scheme() == ours->scheme() && lower(url->host()) == lower(ours->host()) &&
           !url->port() && !ours->port();
}

// `value_js` is pasted in as it stands, so it must already be a JavaScript expression, such as the
// output of `script_json` or the variable name `r`. Nothing is escaped here.
std::string callback_script(std::uint32_t id, const std::string& value_js) {
    return "window.__VIREO_INTERNALS__.runCallback(" + std::to_string(id) + ", " + value_js + ");";
}

Bridge::Bridge(std::string key, const context::PermissionGrants& grants,
               std::function<void(std::function<void()>)> to_main, std::string local_token)
    : key_(std::move(key)),
      local_token_(std::move(local_token)),
      grants_(grants),
      to_main_(std::move(to_main)) {}

// A group added under a name already in use replaces the old one whole; the two are not merged.
void Bridge::add_group(std::string name, CommandGroup commands) {
    std::lock_guard lock(groups_mutex_);
    groups_[std::move(name)] = std::move(commands);
}

// Attaching a label again starts from an empty view, so parked answers and resources under it are
// gone. Document numbers come from one counter shared by all views, so a new view never takes the
// number of an earlier document.
void Bridge::attach(const std::string& label, RunScript run, std::string local_origin) {
    View& view = views_[label] = View{};
    view.run = std::move(run);
    view.local_origin = std::move(local_origin);
    view.document = ++next_document_;
}

// The held answers of the view are destroyed without being called; a command that replies later
// finds no entry in `settle`. The view is erased before the callbacks run, so `document(label)` is
// already 0 for them.
void Bridge::detach(const std::string& label) {
    views_.erase(label);
    std::erase_if(held_, [&](const auto& h) { return h.second.label == label; });
    for (const auto& forget : forgetters_) forget(label);
}

// Resources stay, since they belong to the web view and not to one page. Held answers stay too: on
// the message route, the new document number makes the waiting answer drop itself when it is
// settled.
void Bridge::navigated(const std::string& label) {
    auto it = views_.find(label);
    if (it == views_.end()) return;
    it->second.document = ++next_document_;
    it->second.parked.clear();
    for (const auto& forget : navigate_forgetters_) forget(label);
}

void Bridge::on_navigate(std::function<void(const std::string&)> forget) {
    navigate_forgetters_.push_back(std::move(forget));
}

std::uint64_t Bridge::document(const std::string& label) const {
    auto it = views_.find(label);
    return it == views_.end() ? 0 : it->second.document;
}

void Bridge::on_detach(std::function<void(const std::string&)> forget) {
    forgetters_.push_back(std::move(forget));
}

// The views stay attached, so scripts can still be run in them; only what they hold is released.
// Replies that come after this are ignored by `settle`.
void Bridge::clear() {
    held_.clear();
    for (auto& [label, view] : views_) {
        view.parked.clear();
        view.resources.clear();
    }
}

// Numbers start at 1 and are counted per view, so the same number in two views means two different
// resources. The 0 returned for an unknown label is not a resource.
std::uint32_t Bridge::add_any(const std::string& label, std::any resource) {
    auto it = views_.find(label);
    if (it == views_.end()) return 0;
    std::uint32_t id = it->second.next_resource++;
    it->second.resources.emplace(id, std::move(resource));
    return id;
}

// The pointer goes into the view's map and holds only until the resource is closed or the view is
// detached, replaced or cleared. `resource` copies the shared pointer out of it at once.
const std::any* Bridge::find_any(const std::string& label, std::uint32_t id) const {
    auto it = views_.find(label);
    if (it == views_.end()) return nullptr;
    auto r = it->second.resources.find(id);
    return r == it->second.resources.end() ? nullptr : &r->second;
}

std::string Bridge::resource_error(std::uint32_t id, bool wrong_kind) {
    return wrong_kind ? "resource id " + std::to_string(id) + " holds another kind of resource"
                      : "resource id " + std::to_string(id) + " is invalid";
}

// Returns false for an unknown label or number, and so for a second close. A command that already
// took its shared pointer keeps the object alive after this.
bool Bridge::close_resource(const std::string& label, std::uint32_t id) {
    auto it = views_.find(label);
    return it != views_.end() && it->second.resources.erase(id) > 0;
}

void Bridge::run_script(const std::string& label, const std::string& script) const {
    if (auto it = views_.find(label); it != views_.end() && it->second.run) it->second.run(script);
}

void Bridge::run_script_in(const std::string& label, std::uint64_t document,
                           const std::string& script) const {
    if (auto it = views_.find(label);
        it != views_.end() && it->second.run && it->second.document == document)
        it->second.run(script);
}

void Bridge::answer_http(const std::string& label, WebRequest request, Respond respond) {
    if (request.method == "POST" && !views_.contains(label)) {
        const std::string_view text = "failed to acquire webview reference";
        respond(WebResponse{500,
                            {{"Content-Type", "text/plain"},
                             {"Access-Control-Allow-Origin", "*"},
                             {"Access-Control-Expose-Headers", "Vireo-Response"}},
                            {text.begin(), text.end()}});
        return;
    }
    auto parsed = parse_http_call(request);
    if (!parsed) {
        respond(std::move(parsed.error()));
        return;
    }
    Call call = std::move(*parsed);
    // The key and the origin are judged before a byte of the body is read.
    if (auto admitted = admit(label, call); !admitted) {
        if (admitted.error().why == Refused::Why::NotAllowed)
            respond(http_answer(Answer::failure(admitted.error().text)));
        else
            // Finished at once, so the engine keeps nothing of it, body
            // included. Without the CORS headers the page reads nothing of
            // this answer, and the sender's promise never settles.
            respond(WebResponse{403, {}, {}});
        return;
    }
    if (auto read = read_http_payload(call, request, kMaxCallBody); !read) {
        respond(std::move(read.error()));
        return;
    }
    run(label, std::move(call),
        [respond](Answer answer) { respond(http_answer(std::move(answer))); });
}

void Bridge::answer_message(const std::string& label, std::string source_url, std::string text,
                            RunScript reply, ReplyData answer_data) {
    if (text.size() > kMaxCallBody) {
        text = {};
        reply("console.error(" +
              script_json("message is larger than the limit of " + std::to_string(kMaxCallBody) +
                          " bytes") +
              ");");
        return;
    }
    // Every call of ours carries the key verbatim. A long text without it
    // cannot be one, and is dropped without being parsed, so a flood of
    // them costs a search each, not a parse.
    constexpr std::size_t kParsedWithoutKey = 64u << 10;
    if (text.size() > kParsedWithoutKey && text.find(key_) == std::string::npos) {
        log_dropped("bridge: dropped a message of " + std::to_string(text.size()) +
                    " bytes without the invoke key\n");
        return;
    }
    auto parsed = parse_message_call(text, std::move(source_url));
    text = {};
    if (!parsed) {
        std::string* problem = &parsed.error();
        // A type error quotes the value it found: a string message would
        // come back whole. A few hundred bytes say what was wrong.
        constexpr std::size_t kShown = 200;
        if (problem->size() > kShown) {
            std::size_t cut = kShown;
            while (cut > 0 && (static_cast<unsigned char>((*problem)[cut]) & 0xC0) == 0x80) --cut;
            problem->resize(cut);
            *problem += "...";
        }
        reply("console.error(" + script_json(*problem) + ");");
        return;
    }
    Call call = std::move(*parsed);
    // Where the engine names no sending document, a message is one of ours
    // only when it carries the token that our documents alone are given.
    if (call.url.empty() && !local_token_.empty() && same_key(call.local_token, local_token_))
        if (auto view = views_.find(label); view != views_.end())
            call.url = view->second.local_origin;
    Call header;
    header.command = call.command;
    header.callback = call.callback;
    header.error = call.error;
    // The answer is for the document that asked, never for the next one.
    const std::uint64_t asked = document(label);
    Deliver deliver = [this, label, header, reply, answer_data, asked](Answer answer) {
        if (document(label) != asked) return;
        if (answer_data)
            answer_data(this->answer_data(label, header, std::move(answer)));
        else
            deliver_over_channel(label, header, reply, std::move(answer));
    };
    if (auto admitted = admit(label, call); !admitted) {
        // A wrong key is dropped unanswered.
        if (admitted.error().why == Refused::Why::NotAllowed)
            deliver(Answer::failure(admitted.error().text));
        return;
    }
    run(label, std::move(call), std::move(deliver));
}

std::optional<std::uint32_t> Bridge::park_if_large(const std::string& label, Answer& answer,
                                                   bool direct) {
    const bool fits =
        answer.raw() ? answer.bytes.size() < kMaxDirectBytes : answer.json.size() < kMaxDirectJson;
    if (direct || fits) return std::nullopt;
    return park(label, std::move(answer));
}

std::string Bridge::hand_over(const std::string& label, Answer answer, bool direct,
                              const std::function<std::string(const std::string&)>& use) {
    // Too large for a script: parked, and fetched by the page.
    if (auto channel = park_if_large(label, answer, direct))
        return channel_fetch_script(*channel, use("r"));
    std::string value = answer.raw() ? bytes_js(answer.bytes)
                                     : script_json(base::Json::parse(answer.json, nullptr, false));
    return use(value);
}

std::string Bridge::answer_data(const std::string& label, const Call& call, Answer answer) {
    const Target to = target_of(call, answer);
    std::string out = "{\"id\":" + std::to_string(to.id);
    if (auto channel = park_if_large(label, answer, to.direct))
        return out + ",\"parked\":" + std::to_string(*channel) + "}";
    if (answer.raw()) return out + ",\"bytes\":" + byte_list(answer.bytes) + "}";
    // Dumped again, so that whatever a command answered is JSON the page
    // can read.
    const base::Json value = base::Json::parse(answer.json, nullptr, false);
    out += ",\"value\":";
    out += value.is_discarded() ? "null"
                                : value.dump(-1, ' ', false, base::Json::error_handler_t::replace);
    return out + "}";
}

void Bridge::deliver_over_channel(const std::string& label, const Call& call, const RunScript& run,
                                  Answer answer) {
    const Target to = target_of(call, answer);
    run(hand_over(label, std::move(answer), to.direct,
                  [id = to.id](const std::string& value) { return callback_script(id, value); }));
}

void Bridge::deliver_to_channel(const std::string& label, std::uint64_t document, std::uint32_t id,
                                std::uint32_t index, Answer message) {
    // Checked before `hand_over`, because that may park the message, and one for an old page would
    // then sit in the new page's store. Nothing can navigate between this check and the script
    // below, as both run on the main thread.
    if (this->document(label) != document) return;
    std::string script =
        hand_over(label, std::move(message), false, [id, index](const std::string& value) {
            // A parked message needs another round trip, so a small one sent after it can arrive
            // first. The index lets the page put them back in order.
            return callback_script(
                id, "{message: " + value + ", index: " + std::to_string(index) + "}");
        });
    run_script(label, script);
}

void Bridge::end_channel(const std::string& label, std::uint64_t document, std::uint32_t id,
                         std::uint32_t index) {
    run_script_in(label, document,
                  callback_script(id, "{end: true, index: " + std::to_string(index) + "}"));
}

// A parked answer leaves the map when it is fetched, or with navigation, detaching or clean-up.
// Returns 0 when there is no such view, and the answer is then dropped.
std::uint32_t Bridge::park(const std::string& label, Answer answer) {
    auto it = views_.find(label);
    if (it == views_.end()) return 0;
    std::uint32_t id;
    do id = fresh_id();
    while (it->second.parked.contains(id));
    it->second.parked.emplace(id, std::move(answer));
    return id;
}

std::expected<void, Bridge::Refused> Bridge::admit(const std::string& label, const Call& call) {
    if (!same_key(call.key, key_)) {
        refuse_wrong_key(call);
        return std::unexpected(Refused{Refused::Why::WrongKey, {}});
    }
    if (!allowed(label, call))
        return std::unexpected(
            Refused{Refused::Why::NotAllowed, "Command " + call.command + " not allowed by ACL"});
    return {};
}

bool Bridge::allowed(const std::string& label, const Call& call) const {
    auto view = views_.find(label);
    const bool local = view != views_.end() && is_local_url(call.url, view->second.local_origin);
    const bool plugin = call.command.starts_with("plugin:");
    if (call.command == kChannelFetch) return true;
    // The web view is the window's only one, so both carry its label.
    auto covered = [&](const std::vector<context::GrantEntry>* entries) {
        return entries != nullptr && std::ranges::any_of(*entries, [&](const auto& e) {
                   return e.covers(local, call.url, label, label);
               });
    };
    bool permitted =
        !covered(grants_.denied_for(call.command)) && covered(grants_.allowed_for(call.command));
    return permitted || (!plugin && local);
}

std::uint64_t Bridge::hold(const std::string& label, Deliver deliver) {
    const std::uint64_t id = next_held_++;
    held_.emplace(id, Held{label, std::move(deliver)});
    return id;
}

void Bridge::settle(std::uint64_t id, Answer answer) {
    auto it = held_.find(id);
    if (it == held_.end()) return;  // its web view, or the program, is going
    // The entry is removed before the call, so `deliver` may change `held_` itself, and settling
    // the same number again does nothing.
    Deliver deliver = std::move(it->second.deliver);
    held_.erase(it);
    deliver(std::move(answer));
}

void Bridge::refuse_wrong_key(const Call& call) {
    // Dropped unanswered: a page that guesses learns nothing.
    log_dropped("bridge: dropped a call of " + printable(call.command) +
                " with a wrong invoke key \"" + printable(call.key) + "\"\n");
}

void Bridge::log_dropped(const std::string& dropped) {
    // One line per call, but a flood of them must not keep the main thread
    // writing: past a few a second, they are counted and summed up later.
    constexpr unsigned kLinesPerSecond = 10;
    const auto now = std::chrono::steady_clock::now();
    // With 25 dropped calls inside one second, ten get a line and 15 are counted. The count is
    // written ahead of the next line in a later window, so it waits until another call is dropped.
    if (now - wrong_key_window_ >= std::chrono::seconds(1)) {
        wrong_key_window_ = now;
        wrong_key_lines_ = 0;
    }
    if (wrong_key_lines_ >= kLinesPerSecond) {
        ++wrong_key_skipped_;
        return;
    }
    ++wrong_key_lines_;
    std::string line;
    if (wrong_key_skipped_ > 0) {
        line = "bridge: dropped " + std::to_string(wrong_key_skipped_) +
               " more calls with a wrong invoke key without a line each\n";
        wrong_key_skipped_ = 0;
    }
    line += dropped;
    platform::write_stderr(line);
}

void Bridge::run(const std::string& label, Call call, Deliver deliver) {
    if (call.command == kChannelFetch) {
        const std::string* id_text = find_header(call.headers, "Vireo-Channel-Id");
        auto view = views_.find(label);
        std::optional<std::uint32_t> id;
        if (id_text != nullptr) id = parse_u32(*id_text);
        if (id && view != views_.end()) {
            if (auto parked = view->second.parked.find(*id); parked != view->second.parked.end()) {
                Answer answer = std::move(parked->second);
                view->second.parked.erase(parked);
                deliver(std::move(answer));
                return;
            }
        }
        deliver(Answer::failure("channel data not found"));
        return;
    }

    std::string_view command = call.command;
    if (!command.starts_with("plugin:")) {
        deliver(Answer::failure("Command " + call.command + " not found"));
        return;
    }
    command.remove_prefix(7);
    auto bar = command.find('|');
    std::string group(command.substr(0, bar));
    std::string name(bar == std::string_view::npos ? "" : command.substr(bar + 1));
    CommandHandler handler;
    {
        std::lock_guard lock(groups_mutex_);
        auto it = groups_.find(group);
        if (it == groups_.end()) {
            deliver(Answer::failure("plugin " + group + " not found"));
            return;
        }
        if (auto cmd = it->second.find(name); cmd != it->second.end()) handler = cmd->second;
    }
    if (!handler) {
        deliver(Answer::failure("Command " + call.command + " not found"));
        return;
    }
    // The answer waits here; the command only gets a number to answer by,
    // and the answer reaches the page from the main thread, once.
    const std::uint64_t held = hold(label, std::move(deliver));
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto reply = [this, once, to_main = to_main_, held](Answer answer) {
        if (once->exchange(true)) return;
        to_main([this, held, a = std::move(answer)]() mutable { settle(held, std::move(a)); });
    };
    // Whatever a command throws fails its call; it never reaches the loop.
    try {
        handler(Invoke{std::move(name), std::move(call.payload), std::move(call.headers), label,
                       reply, this, document(label)});
    } catch (const std::exception& e) {
        reply(Answer::failure(e.what()));
    }
}

}  // namespace dh::host::bridge
