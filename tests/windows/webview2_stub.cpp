// A stand-in for the WebView2 loader, for tests under Wine, where there is
// no WebView2 Runtime. Never shipped. It implements in-process just enough
// of the SDK's interfaces for the real program to set up its web view, and
// records what the program does as JSON lines in $DH_WEBVIEW2_RECORD:
// the environment options, settings, filters, scripts, navigations and the
// controller's bounds. It then plays the steps of $DH_WEBVIEW2_SCRIPT
// (resource requests, web messages, the page closing itself, closing the
// window) and records the program's answers.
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

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fixtures/wide.hpp"

namespace {

using nlohmann::json;

using dh::test::utf8;
using dh::test::wide;

LPWSTR task_copy(const std::string& s) {
    std::wstring w = wide(s);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
    std::copy(w.c_str(), w.c_str() + w.size() + 1, out);
    return out;
}

std::string env(const wchar_t* name) {
    const wchar_t* v = _wgetenv(name);
    return v != nullptr ? utf8(v) : std::string();
}

void record(const json& line) {
    static std::ofstream out(std::filesystem::path(wide(env(L"DH_WEBVIEW2_RECORD"))),
                             std::ios::app);
    out << line.dump() << "\n";
    out.flush();
}

HRESULT STDMETHODCALLTYPE unimplemented() {
    return E_NOTIMPL;
}
ULONG STDMETHODCALLTYPE one() {
    return 1;
}

// A vtable whose slots all start as the stub.
template <class Vtbl>
Vtbl* new_vtbl() {
    auto* v = new Vtbl;
    auto** slots = reinterpret_cast<void**>(v);
    for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i)
        slots[i] = reinterpret_cast<void*>(&unimplemented);
    v->AddRef = reinterpret_cast<decltype(v->AddRef)>(reinterpret_cast<void*>(&one));
    v->Release = reinterpret_cast<decltype(v->Release)>(reinterpret_cast<void*>(&one));
    return v;
}
// Through void*: the slot's exact type differs from the filler's on purpose.
#define SET(vtbl, slot, ...) \
    (vtbl)->slot = reinterpret_cast<decltype((vtbl)->slot)>(reinterpret_cast<void*>(__VA_ARGS__))

// An object: its vtable first, as COM lays it out, then its data.
template <class Vtbl>
struct Object {
    Vtbl* lpVtbl;
    std::vector<const IID*> iids;
};

template <class Vtbl>
HRESULT STDMETHODCALLTYPE query(Object<Vtbl>* self, REFIID riid, void** out) {
    *out = nullptr;
    if (riid == IID_IUnknown) {
        *out = self;
        return S_OK;
    }
    for (const IID* iid : self->iids)
        if (riid == *iid) {
            *out = self;
            return S_OK;
        }
    return E_NOINTERFACE;
}

template <class Vtbl>
Vtbl* vtbl_with_query() {
    Vtbl* v = new_vtbl<Vtbl>();
    SET(v, QueryInterface, &query<Vtbl>);
    return v;
}

// Run later from the thread's message loop, as the runtime's callbacks are.
std::map<UINT_PTR, std::function<void()>>& pending() {
    static std::map<UINT_PTR, std::function<void()>> p;
    return p;
}
void CALLBACK run_pending(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    auto it = pending().find(id);
    if (it == pending().end()) return;
    auto fn = std::move(it->second);
    pending().erase(it);
    // Nothing may unwind through the system's frames.
    try {
        fn();
    } catch (const std::exception& e) {
        record({{"event", "exception"}, {"what", e.what()}});
    }
}
void later(std::function<void()> fn, UINT ms = 0) {
    pending()[SetTimer(nullptr, 0, ms, &run_pending)] = std::move(fn);
}

// ---- the program's side, as seen from here ----
struct State {
    std::vector<std::pair<std::string, json>> filters;  // pattern, record
    ICoreWebView2WebResourceRequestedEventHandler* on_request = nullptr;
    ICoreWebView2WebMessageReceivedEventHandler* on_message = nullptr;
    ICoreWebView2WindowCloseRequestedEventHandler* on_close = nullptr;
    std::vector<std::string> scripts;
    HWND host = nullptr, root = nullptr;
    bool navigated = false;
    std::vector<json> steps;
    std::size_t next_step = 0;
    bool waiting = false;  // for the answer to the current request
} state;

using WebViewObj = Object<ICoreWebView2_22Vtbl>;
using ControllerObj = Object<ICoreWebView2Controller4Vtbl>;
using EnvironmentObj = Object<ICoreWebView2Environment10Vtbl>;
using SettingsObj = Object<ICoreWebView2Settings9Vtbl>;
using ProfileObj = Object<ICoreWebView2ProfileVtbl>;

WebViewObj* webview_obj();
void play_next();

// ---- settings and profile ----
template <const char* Name>
HRESULT STDMETHODCALLTYPE put_bool(void*, BOOL value) {
    record({{"event", "setting"}, {"name", Name}, {"value", value != FALSE}});
    return S_OK;
}
template <const char* Name>
HRESULT STDMETHODCALLTYPE put_text(void*, LPCWSTR value) {
    record({{"event", "setting"}, {"name", Name}, {"value", utf8(value)}});
    return S_OK;
}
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
        return new SettingsObj{
            v,
            {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
             &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6,
             &IID_ICoreWebView2Settings7, &IID_ICoreWebView2Settings8,
             &IID_ICoreWebView2Settings9}};
    }();
    return s;
}

ProfileObj* profile_obj() {
    static ProfileObj* p = [] {
        auto* v = vtbl_with_query<ICoreWebView2ProfileVtbl>();
        SET(
            v, put_PreferredColorScheme, +[](void*, COREWEBVIEW2_PREFERRED_COLOR_SCHEME scheme) {
                record({{"event", "color_scheme"},
                        {"value", scheme == COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK    ? "dark"
                                  : scheme == COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT ? "light"
                                                                                        : "auto"}});
                return S_OK;
            });
        return new ProfileObj{v, {&IID_ICoreWebView2Profile}};
    }();
    return p;
}

// ---- resource requests ----
struct Response {
    ICoreWebView2WebResourceResponseVtbl* lpVtbl;
    int status;
    std::string reason, headers, body;
};

struct Request {
    ICoreWebView2WebResourceRequestVtbl* lpVtbl;
    std::string uri, method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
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

void answered(Args* args) {
    if (args->done) return;
    args->done = true;
    json line = {{"event", "response"}, {"uri", args->request->uri}};
    if (args->response != nullptr) {
        line["status"] = args->response->status;
        line["reason"] = args->response->reason;
        line["headers"] = args->response->headers;
        line["body"] = args->response->body;
    } else {
        line["status"] = nullptr;  // the engine would fetch it from the network
    }
    record(line);
    state.waiting = false;
    later(play_next);
}

Request* make_request(const json& step) {
    static auto* v = [] {
        auto* v = new_vtbl<ICoreWebView2WebResourceRequestVtbl>();
        SET(
            v, get_Uri, +[](Request* self, LPWSTR* out) {
                *out = task_copy(self->uri);
                return S_OK;
            });
        SET(
            v, get_Method, +[](Request* self, LPWSTR* out) {
                *out = task_copy(self->method);
                return S_OK;
            });
        SET(
            v, get_Content, +[](Request* self, IStream** out) {
                *out = self->body.empty()
                           ? nullptr
                           : SHCreateMemStream(reinterpret_cast<const BYTE*>(self->body.data()),
                                               static_cast<UINT>(self->body.size()));
                return S_OK;
            });
        SET(
            v, get_Headers, +[](Request* self, ICoreWebView2HttpRequestHeaders** out) {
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
                                        const auto& [n, v] = it->request->headers.at(it->at);
                                        *name = task_copy(n);
                                        *value = task_copy(v);
                                        return S_OK;
                                    });
                                SET(
                                    iv, MoveNext, +[](Iterator* it, BOOL* more) {
                                        ++it->at;
                                        *more = it->at < it->request->headers.size();
                                        return S_OK;
                                    });
                                return iv;
                            }();
                            *out = reinterpret_cast<ICoreWebView2HttpHeadersCollectionIterator*>(
                                new Iterator{iv, h->request});
                            return S_OK;
                        });
                    return hv;
                }();
                *out = reinterpret_cast<ICoreWebView2HttpRequestHeaders*>(new Headers{hv, self});
                return S_OK;
            });
        return v;
    }();
    auto* r = new Request{v, step.value("uri", ""), step.value("method", "GET"), {}, ""};
    const json headers = step.value("headers", json::object());
    for (const auto& [name, value] : headers.items())
        r->headers.emplace_back(name, value.get<std::string>());
    r->body = step.value("body", "");
    return r;
}

Args* make_args(Request* request) {
    static auto* v = [] {
        auto* v = new_vtbl<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
        SET(
            v, get_Request, +[](Args* self, ICoreWebView2WebResourceRequest** out) {
                *out = reinterpret_cast<ICoreWebView2WebResourceRequest*>(self->request);
                return S_OK;
            });
        SET(
            v, put_Response, +[](Args* self, ICoreWebView2WebResourceResponse* r) {
                self->response = reinterpret_cast<Response*>(r);
                return S_OK;
            });
        SET(
            v, get_ResourceContext, +[](Args*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) {
                *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
                return S_OK;
            });
        SET(
            v, GetDeferral, +[](Args* self, ICoreWebView2Deferral** out) {
                static auto* dv = [] {
                    auto* dv = new_vtbl<ICoreWebView2DeferralVtbl>();
                    SET(
                        dv, Complete, +[](Deferral* d) {
                            answered(d->args);
                            return S_OK;
                        });
                    return dv;
                }();
                self->deferred = true;
                *out = reinterpret_cast<ICoreWebView2Deferral*>(new Deferral{dv, self});
                return S_OK;
            });
        return v;
    }();
    return new Args{v, request};
}

// The SDK's filter patterns: "*" stands for any run of characters.
bool matches(const std::string& pattern, const std::string& text) {
    return PathMatchSpecA(text.c_str(), pattern.c_str()) != FALSE;
}

// ---- web messages ----
struct MessageArgs {
    ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
    std::string source, text;
};

void send_message(const json& step) {
    static auto* v = [] {
        auto* v = new_vtbl<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
        SET(
            v, get_Source, +[](MessageArgs* self, LPWSTR* out) {
                *out = task_copy(self->source);
                return S_OK;
            });
        SET(
            v, TryGetWebMessageAsString, +[](MessageArgs* self, LPWSTR* out) {
                *out = task_copy(self->text);
                return S_OK;
            });
        SET(
            v, get_WebMessageAsJson, +[](MessageArgs* self, LPWSTR* out) {
                *out = task_copy(json(self->text).dump());
                return S_OK;
            });
        return v;
    }();
    auto* args = new MessageArgs{v, step.value("source", ""), step.value("text", "")};
    if (state.on_message == nullptr) {
        record({{"event", "no_message_handler"}});
        return;
    }
    state.on_message->lpVtbl->Invoke(
        state.on_message, reinterpret_cast<ICoreWebView2*>(webview_obj()),
        reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
}

// ---- dropping files ----
// OLE's drag loop with no mouse button held drops at once, at the cursor:
// enough to drive the program's drop target as the shell would.
struct DropSource {
    IDropSourceVtbl* lpVtbl;
};
struct FilesObject {
    IDataObjectVtbl* lpVtbl;
    std::vector<std::wstring> paths;
};

HRESULT STDMETHODCALLTYPE files_get_data(FilesObject* self, FORMATETC* format, STGMEDIUM* medium) {
    if (format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
    std::wstring list;
    for (const auto& p : self->paths) list += p + L'\0';
    list += L'\0';
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, sizeof(DROPFILES) + list.size() * sizeof(wchar_t));
    auto* drop = static_cast<DROPFILES*>(GlobalLock(h));
    *drop = DROPFILES{sizeof(DROPFILES), {0, 0}, FALSE, TRUE};
    std::copy(list.begin(), list.end(), reinterpret_cast<wchar_t*>(drop + 1));
    GlobalUnlock(h);
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = h;
    medium->pUnkForRelease = nullptr;
    return S_OK;
}

void drop_files(const json& step) {
    static auto* sv = [] {
        auto* v = vtbl_with_query<IDropSourceVtbl>();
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
    auto* source = new Object<IDropSourceVtbl>{sv, {&IID_IDropSource}};
    auto* files = new FilesObject{dv, {}};
    for (const auto& p : step["paths"]) files->paths.push_back(wide(p.get<std::string>()));
    POINT at{step.value("x", 100), step.value("y", 100)};
    ClientToScreen(state.root, &at);
    SetCursorPos(at.x, at.y);
    DWORD effect = DROPEFFECT_NONE;
    const HRESULT hr = DoDragDrop(reinterpret_cast<IDataObject*>(files),
                                  reinterpret_cast<IDropSource*>(source), DROPEFFECT_COPY, &effect);
    record({{"event", "dropped"},
            {"result", hr == DRAGDROP_S_DROP ? "drop" : "other"},
            {"effect", effect}});
}

// ---- playing the script ----
// "{{key}}" in a step stands for the run's invoke key, read from the page
// scripts the program added.
json with_key(json step) {
    std::string key;
    const std::string marker = "const key = \"";
    for (const std::string& s : state.scripts)
        if (auto at = s.find(marker); at != std::string::npos) {
            at += marker.size();
            key = s.substr(at, s.find('"', at) - at);
        }
    std::string text = step.dump();
    for (std::size_t at; (at = text.find("{{key}}")) != std::string::npos;)
        text.replace(at, 7, key);
    return json::parse(text);
}

void play_next() {
    if (state.waiting) return;
    if (state.next_step >= state.steps.size()) {
        if (state.next_step++ == state.steps.size()) record({{"event", "done"}});
        return;
    }
    const json step = with_key(state.steps[state.next_step++]);
    if (step.contains("request")) {
        const json& r = step["request"];
        const std::string uri = r.value("uri", "");
        bool filtered = false;
        for (const auto& f : state.filters) filtered = filtered || matches(f.first, uri);
        if (!filtered || state.on_request == nullptr) {
            record({{"event", "unfiltered"}, {"uri", uri}});
            later(play_next);
            return;
        }
        Args* args = make_args(make_request(r));
        state.waiting = true;
        // An answer that never comes is recorded, and the script goes on.
        later(
            [args] {
                if (args->done) return;
                record({{"event", "no_answer"}, {"uri", args->request->uri}});
                args->done = true;
                state.waiting = false;
                play_next();
            },
            10000);
        state.on_request->lpVtbl->Invoke(
            state.on_request, reinterpret_cast<ICoreWebView2*>(webview_obj()),
            reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
        if (!args->deferred) answered(args);
        return;
    }
    if (step.contains("message")) {
        send_message(step["message"]);
    } else if (step.contains("wait")) {
        later(play_next, step["wait"].get<UINT>());
        return;
    } else if (step.contains("drop_files")) {
        drop_files(step["drop_files"]);
    } else if (step.contains("close_requested")) {
        if (state.on_close != nullptr)
            state.on_close->lpVtbl->Invoke(
                state.on_close, reinterpret_cast<ICoreWebView2*>(webview_obj()), nullptr);
        record({{"event", "after_close_request"},
                {"host_alive", IsWindow(state.host) != FALSE},
                {"window_alive", IsWindow(state.root) != FALSE}});
    } else if (step.contains("close_window")) {
        // As the close box would.
        PostMessageW(state.root, WM_CLOSE, 0, 0);
        return;
    }
    later(play_next);
}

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
         {"visible", IsWindowVisible(root) != FALSE}});
}

// ---- the web view ----
WebViewObj* webview_obj() {
    static WebViewObj* w = [] {
        auto* v = vtbl_with_query<ICoreWebView2_22Vtbl>();
        SET(
            v, get_Settings, +[](void*, ICoreWebView2Settings** out) {
                *out = reinterpret_cast<ICoreWebView2Settings*>(settings_obj());
                return S_OK;
            });
        SET(
            v, get_Profile, +[](void*, ICoreWebView2Profile** out) {
                *out = reinterpret_cast<ICoreWebView2Profile*>(profile_obj());
                return S_OK;
            });
        SET(
            v, Navigate, +[](void*, LPCWSTR uri) {
                record({{"event", "navigate"}, {"uri", utf8(uri)}});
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
            v, AddWebResourceRequestedFilter,
            +[](void*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
                state.filters.emplace_back(utf8(uri), json{});
                record({{"event", "filter"}, {"uri", utf8(uri)}, {"context", context}});
                return S_OK;
            });
        SET(
            v, AddWebResourceRequestedFilterWithRequestSourceKinds,
            +[](void*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
                state.filters.emplace_back(utf8(uri), json{});
                record({{"event", "filter"},
                        {"uri", utf8(uri)},
                        {"context", context},
                        {"source_kinds", static_cast<unsigned>(kinds)}});
                return S_OK;
            });
        SET(
            v, add_WebResourceRequested,
            +[](void*, ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken*) {
                h->lpVtbl->AddRef(h);
                state.on_request = h;
                record({{"event", "subscribe"}, {"name", "WebResourceRequested"}});
                return S_OK;
            });
        SET(
            v, add_WebMessageReceived,
            +[](void*, ICoreWebView2WebMessageReceivedEventHandler* h, EventRegistrationToken*) {
                h->lpVtbl->AddRef(h);
                state.on_message = h;
                record({{"event", "subscribe"}, {"name", "WebMessageReceived"}});
                return S_OK;
            });
        SET(
            v, add_WindowCloseRequested,
            +[](void*, ICoreWebView2WindowCloseRequestedEventHandler* h, EventRegistrationToken*) {
                h->lpVtbl->AddRef(h);
                state.on_close = h;
                record({{"event", "subscribe"}, {"name", "WindowCloseRequested"}});
                return S_OK;
            });
        SET(
            v, add_NewWindowRequested,
            +[](void*, ICoreWebView2NewWindowRequestedEventHandler*, EventRegistrationToken*) {
                record({{"event", "subscribe"}, {"name", "NewWindowRequested"}});
                return S_OK;
            });
        SET(
            v, AddScriptToExecuteOnDocumentCreated,
            +[](void*, LPCWSTR source,
                ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
                state.scripts.push_back(utf8(source));
                const std::string& added = state.scripts.back();
                record({{"event", "script"}, {"first_line", added.substr(0, added.find('\n'))}});
                if (done != nullptr) {
                    done->lpVtbl->AddRef(done);
                    later([done] { done->lpVtbl->Invoke(done, S_OK, L"id"); });
                }
                return S_OK;
            });
        SET(
            v, ExecuteScript,
            +[](void*, LPCWSTR source, ICoreWebView2ExecuteScriptCompletedHandler* done) {
                record({{"event", "execute_script"}, {"source", utf8(source)}});
                if (done != nullptr) {
                    done->lpVtbl->AddRef(done);
                    later([done] { done->lpVtbl->Invoke(done, S_OK, L"null"); });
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
        return new WebViewObj{v, iids};
    }();
    return w;
}

ControllerObj* controller_obj() {
    static ControllerObj* c = [] {
        auto* v = vtbl_with_query<ICoreWebView2Controller4Vtbl>();
        SET(
            v, get_CoreWebView2, +[](void*, ICoreWebView2** out) {
                *out = reinterpret_cast<ICoreWebView2*>(webview_obj());
                return S_OK;
            });
        SET(
            v, put_Bounds, +[](void*, RECT r) {
                record({{"event", "bounds"}, {"rect", {r.left, r.top, r.right, r.bottom}}});
                return S_OK;
            });
        SET(
            v, put_IsVisible, +[](void*, BOOL visible) {
                record({{"event", "visible"}, {"value", visible != FALSE}});
                return S_OK;
            });
        SET(
            v, MoveFocus, +[](void*, COREWEBVIEW2_MOVE_FOCUS_REASON) {
                record({{"event", "focus"}});
                return S_OK;
            });
        SET(
            v, NotifyParentWindowPositionChanged, +[](void*) { return S_OK; });
        SET(
            v, Close, +[](void*) {
                record({{"event", "controller_closed"}});
                return S_OK;
            });
        SET(
            v, put_DefaultBackgroundColor, +[](void*, COREWEBVIEW2_COLOR c) {
                record({{"event", "background"}, {"argb", {c.A, c.R, c.G, c.B}}});
                return S_OK;
            });
        SET(
            v, put_AllowExternalDrop, +[](void*, BOOL allow) {
                record({{"event", "allow_external_drop"}, {"value", allow != FALSE}});
                return S_OK;
            });
        return new ControllerObj{v,
                                 {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                                  &IID_ICoreWebView2Controller3, &IID_ICoreWebView2Controller4}};
    }();
    return c;
}

struct ControllerOptions {
    ICoreWebView2ControllerOptionsVtbl* lpVtbl;
    BOOL in_private = FALSE;
};

void create_controller(HWND host, BOOL in_private, bool with_options,
                       ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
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
    done->lpVtbl->AddRef(done);
    later([done] {
        done->lpVtbl->Invoke(done, S_OK,
                             reinterpret_cast<ICoreWebView2Controller*>(controller_obj()));
    });
}

EnvironmentObj* environment_obj() {
    static EnvironmentObj* e = [] {
        auto* v = vtbl_with_query<ICoreWebView2Environment10Vtbl>();
        SET(
            v, CreateCoreWebView2Controller,
            +[](void*, HWND host, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
                create_controller(host, FALSE, false, done);
                return S_OK;
            });
        SET(
            v, CreateCoreWebView2ControllerOptions,
            +[](void*, ICoreWebView2ControllerOptions** out) {
                static auto* ov = [] {
                    auto* ov = new_vtbl<ICoreWebView2ControllerOptionsVtbl>();
                    SET(
                        ov, put_IsInPrivateModeEnabled, +[](ControllerOptions* self, BOOL v) {
                            self->in_private = v;
                            return S_OK;
                        });
                    return ov;
                }();
                *out = reinterpret_cast<ICoreWebView2ControllerOptions*>(new ControllerOptions{ov});
                return S_OK;
            });
        SET(
            v, CreateCoreWebView2ControllerWithOptions,
            +[](void*, HWND host, ControllerOptions* options,
                ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
                create_controller(host, options != nullptr ? options->in_private : FALSE, true,
                                  done);
                return S_OK;
            });
        SET(
            v, CreateWebResourceResponse,
            +[](void*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                ICoreWebView2WebResourceResponse** out) {
                static auto* rv = new_vtbl<ICoreWebView2WebResourceResponseVtbl>();
                auto* r = new Response{rv, status, utf8(reason), utf8(headers), ""};
                if (content != nullptr) {
                    char buffer[4096];
                    ULONG n = 0;
                    while (SUCCEEDED(content->lpVtbl->Read(content, buffer, sizeof buffer, &n)) &&
                           n > 0)
                        r->body.append(buffer, n);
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
        return new EnvironmentObj{v, iids};
    }();
    return e;
}

// Reads every option through the interface version that carries it.
json read_options(ICoreWebView2EnvironmentOptions* o) {
    json out;
    auto text = [](HRESULT hr, LPWSTR v) {
        json j = SUCCEEDED(hr) ? json(utf8(v)) : json(nullptr);
        CoTaskMemFree(v);
        return j;
    };
    LPWSTR s = nullptr;
    BOOL b = FALSE;
    HRESULT hr = o->lpVtbl->get_AdditionalBrowserArguments(o, &s);
    out["AdditionalBrowserArguments"] = text(hr, s);
    hr = o->lpVtbl->get_Language(o, &(s = nullptr));
    out["Language"] = text(hr, s);
    hr = o->lpVtbl->get_TargetCompatibleBrowserVersion(o, &(s = nullptr));
    out["TargetCompatibleBrowserVersion"] = text(hr, s);
    if (SUCCEEDED(o->lpVtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(o, &b)))
        out["AllowSingleSignOnUsingOSPrimaryAccount"] = b != FALSE;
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
        if (SUCCEEDED(o4->lpVtbl->GetCustomSchemeRegistrations(o4, &count, &list)))
            out["CustomSchemeRegistrations"] = count;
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
    *version = task_copy("143.0.3650.58");
    return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    const DWORD attributes = GetFileAttributesW(user_data_folder);
    record({{"event", "environment"},
            {"browser_folder", browser_folder != nullptr},
            {"user_data_folder", utf8(user_data_folder)},
            {"user_data_folder_exists",
             attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)},
            {"options", options != nullptr ? read_options(options) : json(nullptr)}});
    done->lpVtbl->AddRef(done);
    later([done] {
        done->lpVtbl->Invoke(done, S_OK,
                             reinterpret_cast<ICoreWebView2Environment*>(environment_obj()));
    });
    return S_OK;
}

}  // extern "C"
