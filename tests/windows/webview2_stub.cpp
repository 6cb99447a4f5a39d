// A stand-in for the WebView2 loader, for tests under Wine, where there is
// no WebView2 Runtime. Never shipped. It implements in-process just enough
// of the SDK's interfaces for the real program to set up its web view, and
// records what the program does as JSON lines in $DH_WEBVIEW2_RECORD:
// the environment options, settings, filters, scripts, navigations and the
// controller's bounds. It then plays the steps of $DH_WEBVIEW2_SCRIPT
// (resource requests, web messages, the page closing itself, closing the
// window) and records the program's answers.
//
// It is as strict as the real runtime where the program could otherwise get
// away with a fault: completions come later from the message loop (in a
// shuffled order when $DH_WEBVIEW2_SHUFFLE names a seed), the calls named in
// $DH_WEBVIEW2_FAIL fail, MoveFocus moves the focus into a child window of
// its own, and it notes any of its timers that fires while the program is
// still inside one of its event handlers (a nested message loop there, which
// the engine does not support).
//
// The objects are C-style: every slot of a vtable starts as a stub that
// answers E_NOTIMPL, and the few that matter are filled in. The x64 calling
// convention lets one stub stand for any signature.

#define CINTERFACE
#define COBJMACROS
#include <windows.h>
// After windows.h.
#include <WebView2.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/wide.hpp"

namespace {

using nlohmann::json;

using dh::test::utf8;
using dh::test::wide;

// The caller owns the returned string and frees it with CoTaskMemFree, the COM rule for strings
// passed out, so it must come from CoTaskMemAlloc and not from new. The size counts the
// terminator: "GET" takes 4 wide characters, 8 bytes on Windows.
LPWSTR task_copy(const std::string& s) {
    std::wstring w = wide(s);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
    // The range runs one past size(), which c_str() allows, so that the terminating NUL is copied
    // with the text.
    std::copy(w.c_str(), w.c_str() + w.size() + 1, out);
    return out;
}

std::string env(const wchar_t* name) {
    const wchar_t* v = _wgetenv(name);
    return v != nullptr ? utf8(v) : std::string();
}

void record(const json& line) {
    // Opened by the first record of the run and kept open, so the path is read from the
    // environment once. Append mode keeps the lines that are already in the file.
    static std::ofstream out(std::filesystem::path(wide(env(L"DH_WEBVIEW2_RECORD"))),
                             std::ios::app);
    out << line.dump() << "\n";
    // Each line is flushed at once, so that it survives a process that is ended abruptly, as the
    // end_session step does with TerminateProcess.
    out.flush();
}

// It takes no arguments and touches no out parameter, so a caller that ignores the result reads
// back whatever its variable held before the call.
HRESULT STDMETHODCALLTYPE unimplemented() {
    return E_NOTIMPL;
}

// ---- reference counts ----
// Every object the stand-in makes, with the references held on it: by the
// program, and by the stand-in itself while it uses the object. At exit
// every count must be back at zero, and none may go below.
struct Counted {
    // Used in the records, to say which object a leak or a traced change belongs to.
    std::string name;
    // References held now. release stops at zero, so this is not driven negative by a release too
    // many.
    long refs;
};
std::map<const void*, Counted>& counted() {
    static std::map<const void*, Counted> c;
    return c;
}
template <class T>
T* made(T* object, const char* name, long refs = 1) {
    counted()[object] = {name, refs};
    return object;
}
// With $DH_WEBVIEW2_TRACE_REFS set, every count change is recorded with
// its caller's address, to find who holds a reference.
void trace(const char* change, const Counted& c, void* caller) {
    // The count is recorded after an add but before a release takes effect. Going from 1 to 2 and
    // back therefore writes refs 2 twice, so the two lines of a pair match.
    static const bool tracing = !env(L"DH_WEBVIEW2_TRACE_REFS").empty();
    if (tracing)
        record({{"event", change},
                {"object", c.name},
                {"refs", c.refs},
                {"caller", reinterpret_cast<std::uintptr_t>(caller)}});
}
// Objects it does not count (those on its own stack) answer 1.
ULONG STDMETHODCALLTYPE add_ref(void* self) {
    auto it = counted().find(self);
    if (it == counted().end()) return 1;
    ++it->second.refs;
    // The return address must be taken here and not inside trace, where it would point back into
    // this function instead of at the code that took the reference.
    trace("add_ref", it->second, __builtin_return_address(0));
    return static_cast<ULONG>(it->second.refs);
}
// The environment, once the program has let go of it, lets go of its
// handlers.
const void* environment_address = nullptr;
// Defined further down, where the shared state with the handler slot it empties is known.
void environment_released();
// Lowers the count and frees nothing. An object at zero stays usable, which the singletons rely
// on: they are handed out again after the program has let go of them once.
ULONG STDMETHODCALLTYPE release(void* self) {
    auto it = counted().find(self);
    if (it == counted().end()) return 1;
    trace("release", it->second, __builtin_return_address(0));
    // One release too many is recorded and the count left at zero. Going below would hide it,
    // since a later add would bring the sum back to a plausible value.
    if (it->second.refs == 0) {
        record({{"event", "over_release"}, {"object", it->second.name}});
        return 0;
    }
    const auto left = static_cast<ULONG>(--it->second.refs);
    if (left == 0 && self == environment_address) environment_released();
    return left;
}
// A reference given to the program through an out parameter.
template <class T>
T* handed(T* object) {
    // COM passes out parameters with a reference already taken for the receiver, who must release
    // it. QueryInterface and the getters that return a shared object go through here.
    add_ref(object);
    return object;
}
// Drops the stand-in's reference on one of the program's objects.
template <class T>
void drop(T* object) {
    if (object == nullptr) return;
    const ULONG left = object->lpVtbl->Release(object);
    static const bool tracing = !env(L"DH_WEBVIEW2_TRACE_REFS").empty();
    if (tracing) record({{"event", "let_go"}, {"left", left}});
}
// The stand-in lets go of a handler the program gave it. Its reference is
// then the last: the program holds none of its own handlers past their
// registration, so any left is a cycle that keeps one alive for good.
template <class T>
void let_go(T*& object, const char* name = "handler") {
    if (object == nullptr) return;
    if (const ULONG left = object->lpVtbl->Release(object); left != 0)
        record(
            {{"event", "leak"}, {"object", std::string("the program's ") + name}, {"refs", left}});
    object = nullptr;
}
// A handler registered again replaces the one before.
template <class T>
void hold(T*& slot, T* handler, const char* name) {
    if (slot != nullptr) let_go(slot, name);
    handler->lpVtbl->AddRef(handler);
    slot = handler;
}

// Goes through everything ever counted, so "objects" is the number made during the run, not the
// number alive. A leak is any entry still above zero. The closing line is written even with no
// leaks, which tells a finished report from one that did not run.
void report_references() {
    std::size_t leaks = 0;
    for (const auto& [object, c] : counted())
        if (c.refs > 0) {
            record({{"event", "leak"}, {"object", c.name}, {"refs", c.refs}});
            ++leaks;
        }
    record({{"event", "references_reported"}, {"objects", counted().size()}, {"leaks", leaks}});
}

// A vtable whose slots all start as the stub.
template <class Vtbl>
Vtbl* new_vtbl() {
    // The memory is not initialised, so every slot must be written before use. A vtable is nothing
    // but function pointers, so its size over the size of a pointer is the number of slots:
    // IUnknown's three take 24 bytes on x64, and 24 / 8 = 3.
    auto* v = new Vtbl;
    auto** slots = reinterpret_cast<void**>(v);
    for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i)
        slots[i] = reinterpret_cast<void*>(&unimplemented);
    // AddRef and Release are real on every object, since the reference report depends on them.
    // QueryInterface stays a stub unless the vtable is made by vtbl_with_query.
    v->AddRef = reinterpret_cast<decltype(v->AddRef)>(reinterpret_cast<void*>(&add_ref));
    v->Release = reinterpret_cast<decltype(v->Release)>(reinterpret_cast<void*>(&release));
    return v;
}
// Through void*: the slot's exact type differs from the filler's on purpose.
#define SET(vtbl, slot, ...) \
    (vtbl)->slot = reinterpret_cast<decltype((vtbl)->slot)>(reinterpret_cast<void*>(__VA_ARGS__))

// An object: its vtable first, as COM lays it out, then its data.
template <class Vtbl>
struct Object {
    Vtbl* lpVtbl;
    // The interfaces QueryInterface grants besides IUnknown. The same pointer answers for all of
    // them, because each later version of an SDK interface only appends slots to the one before.
    std::vector<const IID*> iids;
};

// Reads the object as a vtable pointer followed by a list of interface ids. A refused interface
// leaves the out pointer null, and a granted one carries a reference that the caller must release.
template <class Vtbl>
HRESULT STDMETHODCALLTYPE query(Object<Vtbl>* self, REFIID riid, void** out) {
    *out = nullptr;
    if (riid == IID_IUnknown) {
        *out = handed(self);
        return S_OK;
    }
    for (const IID* iid : self->iids)
        if (riid == *iid) {
            *out = handed(self);
            return S_OK;
        }
    return E_NOINTERFACE;
}

// For objects the program may ask for another interface version. The other slots are still stubs,
// to be filled by the caller.
template <class Vtbl>
Vtbl* vtbl_with_query() {
    Vtbl* v = new_vtbl<Vtbl>();
    SET(v, QueryInterface, &query<Vtbl>);
    return v;
}

// The calls made to fail, by name: for the whole run, or from a step of the
// script on.
std::set<std::string> failing_from_now;
// Asked at the start of a call by the name the test uses, so a call that is to fail does so before
// it changes anything. The record shows that the failure was really injected and not merely asked
// for.
bool failing(const std::string& name) {
    static const std::set<std::string> names = [] {
        std::set<std::string> out;
        const std::string list = env(L"DH_WEBVIEW2_FAIL");
        // With "a,b" the first turn takes 0 to 1 and adds "a", the second finds no comma, ends at
        // the size 3 and adds "b", and the position 4 ends the loop. An empty list or a doubled
        // comma gives an empty piece, which is skipped.
        for (std::size_t at = 0; at <= list.size();) {
            const std::size_t end = std::min(list.find(',', at), list.size());
            if (end > at) out.insert(list.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }();
    // Two sets are consulted: the names from the environment hold for the whole run, while the
    // other set is replaced by each "fail" step of the script.
    const bool fails = names.count(name) != 0 || failing_from_now.count(name) != 0;
    if (fails) record({{"event", "failed"}, {"call", name}});
    return fails;
}
// Typed as HRESULT so that a lambda which returns either this or S_OK deduces a single return
// type.
constexpr HRESULT kInjected = E_ACCESSDENIED;

// How deep the program is in the stand-in's event handlers.
int handler_depth = 0;
// The depth is a count and not a flag, because raising one event can lead to another being raised
// before the first handler has returned. run_pending reads it to notice a timer that fires in
// between.
template <class Fn>
void in_handler(Fn fn) {
    ++handler_depth;
    fn();
    --handler_depth;
}

// Run later from the thread's message loop, as the runtime's callbacks are.
std::map<UINT_PTR, std::function<void()>>& pending() {
    static std::map<UINT_PTR, std::function<void()>> p;
    return p;
}
void CALLBACK run_pending(HWND, UINT, UINT_PTR id, DWORD) {
    // A timer made by SetTimer repeats until it is killed, and each piece of work must run once.
    KillTimer(nullptr, id);
    // A nested message loop inside an event handler: the real engine does
    // not expect to be re-entered there.
    if (handler_depth > 0) record({{"event", "reentered"}});
    auto it = pending().find(id);
    if (it == pending().end()) return;
    // Moved out and erased before the call, because the work may well call later() itself, and
    // Windows may give the new timer the id that has just become free.
    auto fn = std::move(it->second);
    pending().erase(it);
    // Nothing may unwind through the system's frames.
    try {
        fn();
    } catch (const std::exception& e) {
        record({{"event", "exception"}, {"what", e.what()}});
    }
}
// A timer without a window calls back from the message loop of the thread that set it, so nothing
// queued here runs until that thread dispatches messages. This also means the entry is in the map
// before its callback can come. Windows raises a delay of 0 to its own minimum of about 10 ms.
void later(std::function<void()> fn, UINT ms = 0) {
    pending()[SetTimer(nullptr, 0, ms, &run_pending)] = std::move(fn);
}
// A completion: never inside the call that asked for it, and, in a shuffled
// run, after a random delay of its own, so that completions arrive in an
// order the program cannot rely on.
void complete_later(std::function<void()> fn) {
    // The seed is read once and the generator lives for the run, so the same seed gives the same
    // sequence of delays, each from 0 to 39 ms. Without a seed each completion is queued with no
    // extra delay.
    static const std::string seed = env(L"DH_WEBVIEW2_SHUFFLE");
    static std::mt19937 random(seed.empty() ? 0u : static_cast<unsigned>(std::stoul(seed)));
    later(std::move(fn), seed.empty() ? 0 : static_cast<UINT>(random() % 40));
}

// ---- the program's side, as seen from here ----
struct Frame;
struct State {
    std::vector<std::pair<std::string, json>> filters;  // pattern, record
    // Schemes the environment registered; a request of another scheme than
    // http(s) that is not one of them never reaches the program.
    std::vector<std::string> schemes;
    // Origins a service worker of the page controls: it sees every http(s)
    // request their pages send, headers included, before any filter does;
    // it never sees another scheme's.
    std::vector<std::string> service_workers;
    // Each of these slots owns one reference, taken by hold and given back by let_go. Null means
    // that the program has not subscribed, or that the controller has been closed since.
    ICoreWebView2WebResourceRequestedEventHandler* on_request = nullptr;
    ICoreWebView2WebMessageReceivedEventHandler* on_message = nullptr;
    ICoreWebView2WindowCloseRequestedEventHandler* on_close = nullptr;
    ICoreWebView2NewWindowRequestedEventHandler* on_new_window = nullptr;
    ICoreWebView2ContainsFullScreenElementChangedEventHandler* on_fullscreen = nullptr;
    ICoreWebView2AcceleratorKeyPressedEventHandler* on_key = nullptr;
    ICoreWebView2ProcessFailedEventHandler* on_failed = nullptr;
    ICoreWebView2ContentLoadingEventHandler* on_loading = nullptr;
    ICoreWebView2FrameCreatedEventHandler* on_frame = nullptr;
    // Kept apart from the web view's events: closing the controller leaves it in place, since the
    // exit it tells of comes after the closing. It goes when the program removes it or releases
    // the environment.
    ICoreWebView2BrowserProcessExitedEventHandler* on_exited = nullptr;  // the environment's
    std::vector<Frame*> frames;  // the page's frames, newest last
    // What get_ContainsFullScreenElement answers; the script sets it before the change event is
    // raised.
    bool fullscreen = false;
    // The engine's process exited: its objects refuse every call but Close
    // until a new environment is made.
    bool dead = false;
    // And whether its processes have all ended since, which frees the user
    // data folder for a new environment.
    bool exited = true;
    // The page hangs: scripts sent to it complete only once it runs again.
    bool hung = false;
    // Completions of ExecuteScript calls made during the hang. Each one keeps a reference on its
    // handler, so the list must be run, not just cleared.
    std::vector<std::function<void()>> held;
    std::string source;  // what the web view shows, as get_Source says
    std::vector<std::string> scripts;
    // How many of the added scripts have had their completion called. It is recorded beside the
    // number added at each navigation, which shows whether the program waited for them.
    std::size_t scripts_confirmed = 0;
    // The window the program gave for the web view, and the top-level window above it, to which
    // the script's window steps are sent. Both are null until a controller has been asked for.
    HWND host = nullptr, root = nullptr;
    HWND engine = nullptr;            // the engine's own window, which takes the focus
    HWND other = nullptr;             // another application's window
    std::vector<std::string> bodies;  // of the answers, in order
    // Makes the first navigation, and no later one, load the script and start it.
    bool navigated = false;
    std::vector<json> steps;
    // The index of the step to play next. It moves past the number of steps once the end has been
    // recorded.
    std::size_t next_step = 0;
    bool waiting = false;  // for the answer to the current request
} state;

using WebViewObj = Object<ICoreWebView2_22Vtbl>;
using ControllerObj = Object<ICoreWebView2Controller4Vtbl>;
using EnvironmentObj = Object<ICoreWebView2Environment10Vtbl>;
using SettingsObj = Object<ICoreWebView2Settings9Vtbl>;
using ProfileObj = Object<ICoreWebView2ProfileVtbl>;

WebViewObj* webview_obj();
EnvironmentObj* environment_obj();
void browser_exited();
ControllerObj* controller_obj();
void play_next();

// ---- settings and profile ----
template <const char* Name>
HRESULT STDMETHODCALLTYPE put_bool(void*, BOOL value) {
    // The name a test uses in the fail list is the slot's own name, such as
    // put_IsZoomControlEnabled. A refused setting leaves no "setting" line.
    if (failing(std::string("put_") + Name)) return kInjected;
    record({{"event", "setting"}, {"name", Name}, {"value", value != FALSE}});
    return S_OK;
}
template <const char* Name>
HRESULT STDMETHODCALLTYPE put_text(void*, LPCWSTR value) {
    if (failing(std::string("put_") + Name)) return kInjected;
    record({{"event", "setting"}, {"name", Name}, {"value", utf8(value)}});
    return S_OK;
}
// Named arrays and not literals at the point of use, because a string literal cannot be a template
// argument while the address of a static array can. Each text is both the recorded name and the
// end of the failure name.
constexpr char kStatusBar[] = "IsStatusBarEnabled",
               kContextMenus[] = "AreDefaultContextMenusEnabled", kZoom[] = "IsZoomControlEnabled",
               kDevTools[] = "AreDevToolsEnabled", kScript[] = "IsScriptEnabled",
               kUserAgent[] = "UserAgent", kAccelerators[] = "AreBrowserAcceleratorKeysEnabled",
               kAutofill[] = "IsGeneralAutofillEnabled", kPinch[] = "IsPinchZoomEnabled",
               kSwipe[] = "IsSwipeNavigationEnabled",
               kNonClient[] = "IsNonClientRegionSupportEnabled",
               kWebMessages[] = "IsWebMessageEnabled",
               kDialogs[] = "AreDefaultScriptDialogsEnabled",
               kHostObjects[] = "AreHostObjectsAllowed", kPasswords[] = "IsPasswordAutosaveEnabled";

// Built at the first request and shared from then on, as the real settings belong to their web
// view. Only the setters are filled in: reading a setting back answers E_NOTIMPL.
SettingsObj* settings_obj() {
    static SettingsObj* s = [] {
        auto* v = vtbl_with_query<ICoreWebView2Settings9Vtbl>();
        SET(v, put_IsStatusBarEnabled, &put_bool<kStatusBar>);
        SET(v, put_AreDefaultContextMenusEnabled, &put_bool<kContextMenus>);
        SET(v, put_IsZoomControlEnabled, &put_bool<kZoom>);
        SET(v, put_AreDevToolsEnabled, &put_bool<kDevTools>);
        SET(v, put_IsScriptEnabled, &put_bool<kScript>);
        SET(v, put_IsWebMessageEnabled, &put_bool<kWebMessages>);
        SET(v, put_AreDefaultScriptDialogsEnabled, &put_bool<kDialogs>);
        SET(v, put_AreHostObjectsAllowed, &put_bool<kHostObjects>);
        SET(v, put_UserAgent, &put_text<kUserAgent>);
        SET(v, put_AreBrowserAcceleratorKeysEnabled, &put_bool<kAccelerators>);
        SET(v, put_IsPasswordAutosaveEnabled, &put_bool<kPasswords>);
        SET(v, put_IsGeneralAutofillEnabled, &put_bool<kAutofill>);
        SET(v, put_IsPinchZoomEnabled, &put_bool<kPinch>);
        SET(v, put_IsSwipeNavigationEnabled, &put_bool<kSwipe>);
        SET(v, put_IsNonClientRegionSupportEnabled, &put_bool<kNonClient>);
        // All nine versions are granted, so a setter is reached whichever version of the interface
        // the program asks for.
        return made(new SettingsObj{v,
                                    {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                                     &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4,
                                     &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6,
                                     &IID_ICoreWebView2Settings7, &IID_ICoreWebView2Settings8,
                                     &IID_ICoreWebView2Settings9}},
                    "settings", 0);
    }();
    return s;
}

ProfileObj* profile_obj() {
    static ProfileObj* p = [] {
        auto* v = vtbl_with_query<ICoreWebView2ProfileVtbl>();
        SET(
            v, put_PreferredColorScheme, +[](void*, COREWEBVIEW2_PREFERRED_COLOR_SCHEME scheme) {
                if (failing("put_PreferredColorScheme")) return kInjected;
                // Any scheme other than dark and light is written as "auto".
                record({{"event", "color_scheme"},
                        {"value", scheme == COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK    ? "dark"
                                  : scheme == COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT ? "light"
                                                                                        : "auto"}});
                return S_OK;
            });
        return made(new ProfileObj{v, {&IID_ICoreWebView2Profile}}, "profile", 0);
    }();
    return p;
}

// ---- resource requests ----
struct Response {
    // The vtable pointer stays first: the program holds this object as an SDK interface and calls
    // through its first member.
    ICoreWebView2WebResourceResponseVtbl* lpVtbl;
    int status;
    std::string reason, headers, body;
    IStream* content = nullptr;  // read once the answer is taken
};

// The engine reads a response's stream after the handler has returned, on
// a thread of its own, while the program goes on; `then` runs on the main
// thread once it has all been read.
void await_read(Response* r, std::shared_ptr<std::atomic<bool>> read, std::function<void()> then) {
    // Looks every 5 ms, from the message loop, whether the reader thread is done, so that the
    // program's own messages go on being handled meanwhile. The body may be used only after the
    // flag is seen set; that order is what makes the thread's writes visible here.
    if (!read->load()) {
        later([r, read, then = std::move(then)]() mutable { await_read(r, read, std::move(then)); },
              5);
        return;
    }
    // By now the program has let go of the stream it gave: only this
    // reference is left.
    if (const ULONG left = r->content->lpVtbl->Release(r->content); left != 0)
        record({{"event", "leak"}, {"object", "response stream"}, {"refs", left}});
    r->content = nullptr;
    then();
}

// An answer without a stream goes straight on, inside this call. One with a stream continues later
// from the message loop, so callers must be ready for both.
void read_body(Response* r, std::function<void()> then) {
    if (r->content == nullptr) {
        then();
        return;
    }
    // Shared, because the thread and the waiting timer both outlive this call and either may be
    // the last to use it.
    auto read = std::make_shared<std::atomic<bool>>(false);
    std::thread([r, read] {
        char buffer[4096];
        ULONG n = 0;
        // A stream may give fewer bytes than asked for, so reading goes on until it gives none or
        // fails. A body of 10000 bytes in memory comes as 4096, 4096 and 1808, and then 0 ends the
        // loop.
        while (SUCCEEDED(r->content->lpVtbl->Read(r->content, buffer, sizeof buffer, &n)) && n > 0)
            r->body.append(buffer, n);
        // Must stay the last thing the thread does: once the flag is set, the main thread uses the
        // body and releases the stream.
        read->store(true);
    }).detach();
    // The thread is detached and nothing waits for it directly. The response it works on stays in
    // place, since release does not delete objects.
    await_read(r, read, std::move(then));
}

// A request as the script describes it, with the headers in the order the JSON object gives them.
struct Request {
    ICoreWebView2WebResourceRequestVtbl* lpVtbl;
    std::string uri, method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool body_hidden = false;  // a body the engine does not pass on (a Blob's, a form's)
};

struct Iterator {
    ICoreWebView2HttpHeadersCollectionIteratorVtbl* lpVtbl;
    const Request* request;
    std::size_t at = 0;
};

struct Headers {
    ICoreWebView2HttpRequestHeadersVtbl* lpVtbl;
    const Request* request;
};

// One request under way. It owns the first reference on its request and one on whatever response
// is set. Two flags decide when it ends: deferred says the program will call Complete later, done
// says the answer has been taken or given up on.
struct Args {
    ICoreWebView2WebResourceRequestedEventArgsVtbl* lpVtbl;
    Request* request;
    Response* response = nullptr;
    bool deferred = false, done = false;
};

struct Deferral {
    ICoreWebView2DeferralVtbl* lpVtbl;
    Args* args;
};

void finish_request(Args* args);
// Reached in two ways: from play_next when the handler returned without a deferral, and from the
// deferral's Complete. The flag is set before the body is read, so that neither a second Complete
// nor the time limit can finish the same request again in the meantime.
void answered(Args* args) {
    if (args->done) return;
    args->done = true;
    if (args->response != nullptr)
        read_body(args->response, [args] { finish_request(args); });
    else
        finish_request(args);
}

void finish_request(Args* args) {
    // Taken down only after the whole body is in, so the record shows the answer as the page would
    // have received it.
    json line = {{"event", "response"}, {"uri", args->request->uri}};
    if (args->response != nullptr) {
        line["status"] = args->response->status;
        line["reason"] = args->response->reason;
        line["headers"] = args->response->headers;
        line["body"] = args->response->body;
        // Kept for the "{{first}}" placeholders of later steps. A request that gets no response
        // adds nothing, so "the answer N before" counts real answers only.
        state.bodies.push_back(args->response->body);
    } else {
        line["status"] = nullptr;  // the engine would fetch it from the network
    }
    record(line);
    // The engine is done with the request.
    if (args->response != nullptr) release(args->response);
    release(args->request);
    release(args);
    state.waiting = false;
    // Queued and not called directly, because this may be running inside the program's own call to
    // Complete.
    later(play_next);
}

// Builds a request from a script step. The vtable is made once and shared by all requests; what
// differs lies in the object. The method is GET if the step names none.
Request* make_request(const json& step) {
    static auto* v = [] {
        auto* v = new_vtbl<ICoreWebView2WebResourceRequestVtbl>();
        SET(
            v, get_Uri, +[](Request* self, LPWSTR* out) {
                if (failing("get_Uri")) return kInjected;
                *out = task_copy(self->uri);
                return S_OK;
            });
        SET(
            v, get_Method, +[](Request* self, LPWSTR* out) {
                if (failing("get_Method")) return kInjected;
                *out = task_copy(self->method);
                return S_OK;
            });
        // A request without a body, or with one the engine would not show, answers S_OK with a
        // null stream, so the program has to check the pointer too. Otherwise each call makes a
        // new stream, read from the start, over a copy of the body.
        SET(
            v, get_Content, +[](Request* self, IStream** out) {
                if (failing("get_Content")) return kInjected;
                *out = self->body.empty() || self->body_hidden
                           ? nullptr
                           : SHCreateMemStream(reinterpret_cast<const BYTE*>(self->body.data()),
                                               static_cast<UINT>(self->body.size()));
                return S_OK;
            });
        SET(
            v, get_Headers, +[](Request* self, ICoreWebView2HttpRequestHeaders** out) {
                if (failing("get_Headers")) return kInjected;
                // These nested vtables are made when first needed and then kept. A headers object
                // and an iterator are new for each call, each with one reference that belongs to
                // the program.
                static auto* hv = [] {
                    auto* hv = new_vtbl<ICoreWebView2HttpRequestHeadersVtbl>();
                    SET(
                        hv, GetIterator,
                        +[](Headers* h, ICoreWebView2HttpHeadersCollectionIterator** out) {
                            static auto* iv = [] {
                                auto* iv =
                                    new_vtbl<ICoreWebView2HttpHeadersCollectionIteratorVtbl>();
                                SET(
                                    iv, get_HasCurrentHeader, +[](Iterator* it, BOOL* has) {
                                        *has = it->at < it->request->headers.size();
                                        return S_OK;
                                    });
                                SET(
                                    iv, GetCurrentHeader,
                                    +[](Iterator* it, LPWSTR* name, LPWSTR* value) {
                                        // Precondition: there is a current header. at() throws
                                        // past the last one, so the caller has to ask
                                        // get_HasCurrentHeader, or go by what MoveNext answered,
                                        // first.
                                        const auto& [n, v] = it->request->headers.at(it->at);
                                        *name = task_copy(n);
                                        *value = task_copy(v);
                                        return S_OK;
                                    });
                                // Steps first and then tells whether a header is there. With two
                                // headers the first call moves from 0 to 1 and answers TRUE, the
                                // second moves to 2 and answers FALSE.
                                SET(
                                    iv, MoveNext, +[](Iterator* it, BOOL* more) {
                                        ++it->at;
                                        *more = it->at < it->request->headers.size();
                                        return S_OK;
                                    });
                                return iv;
                            }();
                            *out = reinterpret_cast<ICoreWebView2HttpHeadersCollectionIterator*>(
                                made(new Iterator{iv, h->request}, "header iterator"));
                            return S_OK;
                        });
                    return hv;
                }();
                *out = reinterpret_cast<ICoreWebView2HttpRequestHeaders*>(
                    made(new Headers{hv, self}, "request headers"));
                return S_OK;
            });
        return v;
    }();
    auto* r =
        made(new Request{v, step.value("uri", ""), step.value("method", "GET"), {}, ""}, "request");
    // Held in a variable of its own because items() only refers to the object: over a temporary,
    // the loop would walk through destroyed data.
    const json headers = step.value("headers", json::object());
    for (const auto& [name, value] : headers.items())
        r->headers.emplace_back(name, value.get<std::string>());
    r->body = step.value("body", "");
    r->body_hidden = step.value("body_hidden", false);
    return r;
}

// Takes over the reference the request was made with; finish_request, or the time limit in
// play_next, gives it back.
Args* make_args(Request* request) {
    static auto* v = [] {
        auto* v = new_vtbl<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
        SET(
            v, get_Request, +[](Args* self, ICoreWebView2WebResourceRequest** out) {
                if (failing("get_Request")) return kInjected;
                *out = reinterpret_cast<ICoreWebView2WebResourceRequest*>(handed(self->request));
                return S_OK;
            });
        SET(
            v, put_Response, +[](Args* self, ICoreWebView2WebResourceResponse* r) {
                if (failing("put_Response")) return kInjected;
                // The new response is counted before the old one is released, so setting the same
                // one twice does not pass through zero. Null takes back a response set earlier.
                if (r != nullptr) add_ref(r);
                if (self->response != nullptr) release(self->response);
                self->response = reinterpret_cast<Response*>(r);
                return S_OK;
            });
        SET(
            v, get_ResourceContext, +[](Args*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) {
                *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
                return S_OK;
            });
        SET(
            v, GetDeferral, +[](Args* self, ICoreWebView2Deferral** out) -> HRESULT {
                if (failing("GetDeferral")) return kInjected;
                static auto* dv = [] {
                    auto* dv = new_vtbl<ICoreWebView2DeferralVtbl>();
                    SET(
                        dv, Complete, +[](Deferral* d) {
                            // A Complete that is made to fail leaves the request open, and it then
                            // ends through the time limit in play_next.
                            if (failing("Complete")) return kInjected;
                            answered(d->args);
                            return S_OK;
                        });
                    return dv;
                }();
                // Tells play_next not to take the answer when the handler returns. From here on it
                // is the deferral's Complete that does so.
                self->deferred = true;
                *out = reinterpret_cast<ICoreWebView2Deferral*>(
                    made(new Deferral{dv, self}, "deferral"));
                return S_OK;
            });
        return v;
    }();
    return made(new Args{v, request}, "request event args");
}

// The SDK's filter patterns: "*" stands for any run of characters.
bool matches(const std::string& pattern, const std::string& text) {
    return PathMatchSpecA(text.c_str(), pattern.c_str()) != FALSE;
}

// ---- web messages ----
// An iframe of the page, which the engine announces once it is made.
struct Frame {
    ICoreWebView2Frame2Vtbl* lpVtbl;
    // query reads this list through the layout of Object, so it has to stay directly behind the
    // vtable pointer.
    std::vector<const IID*> iids;
    std::string name;
    // Each frame has its own slot, separate from the web view's message handler.
    ICoreWebView2FrameWebMessageReceivedEventHandler* on_message = nullptr;
    ICoreWebView2FrameDestroyedEventHandler* on_destroyed = nullptr;
};

struct MessageArgs {
    ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
    std::string source, text;
};

// Raises one message event and drops its arguments as soon as the handler returns; a program that
// needs the message later must copy its text. With in_frame the message goes to the newest frame.
void send_message(const json& step, bool in_frame = false) {
    static auto* v = [] {
        auto* v = new_vtbl<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
        SET(
            v, get_Source, +[](MessageArgs* self, LPWSTR* out) {
                if (failing("get_Source")) return kInjected;
                *out = task_copy(self->source);
                return S_OK;
            });
        SET(
            v, TryGetWebMessageAsString, +[](MessageArgs* self, LPWSTR* out) {
                if (failing("TryGetWebMessageAsString")) return kInjected;
                *out = task_copy(self->text);
                return S_OK;
            });
        // The message was posted as a string, so its JSON form is that string quoted: hi becomes
        // "hi" with the quotes as part of the text.
        SET(
            v, get_WebMessageAsJson, +[](MessageArgs* self, LPWSTR* out) {
                *out = task_copy(json(self->text).dump());
                return S_OK;
            });
        return v;
    }();
    auto* args = made(new MessageArgs{v, step.value("source", ""), step.value("text", "")},
                      "message event args");
    if (in_frame) {
        // A frame's postMessage reaches the frame's own event, never the
        // web view's.
        Frame* frame = state.frames.empty() ? nullptr : state.frames.back();
        // No frame yet, or one nobody listens to: the message is lost, and the record says so. The
        // step still counts as played.
        if (frame == nullptr || frame->on_message == nullptr) {
            record({{"event", "no_frame_message_handler"}});
        } else {
            in_handler([frame, args] {
                frame->on_message->lpVtbl->Invoke(
                    frame->on_message, reinterpret_cast<ICoreWebView2Frame*>(frame),
                    reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
            });
        }
        release(args);
        return;
    }
    if (state.on_message == nullptr) {
        record({{"event", "no_message_handler"}});
        release(args);
        return;
    }
    in_handler([args] {
        state.on_message->lpVtbl->Invoke(
            state.on_message, reinterpret_cast<ICoreWebView2*>(webview_obj()),
            reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
    });
    release(args);
}

// ---- frames ----

struct FrameArgs {
    ICoreWebView2FrameCreatedEventArgsVtbl* lpVtbl;
    Frame* frame;
};

// Makes a frame and announces it. Both vtables, the frame's and that of the event's arguments, are
// built on the first call.
void frame_created(const std::string& name) {
    static auto* v = [] {
        auto* v = vtbl_with_query<ICoreWebView2Frame2Vtbl>();
        SET(
            v, get_Name, +[](Frame* self, LPWSTR* out) {
                *out = task_copy(self->name);
                return S_OK;
            });
        SET(
            v, add_WebMessageReceived,
            +[](Frame* self, ICoreWebView2FrameWebMessageReceivedEventHandler* h,
                EventRegistrationToken*) {
                if (failing("frame.add_WebMessageReceived")) return kInjected;
                hold(self->on_message, h, "frame message handler");
                record({{"event", "subscribe"}, {"name", "frame.WebMessageReceived"}});
                return S_OK;
            });
        SET(
            v, add_Destroyed,
            +[](Frame* self, ICoreWebView2FrameDestroyedEventHandler* h, EventRegistrationToken*) {
                if (failing("frame.add_Destroyed")) return kInjected;
                hold(self->on_destroyed, h, "frame destroyed handler");
                return S_OK;
            });
        // The token is ignored, as there is one handler to remove. Removing twice is harmless,
        // since let_go accepts an empty slot.
        SET(
            v, remove_WebMessageReceived, +[](Frame* self, EventRegistrationToken) {
                let_go(self->on_message, "frame message handler");
                return S_OK;
            });
        SET(
            v, remove_Destroyed, +[](Frame* self, EventRegistrationToken) {
                let_go(self->on_destroyed, "frame destroyed handler");
                return S_OK;
            });
        SET(
            v, IsDestroyed, +[](Frame*, BOOL* out) {
                *out = FALSE;
                return S_OK;
            });
        SET(
            v, ExecuteScript,
            +[](Frame* self, LPCWSTR source, ICoreWebView2ExecuteScriptCompletedHandler* done) {
                if (failing("frame.ExecuteScript")) return kInjected;
                record({{"event", "frame_execute_script"},
                        {"frame", self->name},
                        {"source", utf8(source)}});
                // The handler is called after this call has returned, when the program may have
                // let go of its own reference, so one is taken until then. The completion may also
                // be left out, in which case nothing is queued.
                if (done != nullptr) {
                    done->lpVtbl->AddRef(done);
                    complete_later([done] {
                        done->lpVtbl->Invoke(done, S_OK, L"null");
                        drop(done);
                    });
                }
                return S_OK;
            });
        SET(
            v, PostWebMessageAsString, +[](Frame* self, LPCWSTR text) {
                record(
                    {{"event", "frame_post_message"}, {"frame", self->name}, {"text", utf8(text)}});
                return S_OK;
            });
        return v;
    }();
    static auto* av = [] {
        auto* v = vtbl_with_query<ICoreWebView2FrameCreatedEventArgsVtbl>();
        SET(
            v, get_Frame, +[](FrameArgs* self, ICoreWebView2Frame** out) {
                *out = reinterpret_cast<ICoreWebView2Frame*>(handed(self->frame));
                return S_OK;
            });
        return v;
    }();
    auto* frame =
        made(new Frame{v, {&IID_ICoreWebView2Frame, &IID_ICoreWebView2Frame2}, name}, "frame");
    // Added before the program is told, so that the newest frame is known to later frame_message
    // steps even when nobody subscribed to the event. The reference it was made with is given back
    // when the controller closes.
    state.frames.push_back(frame);
    record({{"event", "frame_created"}, {"name", name}, {"subscribed", state.on_frame != nullptr}});
    if (state.on_frame == nullptr) return;
    auto* args = made(new FrameArgs{av, frame}, "frame created args");
    in_handler([args] {
        state.on_frame->lpVtbl->Invoke(state.on_frame,
                                       reinterpret_cast<ICoreWebView2*>(webview_obj()),
                                       reinterpret_cast<ICoreWebView2FrameCreatedEventArgs*>(args));
    });
    release(args);
}

// ---- dropping files ----
// OLE's drag loop with no mouse button held drops at once, at the cursor:
// enough to drive the program's drop target as the shell would.
struct DropSource {
    IDropSourceVtbl* lpVtbl;
};
// The files being dragged, offered as the one format CF_HDROP.
struct FilesObject {
    IDataObjectVtbl* lpVtbl;
    std::vector<std::wstring> paths;
};

// Builds the memory block a file drop consists of: a DROPFILES header, then the paths one after
// the other, each ended by a NUL, and one more NUL to end the list. The paths "a" and "bc" give a,
// NUL, b, c, NUL, NUL: 6 wide characters.
HRESULT STDMETHODCALLTYPE files_get_data(FilesObject* self, FORMATETC* format, STGMEDIUM* medium) {
    if (format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
    std::wstring list;
    for (const auto& p : self->paths) list += p + L'\0';
    list += L'\0';
    // Allocated as movable memory, which is what receivers of an HGLOBAL expect to lock. The
    // header's first field is the offset of the paths, directly behind it, and its last one says
    // that they are wide characters.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, sizeof(DROPFILES) + list.size() * sizeof(wchar_t));
    auto* drop = static_cast<DROPFILES*>(GlobalLock(h));
    *drop = DROPFILES{sizeof(DROPFILES), {0, 0}, FALSE, TRUE};
    std::copy(list.begin(), list.end(), reinterpret_cast<wchar_t*>(drop + 1));
    GlobalUnlock(h);
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = h;
    // No owner is named, so the receiver frees the block when it calls ReleaseStgMedium.
    medium->pUnkForRelease = nullptr;
    return S_OK;
}

void drop_files(const json& step) {
    static auto* sv = [] {
        auto* v = vtbl_with_query<IDropSourceVtbl>();
        // OLE asks this again and again during a drag. As no button is held, the first answer is
        // already to drop, and the loop ends without any mouse movement.
        SET(
            v, QueryContinueDrag, +[](void*, BOOL escape, DWORD keys) -> HRESULT {
                if (escape) return DRAGDROP_S_CANCEL;
                return (keys & MK_LBUTTON) ? S_OK : DRAGDROP_S_DROP;
            });
        SET(
            v, GiveFeedback, +[](void*, DWORD) -> HRESULT { return DRAGDROP_S_USEDEFAULTCURSORS; });
        return v;
    }();
    static auto* dv = [] {
        auto* v = vtbl_with_query<IDataObjectVtbl>();
        SET(v, GetData, &files_get_data);
        SET(
            v, QueryGetData, +[](void*, FORMATETC* f) -> HRESULT {
                return f->cfFormat == CF_HDROP ? S_OK : DV_E_FORMATETC;
            });
        return v;
    }();
    // These two are not entered in the reference table: AddRef and Release on them answer 1, and
    // they do not appear in the report at exit.
    auto* source = new Object<IDropSourceVtbl>{sv, {&IID_IDropSource}};
    auto* files = new FilesObject{dv, {}};
    for (const auto& p : step["paths"]) files->paths.push_back(wide(p.get<std::string>()));
    // The step gives a point in the client area of the program's window, 100, 100 if it gives
    // none. It has to become a screen position, because OLE finds the drop target under the
    // cursor.
    POINT at{step.value("x", 100), step.value("y", 100)};
    ClientToScreen(state.root, &at);
    SetCursorPos(at.x, at.y);
    DWORD effect = DROPEFFECT_NONE;
    // Returns once the drop is over, so the target has had all its calls by the time the result is
    // recorded. The effect is the one the target chose.
    const HRESULT hr = DoDragDrop(reinterpret_cast<IDataObject*>(files),
                                  reinterpret_cast<IDropSource*>(source), DROPEFFECT_COPY, &effect);
    record({{"event", "dropped"},
            {"result", hr == DRAGDROP_S_DROP ? "drop" : "other"},
            {"effect", effect}});
}

// The arguments of an event that carries nothing but itself.
IUnknown* plain_args(const char* name) {
    // The object offers IUnknown and nothing else. The caller gets the first reference and
    // releases it after the event.
    static auto* v = vtbl_with_query<IUnknownVtbl>();
    return reinterpret_cast<IUnknown*>(made(new Object<IUnknownVtbl>{v, {}}, name));
}

// ---- playing the script ----
// "{{key}}" in a step stands for the run's invoke key, read from the page
// scripts the program added.
// A value the page's sender script was given: `const NAME = "...";`.
std::string sender_value(const std::string& name) {
    // Searches every script the program added for the marker and takes the text up to the next
    // quote. For key, the line const key = "abc"; gives abc. The search does not stop at a hit, so
    // the script added last wins, and without a hit the result is empty.
    std::string value;
    const std::string marker = "const " + name + " = \"";
    for (const std::string& s : state.scripts)
        if (auto at = s.find(marker); at != std::string::npos) {
            at += marker.size();
            value = s.substr(at, s.find('"', at) - at);
        }
    return value;
}

// Fills in the placeholders of one step. The step is turned into text first, so that they are
// found at any depth, and then parsed again.
json with_key(json step) {
    // The page's script sends its calls with this key to this endpoint.
    const std::string key = sender_value("key");
    const std::string endpoint = sender_value("endpoint");
    std::string text = step.dump();
    for (std::size_t at; (at = text.find("{{key}}")) != std::string::npos;)
        text.replace(at, 7, key);
    for (std::size_t at; (at = text.find("{{endpoint}}")) != std::string::npos;)
        text.replace(at, 12, endpoint);
    json out = json::parse(text);
    // "{{first}}" in a request's body: the first item of the last answer, a
    // JSON array (a resource's id, as a page would keep it); "{{first-N}}"
    // that of the answer N before.
    if (out.contains("request") && out["request"].contains("body")) {
        std::string body = out["request"]["body"].get<std::string>();
        // Ten placeholders are known, from the last answer to the ninth before it. With three
        // answers kept, "{{first-1}}" looks at index 3 - 1 - 1 = 1, the second.
        for (std::size_t back = 0; back < 10; ++back) {
            // The marker includes its quotes, so that the item takes the place of the whole string
            // and keeps its own type. With a last answer of [7,"x"], the body {"id":"{{first}}"}
            // becomes {"id":7}.
            const std::string marker =
                back == 0 ? "\"{{first}}\"" : "\"{{first-" + std::to_string(back) + "}}\"";
            // Parsed without exceptions, as an answer need not be JSON. One that does not parse,
            // is not an array, is empty or does not exist yet gives null in place of the item.
            const json answer =
                state.bodies.size() > back
                    ? json::parse(state.bodies[state.bodies.size() - 1 - back], nullptr, false)
                    : json();
            const std::string first =
                answer.is_array() && !answer.empty() ? answer[0].dump() : "null";
            for (std::size_t at; (at = body.find(marker)) != std::string::npos;)
                body.replace(at, marker.size(), first);
        }
        out["request"]["body"] = body;
    }
    return out;
}

// ---- focus, activation and new windows ----
void record_focus(const char* event) {
    // GetFocus and GetActiveWindow answer for the calling thread, which is the program's window
    // thread here. The focus counts as in the page when it is on the engine window that MoveFocus
    // moves it to.
    HWND focus = GetFocus();
    wchar_t name[64] = {};
    if (focus != nullptr) GetClassNameW(focus, name, 64);
    record({{"event", event},
            {"in_page", focus != nullptr && focus == state.engine},
            {"focus_class", utf8(name)},
            {"active_is_program", GetActiveWindow() == state.root}});
}

// Another window of the desktop takes the activation, or the program's
// window takes it back, as Alt+Tab or a taskbar click would.
void activate(const std::string& which) {
    if (which == "other") {
        // Made on first use and kept for the run. It belongs to the same thread as the program's
        // window, so activating it changes what GetActiveWindow answers there.
        if (state.other == nullptr)
            state.other = CreateWindowExW(0, L"STATIC", L"Another application",
                                          WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                                          nullptr, nullptr, nullptr);
        SetForegroundWindow(state.other);
        SetActiveWindow(state.other);
    } else {
        SetForegroundWindow(state.root);
        SetActiveWindow(state.root);
    }
    record({{"event", "activated"},
            {"which", which},
            {"active_is_program", GetActiveWindow() == state.root}});
}

// Lives on the stack of new_window and is not counted, so a handler may use it until it returns
// and no longer. The two flags hold what the program answered.
struct NewWindowArgs {
    ICoreWebView2NewWindowRequestedEventArgsVtbl* lpVtbl;
    std::string uri;
    BOOL handled = FALSE;
    bool window_set = false;
};

int top_level_windows() {
    int n = 0;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND w, LPARAM p) -> BOOL {
            // Visible windows without a parent. GetParent also answers the owner of a popup, so a
            // dialog owned by the main window is not counted.
            if (IsWindowVisible(w) && GetParent(w) == nullptr) ++*reinterpret_cast<int*>(p);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&n));
    return n;
}

void new_window(const std::string& uri) {
    static auto* v = [] {
        auto* v = new_vtbl<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
        SET(
            v, get_Uri, +[](NewWindowArgs* self, LPWSTR* out) {
                *out = task_copy(self->uri);
                return S_OK;
            });
        SET(
            v, put_Handled, +[](NewWindowArgs* self, BOOL handled) {
                if (failing("put_Handled")) return kInjected;
                self->handled = handled;
                return S_OK;
            });
        SET(
            v, put_NewWindow, +[](NewWindowArgs* self, ICoreWebView2*) {
                self->window_set = true;
                return S_OK;
            });
        SET(
            v, get_IsUserInitiated, +[](NewWindowArgs*, BOOL* out) {
                *out = TRUE;
                return S_OK;
            });
        return v;
    }();
    NewWindowArgs args{v, uri};
    // Counted before and after the handler, so the difference is the number of windows the program
    // opened itself: 1 before and 2 after gives 1.
    const int before = top_level_windows();
    if (state.on_new_window != nullptr)
        in_handler([&args] {
            state.on_new_window->lpVtbl->Invoke(
                state.on_new_window, reinterpret_cast<ICoreWebView2*>(webview_obj()),
                reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(&args));
        });
    record({{"event", "new_window"},
            {"subscribed", state.on_new_window != nullptr},
            {"handled", args.handled != FALSE},
            {"window_set", args.window_set},
            {"windows_opened", top_level_windows() - before}});
}

// The window's frame: its style and rectangles, beside its monitor's.
void record_frame(const char* event) {
    RECT outer{};
    GetWindowRect(state.root, &outer);
    MONITORINFO monitor{};
    // GetMonitorInfoW needs the size filled in beforehand to know which structure it was given.
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(state.root, MONITOR_DEFAULTTONEAREST), &monitor);
    // A caption is two style bits together, so it is compared as a whole in the record; testing
    // for either bit would also accept a window with a plain border.
    const LONG style = GetWindowLongW(state.root, GWL_STYLE);
    const RECT& m = monitor.rcMonitor;
    record({{"event", event},
            {"menu", GetMenu(state.root) != nullptr},
            {"caption", (style & WS_CAPTION) == WS_CAPTION},
            {"thick_frame", (style & WS_THICKFRAME) != 0},
            {"rect", {outer.left, outer.top, outer.right, outer.bottom}},
            {"monitor", {m.left, m.top, m.right, m.bottom}}});
}

struct KeyArgs {
    ICoreWebView2AcceleratorKeyPressedEventArgsVtbl* lpVtbl;
    UINT key;
    BOOL handled = FALSE;
};

// A key pressed while the page has the focus: the engine asks the host
// first, with the modifiers down in the thread's keyboard state.
void press_key(const json& key) {
    static auto* v = [] {
        auto* v = new_vtbl<ICoreWebView2AcceleratorKeyPressedEventArgsVtbl>();
        SET(
            v, get_KeyEventKind, +[](KeyArgs*, COREWEBVIEW2_KEY_EVENT_KIND* out) {
                if (failing("get_KeyEventKind")) return kInjected;
                *out = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
                return S_OK;
            });
        SET(
            v, get_VirtualKey, +[](KeyArgs* self, UINT* out) {
                if (failing("get_VirtualKey")) return kInjected;
                *out = self->key;
                return S_OK;
            });
        SET(
            v, put_Handled, +[](KeyArgs* self, BOOL handled) {
                if (failing("put_Handled")) return kInjected;
                self->handled = handled;
                return S_OK;
            });
        return v;
    }();
    // The thread's real keyboard state is saved, changed for the length of the handler and put
    // back, so that a modifier does not stay down for the steps after this one.
    BYTE before[256] = {}, keys[256] = {};
    GetKeyboardState(before);
    std::copy(before, before + 256, keys);
    // The top bit, 0x80, is what GetKeyState reads as "down". A step with vk 82 and ctrl true sets
    // it for Control and clears Shift and Alt, even if one of them is really held.
    for (const auto& [name, vk] :
         {std::pair{"ctrl", VK_CONTROL}, std::pair{"shift", VK_SHIFT}, std::pair{"alt", VK_MENU}})
        keys[vk] = key.value(name, false) ? 0x80 : 0;
    SetKeyboardState(keys);
    KeyArgs args{v, key.value("vk", 0u)};
    if (state.on_key != nullptr)
        in_handler([&args] {
            state.on_key->lpVtbl->Invoke(
                state.on_key, reinterpret_cast<ICoreWebView2Controller*>(controller_obj()),
                reinterpret_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(&args));
        });
    SetKeyboardState(before);
    record({{"event", "key"}, {"vk", args.key}, {"handled", args.handled != FALSE}});
}

// ---- the engine's processes failing ----
struct FailedArgs {
    ICoreWebView2ProcessFailedEventArgsVtbl* lpVtbl;
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
};

// Puts the shared state into the condition the failure leaves behind and only then raises the
// event, so that a handler which calls the engine at once already meets it.
void process_failed(const std::string& which) {
    static const std::map<std::string, COREWEBVIEW2_PROCESS_FAILED_KIND> kinds = {
        {"browser_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED},
        {"render_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED},
        {"render_unresponsive", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE},
        {"gpu_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED},
        {"frame_render_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED}};
    static auto* v = [] {
        auto* v = vtbl_with_query<ICoreWebView2ProcessFailedEventArgsVtbl>();
        SET(
            v, get_ProcessFailedKind, +[](FailedArgs* self, COREWEBVIEW2_PROCESS_FAILED_KIND* out) {
                if (failing("get_ProcessFailedKind")) return kInjected;
                *out = self->kind;
                return S_OK;
            });
        return v;
    }();
    // An unknown name throws here. run_pending turns that into an "exception" record, and as no
    // next step has been queued, the script ends there.
    const auto kind = kinds.at(which);
    // The engine's process gone takes the page's with it, and what the
    // page owed.
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        // The two flags part company here. Calls are refused from now on, but the user data folder
        // counts as in use until browser_exited has run, which the controller's Close sets off.
        state.dead = true;
        state.exited = false;
    }
    // That leaves the browser and the page's renderer exiting as the failures that end a hang.
    // Completions already held stay in their list until a later hang step or Close takes them.
    if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE &&
        kind != COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED &&
        kind != COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED)
        state.hung = false;
    record({{"event", "process_failed"}, {"kind", which}});
    if (state.on_failed == nullptr) {
        record({{"event", "no_process_failed_handler"}});
        return;
    }
    auto* args = made(new FailedArgs{v, kind}, "process failed args");
    in_handler([args] {
        state.on_failed->lpVtbl->Invoke(
            state.on_failed, reinterpret_cast<ICoreWebView2*>(webview_obj()),
            reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
    });
    release(args);
}

// The program's not-responding question, read and answered as a player
// would: "reload" presses the default button, "wait" the Wait button,
// "leave" nothing.
constexpr wchar_t kQuestionTitle[] = L"Not responding";

// Looks for the dialog every 100 ms for up to 20 seconds. It works from timers and does not block,
// since the program must go on running to show the dialog. Each way out queues the next step, so
// the caller must not.
void answer_question(const std::string& how, DWORD since) {
    HWND dialog = FindWindowW(nullptr, kQuestionTitle);
    if (dialog == nullptr) {
        // The difference of two unsigned tick counts stays right when the counter wraps: a start
        // at 0xFFFFFFF0 and a now of 0x10 give 32.
        if (GetTickCount() - since > 20000) {
            record({{"event", "no_question"}});
            later(play_next);
            return;
        }
        later([how, since] { answer_question(how, since); }, 100);
        return;
    }
    json texts = json::array();
    HWND wait = nullptr;
    EnumChildWindows(
        dialog,
        [](HWND control, LPARAM p) -> BOOL {
            wchar_t text[512] = {};
            GetWindowTextW(control, text, 512);
            if (text[0] != 0) reinterpret_cast<json*>(p)->push_back(utf8(text));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    // FindWindowEx goes on from the child it is given, so this visits each button directly inside
    // the dialog. The Wait button may carry an ampersand, which marks its access key and is part
    // of the window text.
    for (HWND c = FindWindowExW(dialog, nullptr, L"Button", nullptr); c != nullptr;
         c = FindWindowExW(dialog, c, L"Button", nullptr)) {
        wchar_t text[64] = {};
        GetWindowTextW(c, text, 64);
        if (std::wstring(text) == L"&Wait" || std::wstring(text) == L"Wait") wait = c;
    }
    // The answer packs two values: the high word says whether there is a default button at all,
    // the low word is its control id.
    const LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
    HWND default_button = HIWORD(def) == DC_HASDEFID ? GetDlgItem(dialog, LOWORD(def)) : nullptr;
    wchar_t default_text[64] = {};
    if (default_button != nullptr) GetWindowTextW(default_button, default_text, 64);
    record({{"event", "question"},
            {"after_ms", GetTickCount() - since},
            {"texts", texts},
            {"default", utf8(default_text)},
            {"owner_is_program", GetWindow(dialog, GW_OWNER) == state.root}});
    // Posted and not sent, so that the click is handled from the dialog's own message loop after
    // this function has returned.
    if (how == "reload" && default_button != nullptr) PostMessageW(default_button, BM_CLICK, 0, 0);
    if (how == "wait" && wait != nullptr) PostMessageW(wait, BM_CLICK, 0, 0);
    // The pause gives the dialog time to act on the click before the next step looks at the
    // program.
    later(play_next, 300);
}

// Waits up to 20 seconds for the dialog to go. The record is written either way: "gone" is false
// when the time ran out with the dialog still there.
void await_question_gone(DWORD since) {
    if (FindWindowW(nullptr, kQuestionTitle) != nullptr && GetTickCount() - since < 20000) {
        later([since] { await_question_gone(since); }, 100);
        return;
    }
    record({{"event", "question_gone"},
            {"gone", FindWindowW(nullptr, kQuestionTitle) == nullptr},
            {"after_ms", GetTickCount() - since}});
    later(play_next);
}

// A dialog of the program's, read and closed with its OK button.
void answer_dialog(const std::wstring& title, DWORD since) {
    HWND dialog = FindWindowW(nullptr, title.c_str());
    if (dialog == nullptr) {
        if (GetTickCount() - since > 20000) {
            record({{"event", "no_dialog"}, {"title", utf8(title.c_str())}});
            later(play_next);
            return;
        }
        later([title, since] { answer_dialog(title, since); }, 100);
        return;
    }
    json texts = json::array();
    EnumChildWindows(
        dialog,
        [](HWND control, LPARAM p) -> BOOL {
            wchar_t text[2048] = {};
            GetWindowTextW(control, text, 2048);
            if (text[0] != 0) reinterpret_cast<json*>(p)->push_back(utf8(text));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    record({{"event", "dialog"}, {"title", utf8(title.c_str())}, {"texts", texts}});
    for (HWND c = FindWindowExW(dialog, nullptr, L"Button", nullptr); c != nullptr;
         c = FindWindowExW(dialog, c, L"Button", nullptr)) {
        wchar_t text[64] = {};
        GetWindowTextW(c, text, 64);
        // The text has to be exactly "OK". A dialog without such a button is recorded but left
        // open.
        if (std::wstring(text) == L"OK") PostMessageW(c, BM_CLICK, 0, 0);
    }
    later(play_next, 300);
}

// The client area, the frame, the minimum and the menu bar, now.
void record_window_state(const char* event) {
    RECT client{}, outer{};
    GetClientRect(state.root, &client);
    GetWindowRect(state.root, &outer);
    MINMAXINFO mm{};
    // The window itself is asked, as Windows asks it when the frame is dragged. The structure
    // starts at zero, so the minimum that is recorded comes from the answer.
    SendMessageW(state.root, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
    MENUBARINFO bar{};
    bar.cbSize = sizeof bar;
    const bool menu = GetMenu(state.root) != nullptr;
    // Stays 0 for a window without a menu bar, or if the bar cannot be measured.
    int menu_height = 0;
    if (menu && GetMenuBarInfo(state.root, OBJID_MENU, 0, &bar))
        menu_height = bar.rcBar.bottom - bar.rcBar.top;
    record({{"event", event},
            {"client", {client.right, client.bottom}},
            {"outer", {outer.right - outer.left, outer.bottom - outer.top}},
            {"min_track", {mm.ptMinTrackSize.x, mm.ptMinTrackSize.y}},
            {"menu", menu},
            {"menu_height", menu_height}});
}

// Plays one step and queues the next, so the program's message loop runs between any two. Steps
// that take time return early and leave the queueing to whatever ends them. If a step holds
// several known keys, the first one tested here decides.
void play_next() {
    // While a request is open the script stands still. The end of the request clears the flag and
    // goes on.
    if (state.waiting) return;
    if (state.next_step >= state.steps.size()) {
        // Compared before it is raised, so the end is recorded once: with 3 steps, the index 3
        // writes it and becomes 4, and any later call finds the two unequal.
        if (state.next_step++ == state.steps.size()) record({{"event", "done"}});
        return;
    }
    // The placeholders are filled in now and not when the script is loaded, because the values
    // come from scripts the program has added and answers it has given by this time.
    const json step = with_key(state.steps[state.next_step++]);
    if (step.contains("service_worker")) {
        state.service_workers.push_back(step["service_worker"]);
        later(play_next);
        return;
    }
    if (step.contains("request")) {
        const json& r = step["request"];
        const std::string uri = r.value("uri", "");
        const std::string scheme = uri.substr(0, uri.find(':'));
        const bool web = scheme == "http" || scheme == "https";
        const std::string origin =
            r.contains("headers") ? r["headers"].value("Origin", std::string()) : std::string();
        // A service worker only looks on: the request goes on to the filters below. It is matched
        // by the Origin header the step gives, so a request without one is seen by no worker.
        if (web)
            for (const std::string& controlled : state.service_workers)
                if (origin == controlled)
                    record({{"event", "service_worker_saw"},
                            {"uri", uri},
                            {"headers", r.value("headers", json::object())}});
        if (!web &&
            std::find(state.schemes.begin(), state.schemes.end(), scheme) == state.schemes.end()) {
            record({{"event", "unregistered_scheme"}, {"uri", uri}});
            later(play_next);
            return;
        }
        // One matching pattern is enough. The resource context and the source kinds the program
        // gave with a filter are recorded at the time but play no part here.
        bool filtered = false;
        for (const auto& f : state.filters) filtered = filtered || matches(f.first, uri);
        if (!filtered || state.on_request == nullptr) {
            record({{"event", "unfiltered"}, {"uri", uri}});
            later(play_next);
            return;
        }
        Args* args = make_args(make_request(r));
        // Set before the handler runs, because the program may complete its deferral inside the
        // handler. The end of the request would otherwise clear the flag first and leave it set
        // for good.
        state.waiting = true;
        // An answer that never comes is recorded, and the script goes on.
        later(
            [args] {
                // This timer fires after 10 seconds in any case, also for a request answered long
                // before. The arguments still exist then, as release does not delete them, and the
                // flag says there is nothing left to do.
                if (args->done) return;
                record({{"event", "no_answer"}, {"uri", args->request->uri}});
                args->done = true;
                if (args->response != nullptr) release(args->response);
                release(args->request);
                release(args);
                state.waiting = false;
                play_next();
            },
            10000);
        in_handler([args] {
            state.on_request->lpVtbl->Invoke(
                state.on_request, reinterpret_cast<ICoreWebView2*>(webview_obj()),
                reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
        });
        // Without a deferral the answer is whatever response was set when the handler returned.
        // With one, Complete takes the answer, and may already have done so by now.
        if (!args->deferred) answered(args);
        return;
    }
    if (step.contains("message")) {
        send_message(step["message"]);
    } else if (step.contains("frame")) {
        frame_created(step["frame"].get<std::string>());
    } else if (step.contains("frame_message")) {
        send_message(step["frame_message"], true);
    } else if (step.contains("end_session")) {
        // As Windows does at log-off: it asks, then tells, and may end the
        // process at any time once WM_ENDSESSION has been answered.
        const LRESULT may = SendMessageW(state.root, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        record({{"event", "query_end_session"}, {"answer", may != 0}});
        // Sent whatever the answer to the question was, so the program is told of the end even
        // after it objected. A program that ends itself while handling this message does not reach
        // the next record.
        SendMessageW(state.root, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        record({{"event", "still_running_after_end_session"}});
        // Ends the process at once with code 99. The DLL gets no detach call this way, so no
        // reference report is written.
        TerminateProcess(GetCurrentProcess(), 99);
    } else if (step.contains("dialog")) {
        answer_dialog(wide(step["dialog"].get<std::string>()), GetTickCount());
        return;
    } else if (step.contains("window_state")) {
        record_window_state(step["window_state"].get<std::string>().c_str());
    } else if (step.contains("dpi_change")) {
        // The window moved onto a monitor of another scale: Windows suggests
        // the frame that keeps its logical size there.
        const UINT to = step["dpi_change"].get<UINT>();
        using GetDpiFn = UINT(WINAPI*)(HWND);
        auto get_dpi = reinterpret_cast<GetDpiFn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
        // The function is looked up at run time because older systems do not have it; 96, the
        // unscaled value, stands in for it then.
        const UINT from = get_dpi != nullptr ? get_dpi(state.root) : 96;
        RECT outer{};
        GetWindowRect(state.root, &outer);
        // The top left corner stays and the size is scaled: 800 wide going from 96 to 144 gives
        // 800 * 144 / 96 = 1200. MulDiv keeps the product in 64 bits and rounds to the nearest.
        RECT suggested{outer.left, outer.top,
                       outer.left + MulDiv(outer.right - outer.left, static_cast<int>(to),
                                           static_cast<int>(from)),
                       outer.top + MulDiv(outer.bottom - outer.top, static_cast<int>(to),
                                          static_cast<int>(from))};
        record({{"event", "dpi_change"}, {"from", from}, {"to", to}});
        SendMessageW(state.root, WM_DPICHANGED, MAKEWPARAM(to, to),
                     reinterpret_cast<LPARAM>(&suggested));
        // Measured after the message has been handled, so the record shows what the program made
        // of the suggestion.
        RECT now{}, client{};
        GetWindowRect(state.root, &now);
        GetClientRect(state.root, &client);
        record({{"event", "dpi_changed"},
                {"suggested", {suggested.left, suggested.top, suggested.right, suggested.bottom}},
                {"rect", {now.left, now.top, now.right, now.bottom}},
                {"client", {client.right, client.bottom}}});
    } else if (step.contains("to_minimum")) {
        // The frame dragged as small as the window lets it be.
        MINMAXINFO mm{};
        SendMessageW(state.root, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
        SetWindowPos(state.root, nullptr, 0, 0, mm.ptMinTrackSize.x, mm.ptMinTrackSize.y,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        record_window_state("at_minimum");
    } else if (step.contains("wait")) {
        later(play_next, step["wait"].get<UINT>());
        return;
    } else if (step.contains("drop_files")) {
        drop_files(step["drop_files"]);
    } else if (step.contains("close_requested")) {
        if (state.on_close != nullptr) {
            IUnknown* args = plain_args("close args");
            in_handler([args] {
                state.on_close->lpVtbl->Invoke(
                    state.on_close, reinterpret_cast<ICoreWebView2*>(webview_obj()), args);
            });
            release(args);
        }
        // Written with or without a subscriber. It shows whether the program's windows were still
        // there once its handler had returned.
        record({{"event", "after_close_request"},
                {"host_alive", IsWindow(state.host) != FALSE},
                {"window_alive", IsWindow(state.root) != FALSE}});
    } else if (step.contains("fail")) {
        // Replaces the earlier list and does not add to it, so an empty list ends the injected
        // failures. Names given in the environment stay in force.
        failing_from_now.clear();
        for (const auto& name : step["fail"]) failing_from_now.insert(name.get<std::string>());
    } else if (step.contains("new_window")) {
        new_window(step["new_window"].get<std::string>());
    } else if (step.contains("activate")) {
        activate(step["activate"].get<std::string>());
    } else if (step.contains("focus_state")) {
        record_focus("focus_state");
    } else if (step.contains("show")) {
        const std::string how = step["show"].get<std::string>();
        ShowWindow(state.root, how == "minimize" ? SW_MINIMIZE : SW_RESTORE);
        record({{"event", "shown"}, {"how", how}, {"iconic", IsIconic(state.root) != FALSE}});
    } else if (step.contains("fullscreen")) {
        // Changed before the event, as the event itself carries no value and the program has to
        // ask the web view for the new one.
        state.fullscreen = step["fullscreen"].get<bool>();
        if (state.on_fullscreen != nullptr) {
            IUnknown* args = plain_args("full screen args");
            in_handler([args] {
                state.on_fullscreen->lpVtbl->Invoke(
                    state.on_fullscreen, reinterpret_cast<ICoreWebView2*>(webview_obj()), args);
            });
            release(args);
        }
        record_frame(state.fullscreen ? "fullscreen_on" : "fullscreen_off");
    } else if (step.contains("key")) {
        press_key(step["key"]);
    } else if (step.contains("command")) {
        // As a click on a menu bar entry would.
        PostMessageW(state.root, WM_COMMAND, MAKEWPARAM(step["command"].get<UINT>(), 0), 0);
    } else if (step.contains("end_menu")) {
        record({{"event", "end_menu"}, {"ended", EndMenu() != FALSE}});
    } else if (step.contains("process_failed")) {
        process_failed(step["process_failed"].get<std::string>());
    } else if (step.contains("hang")) {
        // Going on again queues everything that was held. The list is emptied first, so a script
        // sent by one of those completions is handled as new.
        state.hung = step["hang"].get<bool>();
        record({{"event", state.hung ? "hung" : "running_again"}});
        if (!state.hung)
            for (auto& finish : std::exchange(state.held, {})) complete_later(finish);
    } else if (step.contains("question")) {
        answer_question(step["question"].get<std::string>(), GetTickCount());
        return;
    } else if (step.contains("question_gone")) {
        await_question_gone(GetTickCount());
        return;
    } else if (step.contains("close_window")) {
        // As the close box would.
        PostMessageW(state.root, WM_CLOSE, 0, 0);
        // This step queues no successor, so the script stops here without a "done" record, and
        // steps written after it are not played.
        return;
    }
    later(play_next);
}

// One JSON object on each line, with empty lines skipped. Without a readable file there are no
// steps, and the script is done at once.
void load_script() {
    std::ifstream in(std::filesystem::path(wide(env(L"DH_WEBVIEW2_SCRIPT"))));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) state.steps.push_back(json::parse(line));
}

// What the window looks like around the web view.
void record_window() {
    HWND root = state.root;
    RECT client{}, outer{};
    GetClientRect(root, &client);
    GetWindowRect(root, &outer);
    MINMAXINFO mm{};
    // The recorded frame is what the window needs around its client area: an outer size of 816 by
    // 639 around 800 by 600 gives 16 and 39.
    SendMessageW(root, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
    using GetDpiFn = UINT(WINAPI*)(HWND);
    auto get_dpi = reinterpret_cast<GetDpiFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    wchar_t title[256] = {};
    GetWindowTextW(root, title, 256);
    record(
        {{"event", "window"},
         {"title", utf8(title)},
         {"client", {client.right, client.bottom}},
         {"frame",
          {(outer.right - outer.left) - client.right, (outer.bottom - outer.top) - client.bottom}},
         {"min_track", {mm.ptMinTrackSize.x, mm.ptMinTrackSize.y}},
         {"dpi", get_dpi != nullptr ? get_dpi(root) : 0},
         {"visible", IsWindowVisible(root) != FALSE},
         {"clips_children", (GetWindowLongW(root, GWL_STYLE) & WS_CLIPCHILDREN) != 0},
         {"class_brush", GetClassLongPtrW(root, GCLP_HBRBACKGROUND) != 0},
         {"rect", {outer.left, outer.top, outer.right, outer.bottom}}});
    record_focus("start_focus");
}

// A call on the objects of an engine whose process has gone.
bool refused_as_dead(const char* call) {
    // Records the refused call as well, so a test can see that the program went on using an engine
    // it had been told was gone. The caller returns kDead.
    if (!state.dead) return false;
    record({{"event", "call_on_dead_engine"}, {"call", call}});
    return true;
}
constexpr HRESULT kDead = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// A navigation's new document starts loading, after the call that asked
// for it has returned.
void content_loading() {
    complete_later([] {
        // Checked when the event is due and not when it is queued: the controller may have been
        // closed, or the engine may have failed, since the navigation was asked for.
        if (state.on_loading == nullptr || state.dead) return;
        static auto* v = [] {
            auto* v = vtbl_with_query<ICoreWebView2ContentLoadingEventArgsVtbl>();
            SET(
                v, get_IsErrorPage, +[](void*, BOOL* out) {
                    *out = FALSE;
                    return S_OK;
                });
            SET(
                v, get_NavigationId, +[](void*, UINT64* out) {
                    static UINT64 id = 0;
                    *out = ++id;
                    return S_OK;
                });
            return v;
        }();
        auto* args = made(
            new Object<ICoreWebView2ContentLoadingEventArgsVtbl>{
                v, {&IID_ICoreWebView2ContentLoadingEventArgs}},
            "content loading args");
        in_handler([args] {
            state.on_loading->lpVtbl->Invoke(
                state.on_loading, reinterpret_cast<ICoreWebView2*>(webview_obj()),
                reinterpret_cast<ICoreWebView2ContentLoadingEventArgs*>(args));
        });
        release(args);
    });
}

// ---- the web view ----
WebViewObj* webview_obj() {
    // One web view serves every controller made during the run. It starts with a count of 0, so
    // the references in the report are those the program took.
    static WebViewObj* w = [] {
        auto* v = vtbl_with_query<ICoreWebView2_22Vtbl>();
        SET(
            v, get_Settings, +[](void*, ICoreWebView2Settings** out) {
                if (failing("get_Settings")) return kInjected;
                *out = reinterpret_cast<ICoreWebView2Settings*>(handed(settings_obj()));
                return S_OK;
            });
        SET(
            v, get_Profile, +[](void*, ICoreWebView2Profile** out) {
                if (failing("get_Profile")) return kInjected;
                *out = reinterpret_cast<ICoreWebView2Profile*>(handed(profile_obj()));
                return S_OK;
            });
        SET(
            v, Navigate, +[](void*, LPCWSTR uri) -> HRESULT {
                if (failing("Navigate")) return kInjected;
                if (refused_as_dead("Navigate")) return kDead;
                // The address is kept for get_Source and for the record of a later Reload.
                state.source = utf8(uri);
                content_loading();
                // The two numbers show the order of things: 3 confirmed of 4 added means that the
                // program navigated before its last script was in place, and the first page could
                // have run without it.
                record({{"event", "navigate"},
                        {"uri", utf8(uri)},
                        {"scripts_confirmed", state.scripts_confirmed},
                        {"scripts_added", state.scripts.size()}});
                // The script starts with the first navigation because the program has then
                // finished setting up. Later ones, such as those after an engine failure, go on
                // with the script where it stands.
                if (!state.navigated) {
                    state.navigated = true;
                    load_script();
                    // Once the window is shown, as the first page would load.
                    later(
                        [] {
                            record_window();
                            play_next();
                        },
                        200);
                }
                return S_OK;
            });
        SET(
            v, Reload, +[](void*) -> HRESULT {
                if (failing("Reload")) return kInjected;
                if (refused_as_dead("Reload")) return kDead;
                record({{"event", "reload"}, {"source", state.source}});
                content_loading();
                return S_OK;
            });
        SET(
            v, NavigateToString, +[](void*, LPCWSTR html) -> HRESULT {
                if (failing("NavigateToString")) return kInjected;
                if (refused_as_dead("NavigateToString")) return kDead;
                // A page given as text has no address of its own, so this is what get_Source
                // answers from now on.
                state.source = "about:blank";
                record({{"event", "navigate_to_string"}, {"html", utf8(html)}});
                content_loading();
                return S_OK;
            });
        SET(
            v, get_Source, +[](void*, LPWSTR* out) -> HRESULT {
                if (failing("get_Source")) return kInjected;
                *out = task_copy(state.source);
                return S_OK;
            });
        SET(
            v, add_ContentLoading,
            +[](void*, ICoreWebView2ContentLoadingEventHandler* h, EventRegistrationToken*) {
                if (failing("add_ContentLoading")) return kInjected;
                hold(state.on_loading, h, "on_loading");
                record({{"event", "subscribe"}, {"name", "ContentLoading"}});
                return S_OK;
            });
        SET(
            v, add_ProcessFailed,
            +[](void*, ICoreWebView2ProcessFailedEventHandler* h, EventRegistrationToken*) {
                if (failing("add_ProcessFailed")) return kInjected;
                hold(state.on_failed, h, "on_failed");
                record({{"event", "subscribe"}, {"name", "ProcessFailed"}});
                return S_OK;
            });
        SET(
            v, add_FrameCreated,
            +[](void*, ICoreWebView2FrameCreatedEventHandler* h, EventRegistrationToken*) {
                if (failing("add_FrameCreated")) return kInjected;
                hold(state.on_frame, h, "frame created handler");
                record({{"event", "subscribe"}, {"name", "FrameCreated"}});
                return S_OK;
            });
        SET(
            v, AddWebResourceRequestedFilter,
            +[](void*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
                if (failing("AddWebResourceRequestedFilter")) return kInjected;
                state.filters.emplace_back(utf8(uri), json{});
                record({{"event", "filter"}, {"uri", utf8(uri)}, {"context", context}});
                return S_OK;
            });
        SET(
            v, AddWebResourceRequestedFilterWithRequestSourceKinds,
            +[](void*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
                if (failing("AddWebResourceRequestedFilterWithRequestSourceKinds"))
                    return kInjected;
                state.filters.emplace_back(utf8(uri), json{});
                record({{"event", "filter"},
                        {"uri", utf8(uri)},
                        {"context", context},
                        {"source_kinds", static_cast<unsigned>(kinds)}});
                return S_OK;
            });
        SET(
            v, add_WebResourceRequested,
            +[](void*, ICoreWebView2WebResourceRequestedEventHandler* h,
                EventRegistrationToken*) -> HRESULT {
                if (failing("add_WebResourceRequested")) return kInjected;
                hold(state.on_request, h, "on_request");
                record({{"event", "subscribe"}, {"name", "WebResourceRequested"}});
                return S_OK;
            });
        SET(
            v, add_WebMessageReceived,
            +[](void*, ICoreWebView2WebMessageReceivedEventHandler* h, EventRegistrationToken*) {
                if (failing("add_WebMessageReceived")) return kInjected;
                hold(state.on_message, h, "on_message");
                record({{"event", "subscribe"}, {"name", "WebMessageReceived"}});
                return S_OK;
            });
        SET(
            v, add_WindowCloseRequested,
            +[](void*, ICoreWebView2WindowCloseRequestedEventHandler* h, EventRegistrationToken*) {
                if (failing("add_WindowCloseRequested")) return kInjected;
                hold(state.on_close, h, "on_close");
                record({{"event", "subscribe"}, {"name", "WindowCloseRequested"}});
                return S_OK;
            });
        SET(
            v, add_NewWindowRequested,
            +[](void*, ICoreWebView2NewWindowRequestedEventHandler* h, EventRegistrationToken*) {
                if (failing("add_NewWindowRequested")) return kInjected;
                hold(state.on_new_window, h, "on_new_window");
                record({{"event", "subscribe"}, {"name", "NewWindowRequested"}});
                return S_OK;
            });
        SET(
            v, AddScriptToExecuteOnDocumentCreated,
            +[](void*, LPCWSTR source,
                ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
                // Kept even if the call is made to fail below: sender_value searches these texts
                // for the page's key and endpoint.
                state.scripts.push_back(utf8(source));
                const std::string& added = state.scripts.back();
                record({{"event", "script"}, {"first_line", added.substr(0, added.find('\n'))}});
                if (done != nullptr) {
                    done->lpVtbl->AddRef(done);
                    // This failure is reported through the completion, while the call itself
                    // answers S_OK. Whether to fail is settled now, so a "fail" step played before
                    // the completion arrives does not change it.
                    const HRESULT hr =
                        failing("AddScriptToExecuteOnDocumentCreated") ? kInjected : S_OK;
                    complete_later([done, hr] {
                        // Counts completions that have arrived, whether they report success or
                        // failure.
                        ++state.scripts_confirmed;
                        done->lpVtbl->Invoke(done, hr, SUCCEEDED(hr) ? L"id" : nullptr);
                        drop(done);
                    });
                }
                return S_OK;
            });
        SET(
            v, get_ContainsFullScreenElement, +[](void*, BOOL* out) {
                if (failing("get_ContainsFullScreenElement")) return kInjected;
                *out = state.fullscreen ? TRUE : FALSE;
                return S_OK;
            });
        SET(
            v, add_ContainsFullScreenElementChanged,
            +[](void*, ICoreWebView2ContainsFullScreenElementChangedEventHandler* h,
                EventRegistrationToken*) {
                if (failing("add_ContainsFullScreenElementChanged")) return kInjected;
                hold(state.on_fullscreen, h, "on_fullscreen");
                record({{"event", "subscribe"}, {"name", "ContainsFullScreenElementChanged"}});
                return S_OK;
            });
        SET(
            v, CallDevToolsProtocolMethod,
            +[](void*, LPCWSTR method, LPCWSTR params,
                ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* done) {
                if (failing("CallDevToolsProtocolMethod")) return kInjected;
                record({{"event", "devtools"},
                        {"method", utf8(method)},
                        {"params", json::parse(utf8(params), nullptr, false)}});
                if (done != nullptr) {
                    done->lpVtbl->AddRef(done);
                    complete_later([done] {
                        done->lpVtbl->Invoke(done, S_OK, L"{}");
                        drop(done);
                    });
                }
                return S_OK;
            });
        SET(
            v, ExecuteScript,
            +[](void*, LPCWSTR source,
                ICoreWebView2ExecuteScriptCompletedHandler* done) -> HRESULT {
                if (failing("ExecuteScript")) return kInjected;
                if (refused_as_dead("ExecuteScript")) return kDead;
                record({{"event", "execute_script"}, {"source", utf8(source)}});
                if (done != nullptr) {
                    done->lpVtbl->AddRef(done);
                    // Both ways of completing use the same function: it goes into the held list
                    // while the page hangs and into the timer queue otherwise. It owns the
                    // reference taken above and has to run exactly once.
                    auto finish = [done] {
                        done->lpVtbl->Invoke(done, S_OK, L"null");
                        drop(done);
                    };
                    if (state.hung)
                        state.held.push_back(finish);
                    else
                        complete_later(finish);
                }
                return S_OK;
            });
        std::vector<const IID*> iids = {
            &IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,
            &IID_ICoreWebView2_4,  &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,
            &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,  &IID_ICoreWebView2_9,
            &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
            &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15,
            &IID_ICoreWebView2_16, &IID_ICoreWebView2_17, &IID_ICoreWebView2_18,
            &IID_ICoreWebView2_19, &IID_ICoreWebView2_20, &IID_ICoreWebView2_21,
            &IID_ICoreWebView2_22};
        return made(new WebViewObj{v, iids}, "web view", 0);
    }();
    return w;
}

// The controller is a singleton too, handed out again when a new one is created. What changes
// between two of them lies in the shared state.
ControllerObj* controller_obj() {
    static ControllerObj* c = [] {
        auto* v = vtbl_with_query<ICoreWebView2Controller4Vtbl>();
        SET(
            v, get_CoreWebView2, +[](void*, ICoreWebView2** out) {
                if (failing("get_CoreWebView2")) return kInjected;
                *out = reinterpret_cast<ICoreWebView2*>(handed(webview_obj()));
                return S_OK;
            });
        SET(
            v, put_Bounds, +[](void*, RECT r) {
                if (failing("put_Bounds")) return kInjected;
                record({{"event", "bounds"}, {"rect", {r.left, r.top, r.right, r.bottom}}});
                return S_OK;
            });
        SET(
            v, put_IsVisible, +[](void*, BOOL visible) {
                if (failing("put_IsVisible")) return kInjected;
                record({{"event", "visible"}, {"value", visible != FALSE}});
                return S_OK;
            });
        SET(
            v, MoveFocus, +[](void*, COREWEBVIEW2_MOVE_FOCUS_REASON) {
                if (failing("MoveFocus")) return kInjected;
                record({{"event", "focus"}});
                // Really moves the keyboard focus, so the program's window loses it and gets its
                // messages, as it would with the engine. There is no engine window before a
                // controller has been asked for.
                if (state.engine != nullptr) SetFocus(state.engine);
                return S_OK;
            });
        SET(
            v, NotifyParentWindowPositionChanged, +[](void*) {
                if (failing("NotifyParentWindowPositionChanged")) return kInjected;
                return S_OK;
            });
        SET(
            v, add_AcceleratorKeyPressed,
            +[](void*, ICoreWebView2AcceleratorKeyPressedEventHandler* h, EventRegistrationToken*) {
                if (failing("add_AcceleratorKeyPressed")) return kInjected;
                hold(state.on_key, h, "on_key");
                record({{"event", "subscribe"}, {"name", "AcceleratorKeyPressed"}});
                return S_OK;
            });
        SET(
            v, Close, +[](void*) {
                record({{"event", "controller_closed"}});
                // A closed web view raises nothing more.
                let_go(state.on_request, "request handler");
                let_go(state.on_message, "message handler");
                let_go(state.on_close, "close handler");
                let_go(state.on_new_window, "new window handler");
                let_go(state.on_fullscreen, "full screen handler");
                let_go(state.on_key, "key handler");
                let_go(state.on_failed, "process failed handler");
                let_go(state.on_loading, "content loading handler");
                let_go(state.on_frame, "frame created handler");
                // The list is emptied before the frames are released, so a later message step
                // finds no frame of the closed page.
                for (Frame* frame : std::exchange(state.frames, {})) {
                    let_go(frame->on_message, "frame message handler");
                    release(frame);
                }
                // An engine that failed ends its processes once its web
                // views are closed: the user data folder is free again.
                if (state.dead && !state.exited) later(browser_exited, 500);
                // What a closed web view owed its caller completes, failed.
                for (auto& finish : std::exchange(state.held, {})) complete_later(finish);
                return S_OK;
            });
        SET(
            v, put_DefaultBackgroundColor, +[](void*, COREWEBVIEW2_COLOR c) {
                if (failing("put_DefaultBackgroundColor")) return kInjected;
                record({{"event", "background"}, {"argb", {c.A, c.R, c.G, c.B}}});
                return S_OK;
            });
        SET(
            v, put_AllowExternalDrop, +[](void*, BOOL allow) {
                if (failing("put_AllowExternalDrop")) return kInjected;
                record({{"event", "allow_external_drop"}, {"value", allow != FALSE}});
                return S_OK;
            });
        return made(
            new ControllerObj{v,
                              {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                               &IID_ICoreWebView2Controller3, &IID_ICoreWebView2Controller4}},
            "controller", 0);
    }();
    return c;
}

struct ControllerOptions {
    ICoreWebView2ControllerOptionsVtbl* lpVtbl;
    BOOL in_private = FALSE;
};

void create_controller(HWND host, BOOL in_private, bool with_options,
                       ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
    // The windows are noted first, since the engine window, the posted close and the later script
    // steps all depend on them.
    state.host = host;
    state.root = GetAncestor(host, GA_ROOT);
    wchar_t name[64] = {};
    GetClassNameW(host, name, 64);
    const LONG style = GetWindowLongW(host, GWL_STYLE);
    record({{"event", "controller"},
            {"with_options", with_options},
            {"in_private", in_private != FALSE},
            {"host_child", (style & WS_CHILD) != 0},
            {"host_clips_children", (style & WS_CLIPCHILDREN) != 0}});
    // The engine draws in a window of its own inside the host.
    state.engine = CreateWindowExW(0, L"STATIC", L"engine", WS_CHILD | WS_VISIBLE, 0, 0, 100, 100,
                                   host, nullptr, nullptr, nullptr);
    // As taskkill or the Restart Manager would, while the program waits.
    if (env(L"DH_WEBVIEW2_CLOSE_DURING") == "controller") {
        record({{"event", "close_posted"}});
        PostMessageW(state.root, WM_CLOSE, 0, 0);
    }
    done->lpVtbl->AddRef(done);
    // Decided now and delivered with the completion: the call that asked answers S_OK, and the
    // handler gets the error and a null controller.
    const HRESULT hr = failing("controller") ? kInjected : S_OK;
    complete_later([done, hr] {
        done->lpVtbl->Invoke(
            done, hr,
            SUCCEEDED(hr) ? reinterpret_cast<ICoreWebView2Controller*>(controller_obj()) : nullptr);
        drop(done);
    });
}

void environment_released() {
    let_go(state.on_exited, "browser process exited handler");
}

struct ExitedArgs {
    ICoreWebView2BrowserProcessExitedEventArgsVtbl* lpVtbl;
    // Directly behind the vtable pointer, where query looks for it.
    std::vector<const IID*> iids;
};

// The failed engine's processes have all ended.
void browser_exited() {
    static auto* v = [] {
        auto* v = vtbl_with_query<ICoreWebView2BrowserProcessExitedEventArgsVtbl>();
        SET(
            v, get_BrowserProcessExitKind, +[](void*, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* out) {
                *out = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED;
                return S_OK;
            });
        SET(
            v, get_BrowserProcessId, +[](void*, UINT32* out) {
                *out = 4242;
                return S_OK;
            });
        return v;
    }();
    // Closing more than once can queue this more than once; the exit is told a single time.
    if (state.exited) return;
    // Set before the handler is called, so the program may make a new environment from inside it.
    // The engine still counts as dead until it does.
    state.exited = true;
    record({{"event", "browser_processes_ended"}, {"subscribed", state.on_exited != nullptr}});
    if (state.on_exited == nullptr) return;
    auto* args = made(new ExitedArgs{v, {&IID_ICoreWebView2BrowserProcessExitedEventArgs}},
                      "browser process exited args");
    in_handler([args] {
        state.on_exited->lpVtbl->Invoke(
            state.on_exited, reinterpret_cast<ICoreWebView2Environment*>(environment_obj()),
            reinterpret_cast<ICoreWebView2BrowserProcessExitedEventArgs*>(args));
    });
    release(args);
}

// The one environment, also given again when the program makes a new one after a failure. It
// starts at 0, and release watches for its return to 0.
EnvironmentObj* environment_obj() {
    static EnvironmentObj* e = [] {
        auto* v = vtbl_with_query<ICoreWebView2Environment10Vtbl>();
        SET(
            v, add_BrowserProcessExited,
            +[](void*, ICoreWebView2BrowserProcessExitedEventHandler* h, EventRegistrationToken*) {
                if (failing("add_BrowserProcessExited")) return kInjected;
                hold(state.on_exited, h, "browser process exited handler");
                record({{"event", "subscribe"}, {"name", "BrowserProcessExited"}});
                return S_OK;
            });
        SET(
            v, remove_BrowserProcessExited, +[](void*, EventRegistrationToken) {
                let_go(state.on_exited, "browser process exited handler");
                return S_OK;
            });
        SET(
            v, CreateCoreWebView2Controller,
            +[](void*, HWND host, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
                create_controller(host, FALSE, false, done);
                return S_OK;
            });
        SET(
            v, CreateCoreWebView2ControllerOptions,
            +[](void*, ICoreWebView2ControllerOptions** out) {
                if (failing("CreateCoreWebView2ControllerOptions")) return kInjected;
                static auto* ov = [] {
                    auto* ov = new_vtbl<ICoreWebView2ControllerOptionsVtbl>();
                    SET(
                        ov, put_IsInPrivateModeEnabled, +[](ControllerOptions* self, BOOL v) {
                            if (failing("put_IsInPrivateModeEnabled")) return kInjected;
                            self->in_private = v;
                            return S_OK;
                        });
                    return ov;
                }();
                *out = reinterpret_cast<ICoreWebView2ControllerOptions*>(
                    made(new ControllerOptions{ov}, "controller options"));
                return S_OK;
            });
        SET(
            v, CreateCoreWebView2ControllerWithOptions,
            +[](void*, HWND host, ControllerOptions* options,
                ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
                // Options may be null, which counts as not private. The value is read now, so the
                // options object is not needed after this call.
                create_controller(host, options != nullptr ? options->in_private : FALSE, true,
                                  done);
                return S_OK;
            });
        SET(
            v, CreateWebResourceResponse,
            +[](void*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                ICoreWebView2WebResourceResponse** out) {
                if (failing("CreateWebResourceResponse")) return kInjected;
                static auto* rv = new_vtbl<ICoreWebView2WebResourceResponseVtbl>();
                // The first reference belongs to the program. put_Response takes another for the
                // request, so the program may release its own as soon as the response is set.
                auto* r =
                    made(new Response{rv, status, utf8(reason), utf8(headers), ""}, "response");
                if (content != nullptr) {
                    // The stream is read only after the answer has been taken, so a reference is
                    // held on it until then; await_read gives it back.
                    content->lpVtbl->AddRef(content);
                    r->content = content;
                }
                *out = reinterpret_cast<ICoreWebView2WebResourceResponse*>(r);
                return S_OK;
            });
        std::vector<const IID*> iids;
        for (const IID* iid : {&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment2,
                               &IID_ICoreWebView2Environment3, &IID_ICoreWebView2Environment4,
                               &IID_ICoreWebView2Environment5, &IID_ICoreWebView2Environment6,
                               &IID_ICoreWebView2Environment7, &IID_ICoreWebView2Environment8,
                               &IID_ICoreWebView2Environment9, &IID_ICoreWebView2Environment10})
            iids.push_back(iid);
        auto* made_here = made(new EnvironmentObj{v, iids}, "environment", 0);
        // How release recognises the environment among all the objects it counts.
        environment_address = made_here;
        return made_here;
    }();
    return e;
}

// Reads every option through the interface version that carries it.
json read_options(ICoreWebView2EnvironmentOptions* o) {
    json out;
    // Turns a getter's result into JSON and frees its string, which the getter allocated for the
    // caller. A getter that failed is recorded as null, which tells it from an empty text. Freeing
    // a null pointer does nothing.
    auto text = [](HRESULT hr, LPWSTR v) {
        json j = SUCCEEDED(hr) ? json(utf8(v)) : json(nullptr);
        CoTaskMemFree(v);
        return j;
    };
    LPWSTR s = nullptr;
    BOOL b = FALSE;
    HRESULT hr = o->lpVtbl->get_AdditionalBrowserArguments(o, &s);
    out["AdditionalBrowserArguments"] = text(hr, s);
    // The pointer is cleared before each use: the string from the call before has been freed, and
    // a getter that fails without writing would otherwise have it freed again.
    hr = o->lpVtbl->get_Language(o, &(s = nullptr));
    out["Language"] = text(hr, s);
    hr = o->lpVtbl->get_TargetCompatibleBrowserVersion(o, &(s = nullptr));
    out["TargetCompatibleBrowserVersion"] = text(hr, s);
    if (SUCCEEDED(o->lpVtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(o, &b)))
        out["AllowSingleSignOnUsingOSPrimaryAccount"] = b != FALSE;
    // Asks for a later version of the options. Null means the program's object does not support
    // it, and the options of that version are then missing from the record.
    auto as = [o](const IID& iid) {
        void* p = nullptr;
        return SUCCEEDED(o->lpVtbl->QueryInterface(o, iid, &p)) ? p : nullptr;
    };
    if (auto* o2 = static_cast<ICoreWebView2EnvironmentOptions2*>(
            as(IID_ICoreWebView2EnvironmentOptions2));
        o2 != nullptr && SUCCEEDED(o2->lpVtbl->get_ExclusiveUserDataFolderAccess(o2, &b)))
        out["ExclusiveUserDataFolderAccess"] = b != FALSE;
    if (auto* o3 = static_cast<ICoreWebView2EnvironmentOptions3*>(
            as(IID_ICoreWebView2EnvironmentOptions3));
        o3 != nullptr && SUCCEEDED(o3->lpVtbl->get_IsCustomCrashReportingEnabled(o3, &b)))
        out["IsCustomCrashReportingEnabled"] = b != FALSE;
    if (auto* o4 = static_cast<ICoreWebView2EnvironmentOptions4*>(
            as(IID_ICoreWebView2EnvironmentOptions4))) {
        UINT32 count = 0;
        ICoreWebView2CustomSchemeRegistration** list = nullptr;
        if (SUCCEEDED(o4->lpVtbl->GetCustomSchemeRegistrations(o4, &count, &list))) {
            out["CustomSchemeRegistrations"] = count;
            json schemes = json::array();
            for (UINT32 i = 0; list != nullptr && i < count; ++i) {
                ICoreWebView2CustomSchemeRegistration* r = list[i];
                json one;
                hr = r->lpVtbl->get_SchemeName(r, &(s = nullptr));
                one["name"] = text(hr, s);
                if (SUCCEEDED(r->lpVtbl->get_TreatAsSecure(r, &b))) one["secure"] = b != FALSE;
                if (SUCCEEDED(r->lpVtbl->get_HasAuthorityComponent(r, &b)))
                    one["authority"] = b != FALSE;
                UINT32 n = 0;
                LPWSTR* origins = nullptr;
                if (SUCCEEDED(r->lpVtbl->GetAllowedOrigins(r, &n, &origins))) {
                    one["origins"] = json::array();
                    // The array and the strings in it are separate allocations, so each string is
                    // freed here and the array after the loop.
                    for (UINT32 k = 0; k < n; ++k) {
                        one["origins"].push_back(utf8(origins[k]));
                        CoTaskMemFree(origins[k]);
                    }
                    CoTaskMemFree(origins);
                }
                // From here play_next knows which schemes other than http and https a request may
                // use. One whose name could not be read is recorded but not registered.
                if (one["name"].is_string()) state.schemes.push_back(one["name"]);
                schemes.push_back(one);
                // The list comes with a reference on each registration, which the receiver gives
                // back; the array that held them is freed after the loop.
                r->lpVtbl->Release(r);
            }
            CoTaskMemFree(list);
            out["schemes"] = schemes;
        }
    }
    if (auto* o5 = static_cast<ICoreWebView2EnvironmentOptions5*>(
            as(IID_ICoreWebView2EnvironmentOptions5));
        o5 != nullptr && SUCCEEDED(o5->lpVtbl->get_EnableTrackingPrevention(o5, &b)))
        out["EnableTrackingPrevention"] = b != FALSE;
    if (auto* o6 = static_cast<ICoreWebView2EnvironmentOptions6*>(
            as(IID_ICoreWebView2EnvironmentOptions6));
        o6 != nullptr && SUCCEEDED(o6->lpVtbl->get_AreBrowserExtensionsEnabled(o6, &b)))
        out["AreBrowserExtensionsEnabled"] = b != FALSE;
    if (auto* o7 = static_cast<ICoreWebView2EnvironmentOptions7*>(
            as(IID_ICoreWebView2EnvironmentOptions7))) {
        COREWEBVIEW2_CHANNEL_SEARCH_KIND kind{};
        COREWEBVIEW2_RELEASE_CHANNELS channels{};
        if (SUCCEEDED(o7->lpVtbl->get_ChannelSearchKind(o7, &kind)))
            out["ChannelSearchKind"] = kind == COREWEBVIEW2_CHANNEL_SEARCH_KIND_MOST_STABLE
                                           ? "most stable"
                                           : "least stable";
        if (SUCCEEDED(o7->lpVtbl->get_ReleaseChannels(o7, &channels)))
            out["ReleaseChannels"] = static_cast<unsigned>(channels);
    }
    if (auto* o8 = static_cast<ICoreWebView2EnvironmentOptions8*>(
            as(IID_ICoreWebView2EnvironmentOptions8))) {
        COREWEBVIEW2_SCROLLBAR_STYLE style{};
        if (SUCCEEDED(o8->lpVtbl->get_ScrollBarStyle(o8, &style)))
            out["ScrollBarStyle"] =
                style == COREWEBVIEW2_SCROLLBAR_STYLE_DEFAULT ? "default" : "fluent overlay";
    }
    return out;
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
    record({{"event", "version_asked"}, {"browser_folder", browser_folder != nullptr}});
    // Not set means that a runtime is installed and a built-in version is answered; any text other
    // than "none" is passed on as the version.
    const std::string installed = env(L"DH_WEBVIEW2_VERSION");
    // "none": no runtime is installed, as the loader says it.
    if (installed == "none") {
        *version = nullptr;
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    *version = task_copy(installed.empty() ? "143.0.3650.58" : installed);
    return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    // Shows whether the program had made its data folder before it asked for the environment. A
    // file of that name does not count.
    const DWORD attributes = GetFileAttributesW(user_data_folder);
    record({{"event", "environment"},
            {"command_line", utf8(GetCommandLineW())},
            {"browser_folder", browser_folder != nullptr},
            {"user_data_folder", utf8(user_data_folder)},
            {"user_data_folder_exists",
             attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)},
            {"options", options != nullptr ? read_options(options) : json(nullptr)}});
    // Fails in the call itself, with no completion to follow. The record above has been written by
    // then, so the options can be checked even in a run where this is made to fail.
    if (failing("environment")) return kInjected;
    // The failed engine's processes still hold the user data folder.
    if (state.dead && !state.exited) {
        record({{"event", "environment_refused"}, {"reason", "the old processes still run"}});
        return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    // A new environment brings a working engine: calls on the web view are accepted again from
    // here on.
    state.dead = false;
    done->lpVtbl->AddRef(done);
    complete_later([done] {
        done->lpVtbl->Invoke(done, S_OK,
                             reinterpret_cast<ICoreWebView2Environment*>(environment_obj()));
        drop(done);
    });
    return S_OK;
}

// At exit, what is still referenced.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    // Comes when the DLL is unloaded or the process ends in the normal way. What the program has
    // not released by then counts as a leak.
    if (reason == DLL_PROCESS_DETACH) report_references();
    return TRUE;
}

}  // extern "C"
