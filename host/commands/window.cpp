/*
 * Answers page calls about windows, monitors and web views from the state the backend reports at
 * the time of the call. Many handlers come from about_window, which finds the target label,
 * fetches that window's info and passes it to a small function that picks the value. Monitor
 * questions go to the backend directly. The handlers keep a reference to the backend, so it must
 * outlive the command groups.
 */
#include "host/commands/window.hpp"

#include "host/commands/args.hpp"

namespace dh::host::commands {
namespace {

using bridge::Answer;
using bridge::Invoke;

// Used with size() for windows, monitors and web views alike, so that a page finds the same field
// names in each answer.
base::Json position(int x, int y) {
    return {{"x", x}, {"y", y}};
}
base::Json size(int width, int height) {
    return {{"width", width}, {"height", height}};
}

base::Json monitor_json(const MonitorInfo& m) {
    return {{"name", m.name},
            {"size", size(m.area.width, m.area.height)},
            {"position", position(m.area.x, m.area.y)},
            {"workArea",
             {{"position", position(m.work_area.x, m.work_area.y)},
              {"size", size(m.work_area.width, m.work_area.height)}}},
            {"scaleFactor", m.scale}};
}

// The right and bottom edges are outside, so neighbouring monitors do not both claim a point: with
// a width of 1920 from x 0, 1919 is inside and 1920 belongs to the next one. An empty rectangle
// contains nothing.
bool contains(const Rect& r, int x, int y) {
    return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

// Tests the full area and not the work area, so a point over a panel still counts. When areas
// overlap the first monitor in the list wins, and a point outside them all gives null.
base::Json monitor_at(const std::vector<MonitorInfo>& monitors, int x, int y) {
    for (const MonitorInfo& m : monitors)
        if (contains(m.area, x, y)) return monitor_json(m);
    return nullptr;
}

// The window a call is about: its "label" argument, else the caller's.
std::expected<std::string, std::string> target_label(const Invoke& call) {
    // A missing or null label, or a raw payload, means the calling window. A label of another type
    // is an error and does not fall back to the caller. Whether the named window exists is found
    // out later, by window_info.
    const base::Json& args = call.payload.json;
    if (!call.payload.raw && args.is_object())
        if (auto label = args.find("label"); label != args.end() && !label->is_null()) {
            if (!label->is_string())
                return std::unexpected("invalid args `label` for command `" + call.command +
                                       "`: " + base::json_type_error(*label, "a string"));
            return label->get<std::string>();
        }
    return call.window_label;
}

// A command that answers from the target window's state.
template <typename Fn>
bridge::CommandHandler about_window(Backend& backend, Fn answer) {
    // The backend is captured by reference and `answer` by value, because the handler is called
    // long after about_window has returned.
    return [&backend, answer](Invoke call) {
        auto label = target_label(call);
        if (!label) return call.reply(Answer::failure(label.error()));
        auto info = backend.window_info(*label);
        if (!info) return call.reply(Answer::failure("window not found"));
        call.reply(Answer::value(answer(*info, *label)));
    };
}

}  // namespace

bridge::CommandGroup window_commands(Backend& backend, WindowLabels labels) {
    bridge::CommandGroup g;
    // The labels are asked for on each call, so windows opened or closed since the group was built
    // are accounted for.
    g["get_all_windows"] = [labels](Invoke call) { call.reply(Answer::value(labels())); };
    // Builds a handler for one bool of WindowInfo. The inner lambda copies the member pointer,
    // since `member` is gone once flag returns.
    auto flag = [&backend](bool WindowInfo::*member) {
        return about_window(
            backend, [member](const WindowInfo& w, const std::string&) { return w.*member; });
    };
    g["is_fullscreen"] = flag(&WindowInfo::fullscreen);
    g["is_minimized"] = flag(&WindowInfo::minimized);
    g["is_maximized"] = flag(&WindowInfo::maximized);
    g["is_focused"] = flag(&WindowInfo::focused);
    g["is_decorated"] = flag(&WindowInfo::decorated);
    g["is_resizable"] = flag(&WindowInfo::resizable);
    g["is_maximizable"] = flag(&WindowInfo::maximizable);
    g["is_minimizable"] = flag(&WindowInfo::minimizable);
    g["is_closable"] = flag(&WindowInfo::closable);
    g["is_visible"] = flag(&WindowInfo::visible);
    g["is_enabled"] = flag(&WindowInfo::enabled);
    g["is_always_on_top"] = flag(&WindowInfo::always_on_top);
    g["scale_factor"] = about_window(
        backend, [](const WindowInfo& w, const std::string&) { return base::Json(w.scale); });
    g["title"] = about_window(
        backend, [](const WindowInfo& w, const std::string&) { return base::Json(w.title); });
    g["theme"] = about_window(backend, [](const WindowInfo& w, const std::string&) {
        return base::Json(w.dark ? "dark" : "light");
    });
    g["inner_position"] = about_window(backend, [](const WindowInfo& w, const std::string&) {
        return position(w.inner.x, w.inner.y);
    });
    g["outer_position"] = about_window(backend, [](const WindowInfo& w, const std::string&) {
        return position(w.outer.x, w.outer.y);
    });
    g["inner_size"] = about_window(backend, [](const WindowInfo& w, const std::string&) {
        return size(w.inner.width, w.inner.height);
    });
    g["outer_size"] = about_window(backend, [](const WindowInfo& w, const std::string&) {
        return size(w.outer.width, w.outer.height);
    });
    // With an outer x of 1800 and a width of 400 the centre is at 2000, so a window that starts on
    // a 1920 wide monitor is reported on the one to its right. A centre outside the monitors gives
    // null.
    g["current_monitor"] =
        about_window(backend, [&backend](const WindowInfo& w, const std::string&) {
            // The monitor that holds the window's centre.
            return monitor_at(backend.monitors(), w.outer.x + w.outer.width / 2,
                              w.outer.y + w.outer.height / 2);
        });
    // Takes the first entry as the primary one, so this relies on the order in which the backend
    // lists monitors. With no monitor the answer is null, not a failure.
    g["primary_monitor"] = [&backend](Invoke call) {
        auto all = backend.monitors();
        call.reply(Answer::value(all.empty() ? base::Json() : monitor_json(all.front())));
    };
    g["available_monitors"] = [&backend](Invoke call) {
        // Created as an array up front so that an empty list goes out as [] and not as null.
        base::Json out = base::Json::array();
        for (const MonitorInfo& m : backend.monitors()) out.push_back(monitor_json(m));
        call.reply(Answer::value(out));
    };
    g["monitor_from_point"] = [&backend](Invoke call) {
        const base::Json& args = call.payload.json;
        // Returns a pointer into the call's own arguments, valid as long as `call` is, or null
        // when the field is missing or not a number.
        auto number = [&](const char* name) -> const base::Json* {
            auto it = args.is_object() ? args.find(name) : args.end();
            return it != args.end() && it->is_number() ? &*it : nullptr;
        };
        const base::Json* x = number("x");
        const base::Json* y = number("y");
        if (call.payload.raw || x == nullptr || y == nullptr)
            return call.reply(Answer::failure(
                "invalid args for command `monitor_from_point`: expected numbers `x` and `y`"));
        // Whole and fractional numbers are both accepted: they are read as double and then passed
        // through to_int.
        call.reply(Answer::value(
            monitor_at(backend.monitors(), to_int(x->get<double>()), to_int(y->get<double>()))));
    };
    g["cursor_position"] = [&backend](Invoke call) {
        auto p = backend.cursor_position();
        if (!p) return call.reply(Answer::failure("the cursor position is not available"));
        call.reply(Answer::value(position(p->first, p->second)));
    };
    // Phone systems only.
    g["activity_name"] = [](Invoke call) {
        call.reply(Answer::failure("activity_name is only available on Android"));
    };
    g["scene_identifier"] = [](Invoke call) {
        call.reply(Answer::failure("scene_identifier is only available on iOS"));
    };
    // The reply is null whether or not the window was toggled, so the page cannot tell the two
    // apart. Only a bad label or an unknown window is a failure.
    g["internal_toggle_maximize"] = [&backend](Invoke call) {
        auto label = target_label(call);
        if (!label) return call.reply(Answer::failure(label.error()));
        auto info = backend.window_info(*label);
        if (!info) return call.reply(Answer::failure("window not found"));
        // Only a window the user may maximize is toggled.
        if (info->resizable && info->maximizable) backend.toggle_maximize(*label);
        call.reply(Answer::value(nullptr));
    };
    return g;
}

bridge::CommandGroup webview_commands(Backend& backend, WindowLabels labels) {
    bridge::CommandGroup g;
    // Every window holds one web view with its own label.
    g["get_all_webviews"] = [labels](Invoke call) {
        base::Json out = base::Json::array();
        // The label stands in both fields, since a window and its web view share it.
        for (const std::string& l : labels()) out.push_back({{"windowLabel", l}, {"label", l}});
        call.reply(Answer::value(out));
    };
    // The web view's rectangle comes with the window's info, so these two use about_window and
    // accept a "label" as the window commands do.
    g["webview_position"] = about_window(backend, [](const WindowInfo& w, const std::string&) {
        return position(w.webview.x, w.webview.y);
    });
    g["webview_size"] = about_window(backend, [](const WindowInfo& w, const std::string&) {
        return size(w.webview.width, w.webview.height);
    });
    // Developer tools are off in every web view; the toggle changes nothing.
    g["internal_toggle_devtools"] = [](Invoke call) { call.reply(Answer::value(nullptr)); };
    return g;
}

}  // namespace dh::host::commands
