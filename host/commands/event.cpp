/*
 * Keeps the list of page listeners and passes events on to them. `listen` and `unlisten` edit the
 * list, while `emit`, `emit_to` and the host's own emitter walk it and run each matching
 * listener's callback as a script in its page. Detaching or navigating a web view drops its
 * entries. One Listeners object is shared by all these closures without a lock, so they have to
 * run on one thread, the main thread that the host's emitter is called on.
 */
#include <algorithm>
#include <memory>
#include <vector>

#include "host/bridge/call.hpp"
#include "host/commands/app.hpp"

namespace dh::host::commands {
namespace {

// One successful `listen` call. `webview` and `document` say where to run the callback, while
// `target` plays a part only in choosing listeners for an event sent to a label.
struct Listener {
    std::string event;
    std::uint32_t id;
    std::uint32_t handler;   // the page's callback id
    std::string webview;     // where the page listens
    std::uint64_t document;  // the page that listens; its listeners go with it
    std::string target;      // the label it listens to; empty for any
};

// The ids come from one counter for all web views and start at 1. Removing a listener does not
// free its number for the next one.
struct Listeners {
    std::vector<Listener> all;
    std::uint32_t next_id = 1;
};

bool valid_event_name(std::string_view name) {
    // `app:file-drop/1` passes, `a.b` and an empty name do not. The cast is needed because isalnum
    // is undefined for negative values, which bytes from 0x80 up have where char is signed.
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
               c == '_';
    });
}

// The label of a target: a plain label, or {kind, label}; empty for "Any".
std::string target_label(const base::Json& target) {
    // `"main"` and `{"kind": "Window", "label": "main"}` both give `main`; the kind is not looked
    // at. Anything without a text label gives the empty string.
    if (target.is_string()) return target.get<std::string>();
    if (target.is_object())
        if (auto label = target.find("label"); label != target.end() && label->is_string())
            return label->get<std::string>();
    return "";
}

// The event name of a call, or the failure to answer with.
std::optional<std::string> event_of(const bridge::Invoke& call, bridge::Answer& failure) {
    const base::Json& args = call.payload.json;
    auto event = args.is_object() ? args.find("event") : args.end();
    if (call.payload.raw || !args.is_object() || event == args.end() || !event->is_string()) {
        failure = bridge::Answer::failure("invalid args for command `" + call.command +
                                          "`: missing field `event`");
        return std::nullopt;
    }
    std::string name = event->get<std::string>();
    if (!valid_event_name(name)) {
        failure = bridge::Answer::failure(
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
        return std::nullopt;
    }
    // A returned name also means that the arguments are a JSON object. The commands rely on that
    // when they call find and value without checking again; `failure` is untouched in this case.
    return name;
}

}  // namespace

EventGroup event_commands(bridge::Bridge& bridge) {
    // The closures below own the list together, so it lives as long as the last of them. The
    // bridge is held by reference and must outlive the returned group and emitter.
    auto state = std::make_shared<Listeners>();
    // A web view's listeners go with it.
    auto forget = [state](const std::string& label) {
        std::erase_if(state->all, [&](const Listener& l) { return l.webview == label; });
    };
    bridge.on_detach(forget);
    // And so do a document's: the next page never gets what it was meant for.
    bridge.on_navigate(forget);

    // Delivers an event to every listener for it that `accepts`.
    auto deliver = [state, &bridge](const std::string& event, const base::Json& payload,
                                    auto accepts) {
        // The list must not gain or lose entries during this loop, which would invalidate its
        // iterators.
        for (const Listener& l : state->all) {
            if (l.event != event || !accepts(l)) continue;
            // Built anew for each listener because it carries that listener's own id.
            base::Json message = {{"event", event}, {"id", l.id}, {"payload", payload}};
            bridge.run_script_in(l.webview, l.document,
                                 bridge::callback_script(l.handler, bridge::script_json(message)));
        }
    };

    // To one label: the listeners in that web view, and those that listen
    // to that label from elsewhere.
    EmitEvent emit_to = [deliver](const std::string& event, const base::Json& payload,
                                  const std::string& target) {
        // For target `main`, a listener in `main` hears the event, and so does one in `side` that
        // asked for `main`. An empty target reaches every listener for the event.
        deliver(event, payload, [&](const Listener& l) {
            return target.empty() || l.webview == target || l.target == target;
        });
    };

    bridge::CommandGroup group;
    group["listen"] = [state](bridge::Invoke call) {
        bridge::Answer failure;
        auto event = event_of(call, failure);
        if (!event) return call.reply(failure);
        const base::Json& args = call.payload.json;
        auto handler = args.find("handler");
        // The range is checked before the number is narrowed to 32 bits; otherwise a callback id
        // that is too large would name a different callback.
        if (handler == args.end() || !handler->is_number_unsigned() ||
            handler->get<std::uint64_t>() > UINT32_MAX)
            return call.reply(bridge::Answer::failure(
                "invalid args for command `listen`: missing field `handler`"));
        // contains comes first because operator[] on a const object requires the key to exist.
        // Without a target the label stays empty.
        std::string target = args.contains("target") ? target_label(args["target"]) : "";
        std::uint32_t id = state->next_id++;
        // Stored before the reply, so the listener is in place by the time the page learns its id.
        state->all.push_back({*event, id, handler->get<std::uint32_t>(), call.window_label,
                              call.document, std::move(target)});
        call.reply(bridge::Answer::value(id));
    };
    group["unlisten"] = [state, &bridge](bridge::Invoke call) {
        bridge::Answer failure;
        auto event = event_of(call, failure);
        if (!event) return call.reply(failure);
        auto id = call.payload.json.find("eventId");
        if (id == call.payload.json.end() || !id->is_number_unsigned())
            return call.reply(bridge::Answer::failure(
                "invalid args for command `unlisten`: missing field `eventId`"));
        // Event, id and web view must all match, so a page cannot remove another web view's
        // listener by guessing its number. The id is compared at 64 bits: 4294967297 matches
        // nothing instead of wrapping to 1. Finding no match is not an error.
        std::erase_if(state->all, [&](const Listener& l) {
            return l.event == *event && l.id == id->get<std::uint64_t>() &&
                   l.webview == call.window_label;
        });
        // The page is told to drop its side as well, whether or not an entry was found. The id was
        // checked to be an unsigned number, so its dump is plain digits.
        bridge.run_script_in(call.window_label, call.document,
                             "window.__VIREO_EVENT_PLUGIN_INTERNALS__.unregisterListener(" +
                                 bridge::script_json(*event) + ", " + id->dump() + ");");
        call.reply(bridge::Answer::value(nullptr));
    };
    group["emit"] = [deliver](bridge::Invoke call) {
        bridge::Answer failure;
        auto event = event_of(call, failure);
        if (!event) return call.reply(failure);
        // An event sent without a payload reaches its listeners with null.
        base::Json payload = call.payload.json.value("payload", base::Json());
        // Listeners' targets are ignored here, and the page that emits hears its own event if it
        // listens for it.
        deliver(*event, payload, [](const Listener&) { return true; });
        call.reply(bridge::Answer::value(nullptr));
    };
    group["emit_to"] = [emit_to](bridge::Invoke call) {
        bridge::Answer failure;
        auto event = event_of(call, failure);
        if (!event) return call.reply(failure);
        // A missing target, or one without a label, gives the empty string, and emit_to then
        // reaches the same listeners as `emit`.
        const std::string target =
            call.payload.json.contains("target") ? target_label(call.payload.json["target"]) : "";
        emit_to(*event, call.payload.json.value("payload", base::Json()), target);
        call.reply(bridge::Answer::value(nullptr));
    };
    // The host's emitter is a copy of the one the `emit_to` command uses. Both hold the same list,
    // so events from the host and from pages reach the same listeners.
    return {std::move(group), emit_to};
}

}  // namespace dh::host::commands
