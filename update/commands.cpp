/*
 * Lets a page check for, download and install updates through four bridge commands. Each checks
 * its arguments first and answers a bad one at once; the slow part runs as a coroutine handed to
 * start. A check leaves the update it found in the window's resource table, and a download leaves
 * its verified file there, so the page holds only ids: it passes the first to download and both to
 * install. The combined command does these steps in one task and puts nothing in the table.
 * Progress travels over a separate channel, closed before the download's result is answered.
 */
#include "update/commands.hpp"

#include <algorithm>

#include "host/bridge/channel.hpp"
#include "host/commands/args.hpp"
#include "update/download.hpp"
#include "update/install.hpp"

namespace dh::update {
namespace {

using host::bridge::Answer;
using host::bridge::Invoke;
using host::commands::start;

// For example, `rid`, `download` and "missing required key rid" give "invalid args `rid` for
// command `download`: missing required key rid".
std::string bad_arg(std::string_view name, std::string_view command, std::string_view why) {
    return "invalid args `" + std::string(name) + "` for command `" + std::string(command) +
           "`: " + std::string(why);
}

// A member of the payload; absent and null count as not given.
const base::Json* given(const Invoke& call, const char* name) {
    // The pointer returned leads into the payload of `call`, so it must not be used after that
    // Invoke is gone. A raw payload has no members, so every argument then counts as not given.
    const base::Json& args = call.payload.json;
    if (call.payload.raw || !args.is_object()) return nullptr;
    auto it = args.find(name);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

// Has three outcomes: an error for a value of the wrong type, an empty optional when nothing was
// given, or the number. 30000 is taken, while -1, 1.5 and "30000" are errors.
std::expected<std::optional<std::uint64_t>, std::string> unsigned_arg(const Invoke& call,
                                                                      const char* name) {
    const base::Json* v = given(call, name);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number_unsigned())
        return std::unexpected(bad_arg(name, call.command, base::json_type_error(*v, "u64")));
    return v->get<std::uint64_t>();
}

// Unlike unsigned_arg, a missing value is an error here, and so is null, which given treats as
// missing.
std::expected<std::uint32_t, std::string> rid_arg(const Invoke& call, const char* name) {
    const base::Json* v = given(call, name);
    if (v == nullptr)
        return std::unexpected(
            bad_arg(name, call.command, "missing required key " + std::string(name)));
    // The range is checked on the 64-bit value, before narrowing: 4294967296 would otherwise
    // become 0 and could name a different resource.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX)
        return std::unexpected(bad_arg(name, call.command, base::json_type_error(*v, "u32")));
    return v->get<std::uint32_t>();
}

// What an HTTP header name and value may hold.
bool header_name(std::string_view n) {
    // `X-Key` passes; an empty name, `X Key` and `X:Key` do not. The cast is needed because
    // isalnum is undefined for negative char values.
    return !n.empty() && std::ranges::all_of(n, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}
// Tab is the one control character let through. Carriage return and line feed are refused, so a
// value can't end its line and begin another header. An empty value passes, as do bytes from 0x80
// up.
bool header_value(std::string_view v) {
    return std::ranges::all_of(v, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// Keeps `value` in the caller's resource table and answers with what
// `answer` makes of its id.
template <typename T, typename Make>
void keep_and_answer(const Invoke& call, std::shared_ptr<T> value, Make answer) {
    // The work may be posted and run after this function has returned, so the lambda owns copies
    // of the call and of `answer`. What `answer` captures must live as long, so it should hold
    // values or shared pointers, not references to locals.
    auto* bridge = call.bridge;
    bridge->run_or_post_to_main([bridge, call, value = std::move(value), answer]() {
        // Stored before the reply goes out, so the id is already valid when the page receives it.
        std::uint32_t rid = bridge->add_resource(call.window_label, value);
        call.reply(Answer::value(answer(rid)));
    });
}

// The download events, sent through the page's channel in order.
struct Events {
    host::bridge::Channel channel;
    bool started = false;

    // Started waits for the first chunk because the total arrives with it; an unknown total is
    // sent as null. Chunks of 100 and 50 with a total of 150 give Started with 150, then Progress
    // with 100 and with 50. The lengths are passed on as they come, with no running sum.
    void chunk(std::size_t length, std::optional<std::uint64_t> total) {
        if (!started) {
            started = true;
            channel.send(Answer::value(
                {{"event", "Started"},
                 {"data", {{"contentLength", total ? base::Json(*total) : base::Json(nullptr)}}}}));
        }
        channel.send(Answer::value({{"event", "Progress"}, {"data", {{"chunkLength", length}}}}));
    }
    void finished() { channel.send(Answer::value({{"event", "Finished"}})); }
};

// The steps download and download_and_install share: the copy of the
// update with the call's headers and timeout, and the channel.
struct Prepared {
    // A copy, so the headers and timeout of one call don't change the update kept in the table for
    // later calls.
    AvailableUpdate update;
    std::shared_ptr<Events> events;
};

// Does all that can fail on bad input before any download starts. The id is looked up under the
// calling window's label.
std::expected<Prepared, std::string> prepare_download(const Invoke& call) {
    auto rid = rid_arg(call, "rid");
    if (!rid) return std::unexpected(rid.error());
    auto stored = call.bridge->resource<AvailableUpdate>(call.window_label, *rid);
    if (!stored) return std::unexpected(stored.error());
    const base::Json* on_event = given(call, "onEvent");
    if (on_event == nullptr)
        return std::unexpected(bad_arg("onEvent", call.command, "missing required key onEvent"));
    auto channel = host::bridge::Channel::from_arg(*on_event, call);
    if (!channel) return std::unexpected(bad_arg("onEvent", call.command, channel.error()));

    Prepared p{**stored, std::make_shared<Events>(Events{*channel})};
    if (const base::Json* headers = given(call, "headers")) {
        auto map = header_pairs(*headers, call.command);
        if (!map) return std::unexpected(map.error());
        p.update.carried.headers = std::move(*map);  // replaces them all
    }
    // In milliseconds, so 3000 means three seconds. When it is not given, the copy keeps the
    // timeout the update already had.
    auto timeout = unsigned_arg(call, "timeout");
    if (!timeout) return std::unexpected(timeout.error());
    if (*timeout) p.update.timeout = std::chrono::milliseconds(**timeout);
    return p;
}

asio::awaitable<std::expected<platform::UnnamedFile, UpdateError>> download_with_events(
    Prepared p) {
    // Both callbacks share this one object, so the `started` flag and the channel stay common to
    // them while the download is suspended. `p` is taken by value for the same reason: the
    // coroutine frame then owns the update.
    auto events = p.events;
    // Named, not temporaries of the co_await expression: GCC 12 destroys
    // those twice, which dropped a reference to the channel too many.
    OnChunk on_chunk = [events](std::size_t n, std::optional<std::uint64_t> total) {
        events->chunk(n, total);
    };
    OnFinish on_finish = [events] { events->finished(); };
    auto verified = co_await download(p.update, std::move(on_chunk), std::move(on_finish));
    // Done, either way: the page learns that no event follows.
    events->channel.close();
    co_return verified;
}

// Answers in one of three ways: a failure text, null when there is no update, or an object with
// the new id and the update's details.
asio::awaitable<void> check_task(UpdateService service, Invoke call) {
    auto found = co_await check(service);
    if (!found) co_return call.reply(Answer::failure(found.error().text()));
    if (!*found) co_return call.reply(Answer::value(nullptr));
    // Shared between the resource table and the lambda that builds the answer, which may run after
    // this task has ended. Absent date and body become null in that answer.
    auto update = std::make_shared<AvailableUpdate>(std::move(**found));
    keep_and_answer(call, update, [update](std::uint32_t rid) {
        return base::Json{
            {"rid", rid},
            {"currentVersion", update->current_version},
            {"version", update->version},
            {"date", update->date ? base::Json(update->date->to_string()) : base::Json()},
            {"body", update->body ? base::Json(*update->body) : base::Json()},
            {"rawJson", update->raw_json}};
    });
}

// The page gets just the id as a number; the file itself stays in the table until install takes
// it.
asio::awaitable<void> download_task(Prepared p, Invoke call) {
    auto verified = co_await download_with_events(std::move(p));
    if (!verified) co_return call.reply(Answer::failure(verified.error().text()));
    keep_and_answer(call, std::make_shared<platform::UnnamedFile>(std::move(*verified)),
                    [](std::uint32_t rid) { return base::Json(rid); });
}

asio::awaitable<void> download_and_install_task(Prepared p, Invoke call) {
    // Copied before `p` is moved into the download, since install and finish both need the update
    // afterwards.
    AvailableUpdate update = p.update;
    auto verified = co_await download_with_events(std::move(p));
    if (!verified) co_return call.reply(Answer::failure(verified.error().text()));
    auto plan = co_await update::install(update, *verified);
    if (!plan) co_return call.reply(Answer::failure(plan.error().text()));
    // Comes back only when the plan could not start.
    UpdateError failed = co_await finish(update, *plan);
    call.reply(Answer::failure(failed.text()));
}

// The two shared pointers keep the update and the file alive for the whole task, even though the
// file's id is already closed when it starts.
asio::awaitable<void> install_task(std::shared_ptr<AvailableUpdate> update,
                                   std::shared_ptr<platform::UnnamedFile> verified, Invoke call) {
    auto plan = co_await update::install(*update, *verified);
    // Set on both branches, by finish or from the plan's error, so reading it below is valid. A
    // reply from here is therefore a failure in every case.
    std::optional<UpdateError> failed;
    if (plan)
        failed = co_await finish(*update, *plan);  // back only when the plan could not start
    else
        failed = plan.error();
    auto* bridge = call.bridge;
    bridge->run_or_post_to_main(
        [call, failed = *failed] { call.reply(Answer::failure(failed.text())); });
}

// Reads the optional arguments one by one into ServiceOptions; the first bad one is answered and
// ends the command before a service is built. Whatever is not given keeps its default there.
void check_command(const ServiceBuilder& build, Invoke call) {
    ServiceOptions options;
    if (const base::Json* headers = given(call, "headers")) {
        auto map = header_pairs(*headers, call.command);
        if (!map) return call.reply(Answer::failure(map.error()));
        options.headers = std::move(*map);
    }
    auto timeout = unsigned_arg(call, "timeout");
    if (!timeout) return call.reply(Answer::failure(timeout.error()));
    if (*timeout) options.timeout = std::chrono::milliseconds(**timeout);
    if (const base::Json* proxy = given(call, "proxy")) {
        if (!proxy->is_string())
            return call.reply(Answer::failure(
                bad_arg("proxy", call.command, base::json_type_error(*proxy, "a string"))));
        auto url = base::Url::parse(proxy->get<std::string>());
        if (!url)
            return call.reply(
                Answer::failure(UpdateError::of(UpdateErrorKind::BadUrl, url.error()).text()));
        // Keeps the text of the parsed URL rather than the string the page sent.
        options.proxy = url->text();
    }
    if (const base::Json* target = given(call, "target")) {
        if (!target->is_string())
            return call.reply(Answer::failure(
                bad_arg("target", call.command, base::json_type_error(*target, "a string"))));
        options.target = target->get<std::string>();
    }
    if (const base::Json* downgrades = given(call, "allowDowngrades")) {
        if (!downgrades->is_boolean())
            return call.reply(Answer::failure(bad_arg(
                "allowDowngrades", call.command, base::json_type_error(*downgrades, "a boolean"))));
        // false leaves the comparator unset, the same as not giving the argument.
        if (downgrades->get<bool>())
            // Any other version, older ones included.
            options.version_comparator = [](const base::Version& current,
                                            const ReleaseManifest& release) {
                // With 0.1.6 running, a release of 0.1.5 or 0.1.7 is accepted and 0.1.6 is not.
                return !(current == release.version);
            };
    }
    // Built anew for each check, so these options hold for this call alone.
    auto service = build(std::move(options));
    if (!service) return call.reply(Answer::failure(service.error().text()));

    start(check_task(std::move(*service), call), call);
}

}  // namespace

// One bad pair refuses the whole list; a partial result is never returned. Order and repeated
// names are kept: `[["A","1"],["A","2"]]` gives two entries.
std::expected<HeaderMap, std::string> header_pairs(const base::Json& value,
                                                   std::string_view command) {
    const std::string shape = "expected an array of [name, value] string pairs";
    if (!value.is_array()) return std::unexpected(bad_arg("headers", command, shape));
    HeaderMap out;
    for (const base::Json& pair : value) {
        // The size test has to come before pair[0] and pair[1], which must not be read from a
        // shorter array.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return std::unexpected(bad_arg("headers", command, shape));
        const std::string& name = pair[0].get_ref<const std::string&>();
        const std::string& text = pair[1].get_ref<const std::string&>();
        if (!header_name(name))
            return std::unexpected(UpdateError::of(UpdateErrorKind::HeaderName).text());
        if (!header_value(text))
            return std::unexpected(UpdateError::of(UpdateErrorKind::HeaderValue).text());
        out.emplace_back(name, text);
    }
    return out;
}

// `build` is copied into the check handler, the only one that needs a service; the others work
// from resources an earlier call has stored.
host::bridge::CommandGroup updater_commands(ServiceBuilder build) {
    host::bridge::CommandGroup group;
    group["check"] = [build](Invoke call) { check_command(build, std::move(call)); };

    group["download"] = [](Invoke call) {
        auto prepared = prepare_download(call);
        if (!prepared) return call.reply(Answer::failure(prepared.error()));
        start(download_task(std::move(*prepared), call), call);
    };

    group["install"] = [](Invoke call) {
        auto update_rid = rid_arg(call, "updateRid");
        if (!update_rid) return call.reply(Answer::failure(update_rid.error()));
        auto bytes_rid = rid_arg(call, "bytesRid");
        if (!bytes_rid) return call.reply(Answer::failure(bytes_rid.error()));
        // Both ids are resolved before anything is closed, so a wrong update id leaves the
        // download in the table for another try.
        auto update = call.bridge->resource<AvailableUpdate>(call.window_label, *update_rid);
        if (!update) return call.reply(Answer::failure(update.error()));
        auto verified = call.bridge->resource<platform::UnnamedFile>(call.window_label, *bytes_rid);
        if (!verified) return call.reply(Answer::failure(verified.error()));
        // Taken at once, as the install names or drops it: a second install
        // of the same download finds nothing rather than racing this one.
        call.bridge->close_resource(call.window_label, *bytes_rid);
        // The file lives on through the pointer passed here. The update's own id stays open, so
        // the page can download it again after a failed install.
        start(install_task(*update, *verified, call), call);
    };

    group["download_and_install"] = [](Invoke call) {
        auto prepared = prepare_download(call);
        if (!prepared) return call.reply(Answer::failure(prepared.error()));
        start(download_and_install_task(std::move(*prepared), call), call);
    };
    return group;
}

}  // namespace dh::update
