#pragma once

// Shared by the Win32 backend's files only.

#include <windows.h>
// After windows.h.
#include <WebView2.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/backend.hpp"
#include "host/webview.hpp"
#include "platform/fatal.hpp"

namespace dh::host::win32 {

using Microsoft::WRL::ComPtr;

// `from` as another interface, when it offers it.
template <class To, class From>
bool query(const ComPtr<From>& from, const IID& iid, ComPtr<To>& to) {
    return from && SUCCEEDED(from->QueryInterface(
                       iid, reinterpret_cast<void**>(to.ReleaseAndGetAddressOf())));
}

// IUnknown for an object of one interface, made with one reference.
template <class Interface, const IID& Iid>
class ComObject : public Interface {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == Iid) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

  protected:
    virtual ~ComObject() = default;

  private:
    std::atomic<ULONG> refs_{1};
};

// A COM object whose one method, Invoke, runs a function: WebView2's
// completion and event handlers.
template <class Interface, const IID& Iid, class... Args>
class Callback final : public ComObject<Interface, Iid> {
  public:
    explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
    // An exception must not unwind through the engine's frames.
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return fn_(args...);
        } catch (const std::exception& e) {
            platform::fatal(std::string("Exception in a web view callback: ") + e.what());
        }
    }

  private:
    std::function<HRESULT(Args...)> fn_;
};

// Takes over a reference the caller already owns. mingw-w64's
// ComPtr::Attach, unlike the SDK's, adds a reference of its own, and every
// object attached with it would live forever.
template <class T>
ComPtr<T> adopt(T* object) {
    ComPtr<T> out;
    *out.GetAddressOf() = object;
    return out;
}

// Made with one reference, which the ComPtr takes.
template <class Handler, class Fn>
ComPtr<Handler> callback(Fn fn) {
    return adopt(new Handler(std::move(fn)));
}

// A text the engine allocated, as UTF-8; the allocation is freed.
std::string take(LPWSTR text);

// "What: <the HRESULT's text>", the form of every engine failure.
std::string failure(const char* what, HRESULT hr);

// Runs the thread's message loop until `done`. The loop may be told to quit
// meanwhile (the quit is passed on), or `window` be closed; either ends the
// wait with an error.
std::expected<void, std::string> wait_for(const bool& done, HWND window);
// The same, for at most `limit_ms`: false when the time ran out first.
std::expected<bool, std::string> wait_for(const bool& done, HWND window, DWORD limit_ms);

// The oldest runtime the program is built against.
constexpr wchar_t kTargetVersion[] = L"143.0.3650.58";

// runtime.cpp: the SDK's loader beside the executable (null when it is
// missing), and its functions.
HMODULE webview_loader();
template <typename F>
F loader_function(const char* name) {
    HMODULE m = webview_loader();
    return m == nullptr ? nullptr
                        : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// runtime.cpp: the runtime the loader finds installed. Environment creation
// asks for a minimum version, so an older runtime is as good as none, but
// the player is told which of the two it is, and a missing loader (a broken
// install) apart from both.
struct Runtime {
    enum class Found { NoLoader, Missing, TooOld, Usable } found = Found::Missing;
    std::string version;  // as the loader gives it, when one is installed
};
Runtime find_runtime();
// The dialog for a runtime that is missing or too old, modal until
// dismissed; returns the error that fails the web view's creation.
std::string refuse_runtime(const Runtime& runtime);

// A key pressed with its modifiers.
struct KeyPress {
    UINT key = 0;  // a virtual-key code
    bool ctrl = false, shift = false, alt = false, super = false;
};

// The window's theme, or the system's apps theme when it names none.
bool dark_theme(const context::WindowSettings& w);

// One WebView2 environment per profile folder, shared by its web views,
// and whether its processes have all ended (after a failure: the folder is
// free for a new one).
struct Engine {
    ComPtr<ICoreWebView2Environment> environment;
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};
using Environments = std::map<std::wstring, std::shared_ptr<Engine>>;

// A window's web view, in a child window covering the parent's client
// area. Lives on the main thread.
struct WebView {
    ~WebView();
    // Follows the parent's client area; place() says whether the engine
    // took the size, fit() names a refusal on standard error.
    HRESULT place() const;
    void fit() const;
    // The page closed itself: the web view goes, the window stays.
    void close();
    // Gives the page the keyboard focus.
    void focus() const;
    // The page of a minimised or hidden window is hidden too, which spares
    // the engine's work.
    void set_visible(bool visible);
    // Cut, Copy, Paste, Select All, Undo or Redo, on the page.
    void edit(PredefinedItem item) const;
    // The page's element went full screen, or left it: the window becomes
    // borderless over its monitor, and then gets its frame and place back.
    void set_fullscreen(bool on);
    // After a crash or a hang: the page that was showing, loaded again; or
    // our page for a game that stopped, whose Reload button loads it again.
    // Never from inside an engine handler.
    void reload();
    void show_stopped_page();
    // The window has gone: the engine moves on to about:blank, so that the
    // page's document unloads and its exit handlers run. False when there
    // is nothing to wait for.
    bool begin_unload();
    bool unloading = false;
    bool unloaded = false;  // the next document has begun
    // The engine's own process has gone: a new environment and controller,
    // set up as the first were. The caller keeps the web view alive: the
    // window may be closed while it waits.
    std::expected<void, std::string> restart();

    WebViewSetup setup;
    context::WindowSettings settings;
    Environments* environments = nullptr;  // the backend's, shared with other web views
    std::string app_name;                  // on our own pages
    // The site's page last shown, and whether the engine now shows something
    // else (our page, or nothing after a restart).
    std::wstring page_url;
    bool away_from_page = false;
    bool engine_gone = false;
    std::optional<bool> shown;  // what the engine was last told, if anything
    // A hang's probe: a script the page answers once it runs again.
    unsigned probes = 0;
    bool probing = false;
    HWND parent = nullptr, host = nullptr;
    std::shared_ptr<Engine> engine;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> webview;  // null once the web view is gone
    std::function<void()> gone;     // told once, when it goes
    // The command a key pressed in the page stands for, if any; the key then
    // never reaches the page, and the command goes to the window.
    std::function<std::optional<UINT>(const KeyPress&)> accelerator;
    struct Frame {
        bool fullscreen = false;
        LONG_PTR style = 0, ex_style = 0;
        WINDOWPLACEMENT placement{};
        HMENU menu = nullptr;  // the menu bar, held back while full screen
    } frame;
    // Scripts run from closures that outlive the web view find it gone.
    std::shared_ptr<WebView*> self = std::make_shared<WebView*>(this);
};

// Creates the web view and navigates it. Waits, running the thread's
// message loop, until it exists or has failed.
std::expected<std::unique_ptr<WebView>, std::string> create_webview(
    HWND parent, const context::WindowSettings& settings, WebViewSetup setup,
    Environments& environments, std::function<void(RunScript)> ready, std::function<void()> gone);

// environment.cpp: the profile's environment, made with its first
// window's options when there is none yet.
std::expected<std::shared_ptr<Engine>, std::string> environment_for(
    const WebViewSetup& setup, const context::WindowSettings& w, Environments& environments,
    HWND window);

// events.cpp: the web view's events, every registration checked.
std::expected<void, std::string> subscribe(WebView& view);

// drop.cpp: files dragged over the web view come to the set-up's handler.
std::expected<void, std::string> take_file_drops(WebView& view);

// scheme.cpp: sends requests of the web view's own origins to its handlers.
std::expected<void, std::string> serve_schemes(WebView& view, bool https);

// bridge.cpp: the page's message channel, and running scripts in the page
// while the web view lives.
std::expected<void, std::string> open_message_channel(WebView& view);
// A frame's own channel: its messages come with its document's address,
// and the answers run in it.
std::expected<void, std::string> open_frame_channel(WebView& view, ICoreWebView2Frame* frame);
RunScript script_runner(const WebView& view);

// scheme.cpp: the request filters that send a web view's own origins to its
// handlers: "http://<scheme>.*" (or https) for each scheme of the set-up.
std::vector<std::wstring> scheme_filters(const WebViewSetup& setup, bool https);

// menu.cpp: a native menu drawn from entries, its entries numbered from
// `first_command` for WM_COMMAND.
struct DrawnMenu {
    struct Entry {
        MenuEntry::Kind kind;
        std::string id;
        PredefinedItem predefined;
        bool checked;
        bool enabled;
        std::optional<Accelerator> accelerator;
    };
    HMENU menu = nullptr;
    UINT first_command = 0;
    std::vector<Entry> entries;
    std::shared_ptr<MenuActivate> activate;
};
DrawnMenu draw_menu(const std::vector<MenuEntry>& entries, bool bar, MenuActivate activate,
                    UINT first_command);
// Acts on the entry numbered `command`, if it is one of `drawn`'s.
bool choose(const DrawnMenu& drawn, UINT command, HWND window);
// The enabled entry whose accelerator is this key with these modifiers.
std::optional<UINT> accelerated_command(const DrawnMenu& drawn, const KeyPress& press);
// Posted to a top-level window for an editing command on its web view, the
// PredefinedItem in wParam.
constexpr UINT kEditCommand = WM_APP + 4;
// Posted to a top-level window for its About box: a modal box must not run
// inside a web view's event handler, where its nested message loop would
// re-enter the engine.
constexpr UINT kShowAbout = WM_APP + 3;

// image.cpp: decodes an image with the Windows Imaging Component.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace dh::host::win32
