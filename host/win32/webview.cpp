// The WebView2 web view: runtime detection, the environment per profile,
// the controller in its child window, settings and events, then the first
// navigation. Everything runs on the main thread.

#include "host/win32/win32.hpp"
// After windows.h.
#include <commctrl.h>
#include <shellapi.h>

#include "base/json.hpp"
#include "host/browsing.hpp"
#include "platform/diagnostics.hpp"
#include "platform/windows/wide.hpp"

namespace dh::host::win32 {
namespace {

constexpr wchar_t kHostClass[] = L"DuskhollowWebViewHost";
constexpr wchar_t kTargetVersion[] = L"143.0.3650.58";
constexpr wchar_t kDownloadPage[] =
    L"https://developer.microsoft.com/en-us/microsoft-edge/webview2/";

using EnvironmentDone = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 HRESULT, ICoreWebView2Environment*>;
using ControllerDone = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                HRESULT, ICoreWebView2Controller*>;
using NewWindowHandler = Callback<ICoreWebView2NewWindowRequestedEventHandler,
                                  IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2NewWindowRequestedEventArgs*>;
using CloseHandler =
    Callback<ICoreWebView2WindowCloseRequestedEventHandler,
             IID_ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*>;
using ContentLoadingHandler =
    Callback<ICoreWebView2ContentLoadingEventHandler, IID_ICoreWebView2ContentLoadingEventHandler,
             ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>;
using FullscreenHandler = Callback<ICoreWebView2ContainsFullScreenElementChangedEventHandler,
                                   IID_ICoreWebView2ContainsFullScreenElementChangedEventHandler,
                                   ICoreWebView2*, IUnknown*>;
using AcceleratorHandler =
    Callback<ICoreWebView2AcceleratorKeyPressedEventHandler,
             IID_ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
             ICoreWebView2AcceleratorKeyPressedEventArgs*>;
using ProcessFailedHandler =
    Callback<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
             ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using ProbeDone = Callback<ICoreWebView2ExecuteScriptCompletedHandler,
                           IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using DevToolsDone =
    Callback<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler,
             IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler, HRESULT, LPCWSTR>;
using ScriptAdded = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             HRESULT, LPCWSTR>;

using GetVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The SDK's loader, beside the executable and nowhere else: a DLL of that
// name found on the search path must not run in this process.
HMODULE loader() {
    static const HMODULE module = [] {
        std::wstring path(MAX_PATH, L'\0');
        DWORD n = 0;
        while ((n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) ==
               path.size())
            path.resize(path.size() * 2);
        path.resize(n);
        path.resize(path.find_last_of(L"\\/") + 1);
        path += L"WebView2Loader.dll";
        return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }();
    return module;
}

template <typename F>
F loader_function(const char* name) {
    HMODULE m = loader();
    return m == nullptr ? nullptr
                        : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

std::string failure(const char* what, HRESULT hr) {
    return std::string(what) + ": " + platform::hresult_text(hr);
}

// Runs the thread's message loop until `done`. The loop may be told to quit
// meanwhile (the quit is passed on), or `window` be closed (taskkill, the
// Restart Manager); either ends the wait with an error.
std::expected<void, std::string> wait_for(const bool& done, HWND window) {
    MSG msg;
    while (!done) {
        if (!IsWindow(window)) return std::unexpected("The window was closed");
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
            if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
            return std::unexpected("The event loop ended");
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return {};
}

LPWSTR task_copy(const std::wstring& s) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (out != nullptr) std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
    return out;
}

// A scheme of the program's own ("ipc"), registered with the environment:
// "ipc://localhost/...", treated as secure, callable from any page (the
// bridge judges every call), and never an http(s) request that a service
// worker of the site could see.
class SchemeRegistration final : public ICoreWebView2CustomSchemeRegistration {
  public:
    explicit SchemeRegistration(std::wstring name) : name_(std::move(name)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (riid != IID_IUnknown && riid != IID_ICoreWebView2CustomSchemeRegistration)
            return E_NOINTERFACE;
        *out = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* out) override {
        if (out == nullptr) return E_POINTER;
        *out = task_copy(name_);
        return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* out) override {
        if (out == nullptr) return E_POINTER;
        *out = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        if (count == nullptr || origins == nullptr) return E_POINTER;
        *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
        if (*origins == nullptr) return E_OUTOFMEMORY;
        (*origins)[0] = task_copy(L"*");
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* out) override {
        if (out == nullptr) return E_POINTER;
        *out = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

  private:
    ~SchemeRegistration() = default;
    std::atomic<ULONG> refs_{1};
    std::wstring name_;
};

// The options the environment is created with. The loader reads them
// through each version of the interface it knows.
class Options final : public ICoreWebView2EnvironmentOptions,
                      public ICoreWebView2EnvironmentOptions2,
                      public ICoreWebView2EnvironmentOptions3,
                      public ICoreWebView2EnvironmentOptions4,
                      public ICoreWebView2EnvironmentOptions5,
                      public ICoreWebView2EnvironmentOptions6,
                      public ICoreWebView2EnvironmentOptions7,
                      public ICoreWebView2EnvironmentOptions8 {
  public:
    Options(std::wstring arguments, bool extensions, context::ScrollBarStyle scroll,
            std::vector<std::wstring> schemes)
        : arguments_(std::move(arguments)),
          schemes_(std::move(schemes)),
          extensions_(extensions ? TRUE : FALSE),
          scroll_(scroll == context::ScrollBarStyle::Overlay
                      ? COREWEBVIEW2_SCROLLBAR_STYLE_FLUENT_OVERLAY
                      : COREWEBVIEW2_SCROLLBAR_STYLE_DEFAULT) {
        wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
        if (LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), name,
                             LOCALE_NAME_MAX_LENGTH, 0) > 0)
            language_ = name;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (riid == IID_IUnknown || riid == IID_ICoreWebView2EnvironmentOptions)
            *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        else if (riid == IID_ICoreWebView2EnvironmentOptions2)
            *out = static_cast<ICoreWebView2EnvironmentOptions2*>(this);
        else if (riid == IID_ICoreWebView2EnvironmentOptions3)
            *out = static_cast<ICoreWebView2EnvironmentOptions3*>(this);
        else if (riid == IID_ICoreWebView2EnvironmentOptions4)
            *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
        else if (riid == IID_ICoreWebView2EnvironmentOptions5)
            *out = static_cast<ICoreWebView2EnvironmentOptions5*>(this);
        else if (riid == IID_ICoreWebView2EnvironmentOptions6)
            *out = static_cast<ICoreWebView2EnvironmentOptions6*>(this);
        else if (riid == IID_ICoreWebView2EnvironmentOptions7)
            *out = static_cast<ICoreWebView2EnvironmentOptions7*>(this);
        else if (riid == IID_ICoreWebView2EnvironmentOptions8)
            *out = static_cast<ICoreWebView2EnvironmentOptions8*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override {
        return text(arguments_, v);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR v) override {
        return set(arguments_, v);
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return text(language_, v); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR v) override { return set(language_, v); }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override {
        return text(version_, v);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR v) override {
        return set(version_, v);
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
        return get(sso_, v);
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL v) override {
        sso_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ExclusiveUserDataFolderAccess(BOOL* v) override {
        return get(exclusive_, v);
    }
    HRESULT STDMETHODCALLTYPE put_ExclusiveUserDataFolderAccess(BOOL v) override {
        exclusive_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsCustomCrashReportingEnabled(BOOL* v) override {
        return get(crash_reports_, v);
    }
    HRESULT STDMETHODCALLTYPE put_IsCustomCrashReportingEnabled(BOOL v) override {
        crash_reports_ = v;
        return S_OK;
    }
    // The bridge's scheme alone: local pages are intercepted ".localhost" hosts.
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** list) override {
        if (count == nullptr || list == nullptr) return E_POINTER;
        *count = 0;
        *list = nullptr;
        if (schemes_.empty()) return S_OK;
        auto* out = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(schemes_.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (out == nullptr) return E_OUTOFMEMORY;
        for (std::size_t i = 0; i < schemes_.size(); ++i)
            out[i] = new SchemeRegistration(schemes_[i]);
        *count = static_cast<UINT32>(schemes_.size());
        *list = out;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_EnableTrackingPrevention(BOOL* v) override {
        return get(tracking_prevention_, v);
    }
    HRESULT STDMETHODCALLTYPE put_EnableTrackingPrevention(BOOL v) override {
        tracking_prevention_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AreBrowserExtensionsEnabled(BOOL* v) override {
        return get(extensions_, v);
    }
    HRESULT STDMETHODCALLTYPE put_AreBrowserExtensionsEnabled(BOOL v) override {
        extensions_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ChannelSearchKind(COREWEBVIEW2_CHANNEL_SEARCH_KIND* v) override {
        return get(search_, v);
    }
    HRESULT STDMETHODCALLTYPE put_ChannelSearchKind(COREWEBVIEW2_CHANNEL_SEARCH_KIND v) override {
        search_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReleaseChannels(COREWEBVIEW2_RELEASE_CHANNELS* v) override {
        return get(channels_, v);
    }
    HRESULT STDMETHODCALLTYPE put_ReleaseChannels(COREWEBVIEW2_RELEASE_CHANNELS v) override {
        channels_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ScrollBarStyle(COREWEBVIEW2_SCROLLBAR_STYLE* v) override {
        return get(scroll_, v);
    }
    HRESULT STDMETHODCALLTYPE put_ScrollBarStyle(COREWEBVIEW2_SCROLLBAR_STYLE v) override {
        scroll_ = v;
        return S_OK;
    }

  private:
    ~Options() = default;
    static HRESULT text(const std::wstring& s, LPWSTR* out) {
        if (out == nullptr) return E_POINTER;
        *out = task_copy(s);
        return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT set(std::wstring& s, LPCWSTR v) {
        s = v != nullptr ? v : L"";
        return S_OK;
    }
    template <typename T>
    static HRESULT get(T value, T* out) {
        if (out == nullptr) return E_POINTER;
        *out = value;
        return S_OK;
    }

    std::atomic<ULONG> refs_{1};
    std::wstring arguments_;
    std::vector<std::wstring> schemes_;
    std::wstring language_, version_ = kTargetVersion;
    BOOL sso_ = FALSE, exclusive_ = FALSE, crash_reports_ = FALSE;
    BOOL tracking_prevention_ = TRUE, extensions_;
    COREWEBVIEW2_CHANNEL_SEARCH_KIND search_ = COREWEBVIEW2_CHANNEL_SEARCH_KIND_MOST_STABLE;
    COREWEBVIEW2_RELEASE_CHANNELS channels_ = static_cast<COREWEBVIEW2_RELEASE_CHANNELS>(
        COREWEBVIEW2_RELEASE_CHANNELS_STABLE | COREWEBVIEW2_RELEASE_CHANNELS_BETA |
        COREWEBVIEW2_RELEASE_CHANNELS_DEV | COREWEBVIEW2_RELEASE_CHANNELS_CANARY);
    COREWEBVIEW2_SCROLLBAR_STYLE scroll_;
};

// The web views of one profile folder share its environment; the first one
// creates it with its window's options.
std::expected<ComPtr<ICoreWebView2Environment>, std::string> environment_for(
    const WebViewSetup& setup, const context::WindowSettings& w, Environments& environments,
    HWND window) {
    const std::wstring profile = setup.profile.wstring();
    if (auto it = environments.find(profile); it != environments.end()) return it->second;
    auto arguments = browser_arguments(w);
    if (!arguments) return std::unexpected(arguments.error());
    auto create = loader_function<CreateEnvironmentFn>("CreateCoreWebView2EnvironmentWithOptions");
    if (create == nullptr)
        return std::unexpected("Could not find the webview runtime, make sure it is installed");

    std::vector<std::wstring> schemes;
    for (const SchemeBinding& scheme : setup.schemes)
        if (scheme.own_scheme) schemes.push_back(platform::to_wide(scheme.name));
    ComPtr<Options> options =
        adopt(new Options(platform::to_wide(*arguments), w.browser_extensions_enabled,
                          w.scroll_bar_style, std::move(schemes)));
    struct Result {
        bool done = false;
        HRESULT hr = E_FAIL;
        ComPtr<ICoreWebView2Environment> environment;
    };
    auto result = std::make_shared<Result>();
    auto handler = callback<EnvironmentDone>([result](HRESULT hr, ICoreWebView2Environment* env) {
        result->hr = hr;
        result->environment = env;
        result->done = true;
        return S_OK;
    });
    const HRESULT started =
        create(nullptr, profile.c_str(),
               static_cast<ICoreWebView2EnvironmentOptions*>(options.Get()), handler.Get());
    if (FAILED(started))
        return std::unexpected(failure("Failed to create the web view environment", started));
    if (auto waited = wait_for(result->done, window); !waited)
        return std::unexpected(waited.error());
    if (FAILED(result->hr) || !result->environment)
        return std::unexpected(failure("Failed to create the web view environment", result->hr));
    environments[profile] = result->environment;
    return result->environment;
}

std::expected<ComPtr<ICoreWebView2Controller>, std::string> create_controller(
    ICoreWebView2Environment* environment, HWND host, bool incognito) {
    struct Result {
        bool done = false;
        HRESULT hr = E_FAIL;
        ComPtr<ICoreWebView2Controller> controller;
    };
    auto result = std::make_shared<Result>();
    auto handler = callback<ControllerDone>([result](HRESULT hr, ICoreWebView2Controller* c) {
        result->hr = hr;
        result->controller = c;
        result->done = true;
        return S_OK;
    });
    HRESULT started = E_FAIL;
    ComPtr<ICoreWebView2Environment10> with_options;
    ComPtr<ICoreWebView2ControllerOptions> options;
    if (query(ComPtr<ICoreWebView2Environment>(environment), IID_ICoreWebView2Environment10,
              with_options) &&
        SUCCEEDED(with_options->CreateCoreWebView2ControllerOptions(&options)) && options) {
        options->put_IsInPrivateModeEnabled(incognito ? TRUE : FALSE);
        started = with_options->CreateCoreWebView2ControllerWithOptions(host, options.Get(),
                                                                        handler.Get());
    } else {
        started = environment->CreateCoreWebView2Controller(host, handler.Get());
    }
    if (FAILED(started)) return std::unexpected(failure("Failed to create the web view", started));
    if (auto waited = wait_for(result->done, host); !waited) return std::unexpected(waited.error());
    if (FAILED(result->hr) || !result->controller)
        return std::unexpected(failure("Failed to create the web view", result->hr));
    return result->controller;
}

// Applied in this order; a setting of a later interface version is skipped
// when the runtime does not offer that version.
void apply_settings(ICoreWebView2* webview, const context::WindowSettings& w) {
    ComPtr<ICoreWebView2Settings> s;
    if (FAILED(webview->get_Settings(&s)) || !s) return;
    const BOOL zoom = w.zoom_hotkeys_enabled ? TRUE : FALSE;
    s->put_IsStatusBarEnabled(FALSE);
    s->put_AreDefaultContextMenusEnabled(TRUE);
    s->put_IsZoomControlEnabled(zoom);
    s->put_AreDevToolsEnabled(FALSE);
    s->put_IsScriptEnabled(w.javascript_disabled ? FALSE : TRUE);
    ComPtr<ICoreWebView2Settings2> s2;
    if (w.user_agent && query(s, IID_ICoreWebView2Settings2, s2))
        s2->put_UserAgent(platform::to_wide(*w.user_agent).c_str());
    ComPtr<ICoreWebView2Settings4> s4;
    if (query(s, IID_ICoreWebView2Settings4, s4))
        s4->put_IsGeneralAutofillEnabled(w.general_autofill_enabled);
    ComPtr<ICoreWebView2Settings5> s5;
    if (query(s, IID_ICoreWebView2Settings5, s5)) s5->put_IsPinchZoomEnabled(zoom);
    ComPtr<ICoreWebView2Settings6> s6;
    if (query(s, IID_ICoreWebView2Settings6, s6)) s6->put_IsSwipeNavigationEnabled(FALSE);
    ComPtr<ICoreWebView2Settings9> s9;
    if (query(s, IID_ICoreWebView2Settings9, s9)) s9->put_IsNonClientRegionSupportEnabled(TRUE);
}

// The engine says when a page stops answering, not when it answers again: a
// script sent now completes once the page runs again.
void probe_responsive(WebView& view) {
    if (view.probing || !view.webview) return;
    view.probing = true;
    const unsigned probe = ++view.probes;
    std::weak_ptr<WebView*> weak = view.self;
    const HRESULT sent = view.webview->ExecuteScript(
        L"0", callback<ProbeDone>([weak, probe](HRESULT hr, LPCWSTR) {
                  auto self = weak.lock();
                  // A reload or a crash since has its own story.
                  if (!self || (*self)->probes != probe || !(*self)->probing) return S_OK;
                  (*self)->probing = false;
                  if (SUCCEEDED(hr) && (*self)->setup.on_renderer)
                      (*self)->setup.on_renderer(RendererEvent::Responsive);
                  return S_OK;
              }).Get());
    if (FAILED(sent)) view.probing = false;
}

void subscribe(WebView& view) {
    EventRegistrationToken token{};
    // Nothing opens: neither a pop-up nor the system browser.
    view.webview->add_NewWindowRequested(
        callback<NewWindowHandler>([](ICoreWebView2*,
                                      ICoreWebView2NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE);
            return S_OK;
        }).Get(),
        &token);
    std::weak_ptr<WebView*> weak = view.self;
    // A new document, error pages included, replaces the page.
    view.webview->add_ContentLoading(
        callback<ContentLoadingHandler>([weak](ICoreWebView2*,
                                               ICoreWebView2ContentLoadingEventArgs*) {
            auto self = weak.lock();
            if (!self) return S_OK;
            WebView& view = **self;
            // Our own pages come as strings, at about:blank; the site's
            // page is what a reload loads again.
            LPWSTR source = nullptr;
            if (view.webview && SUCCEEDED(view.webview->get_Source(&source)) && source != nullptr) {
                const std::wstring url = source;
                CoTaskMemFree(source);
                if (!url.empty() && url != L"about:blank") {
                    view.page_url = url;
                    view.away_from_page = false;
                }
            }
            if (view.setup.on_new_document) view.setup.on_new_document();
            return S_OK;
        }).Get(),
        &token);
    // The engine's processes: a page that crashed or hangs, or the engine
    // itself gone. The shell decides; its answer comes later, posted.
    view.webview->add_ProcessFailed(
        callback<ProcessFailedHandler>([weak](ICoreWebView2*,
                                              ICoreWebView2ProcessFailedEventArgs* args) {
            auto self = weak.lock();
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            if (!self || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
            WebView& view = **self;
            switch (kind) {
                case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
                    view.engine_gone = true;
                    view.probing = false;
                    if (view.setup.on_renderer) view.setup.on_renderer(RendererEvent::EngineExited);
                    break;
                case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
                    view.probing = false;
                    if (view.setup.on_renderer) view.setup.on_renderer(RendererEvent::Crashed);
                    break;
                case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
                    if (view.setup.on_renderer) view.setup.on_renderer(RendererEvent::Unresponsive);
                    probe_responsive(view);
                    break;
                default:
                    // A frame's, the GPU's or a helper's process: the engine
                    // makes it again by itself, and the page goes on.
                    break;
            }
            return S_OK;
        }).Get(),
        &token);
    view.webview->add_WindowCloseRequested(
        callback<CloseHandler>([weak](ICoreWebView2*, IUnknown*) {
            if (auto self = weak.lock()) (*self)->close();
            return S_OK;
        }).Get(),
        &token);
    // requestFullscreen(), and Esc or exitFullscreen() after it.
    view.webview->add_ContainsFullScreenElementChanged(
        callback<FullscreenHandler>([weak](ICoreWebView2* webview, IUnknown*) {
            BOOL on = FALSE;
            if (auto self = weak.lock();
                self && SUCCEEDED(webview->get_ContainsFullScreenElement(&on)))
                (*self)->set_fullscreen(on != FALSE);
            return S_OK;
        }).Get(),
        &token);
    // Keys pressed in the page reach the window's menu accelerators; the
    // command runs from the window's own queue, after this handler.
    view.controller->add_AcceleratorKeyPressed(
        callback<AcceleratorHandler>([weak](ICoreWebView2Controller*,
                                            ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            auto self = weak.lock();
            COREWEBVIEW2_KEY_EVENT_KIND kind{};
            UINT key = 0;
            if (!self || !(*self)->accelerator || FAILED(args->get_KeyEventKind(&kind)) ||
                (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN &&
                 kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) ||
                FAILED(args->get_VirtualKey(&key)))
                return S_OK;
            auto down = [](int vk) { return (GetKeyState(vk) & 0x8000) != 0; };
            const KeyPress press{key, down(VK_CONTROL), down(VK_SHIFT), down(VK_MENU),
                                 down(VK_LWIN) || down(VK_RWIN)};
            if (auto command = (*self)->accelerator(press)) {
                args->put_Handled(TRUE);
                PostMessageW((*self)->parent, WM_COMMAND, MAKEWPARAM(*command, 0), 0);
            }
            return S_OK;
        }).Get(),
        &token);
}

// File drops belong to the host: the engine refuses external drops, and
// this target, on the host window and the engine's windows inside it,
// reports files dragged over the web view.
class DropTarget final : public ComObject<IDropTarget, IID_IDropTarget> {
  public:
    DropTarget(HWND host, std::function<void(FileDrag)> report)
        : host_(host), report_(std::move(report)) {}

    HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL at,
                                        DWORD* effect) override {
        paths_ = files_in(data);
        entered_ = !paths_.empty();
        if (entered_) report(FileDrag::Kind::Enter, paths_, at);
        *effect = entered_ ? DROPEFFECT_COPY : DROPEFFECT_NONE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL at, DWORD* effect) override {
        if (entered_) report(FileDrag::Kind::Over, {}, at);
        *effect = entered_ ? DROPEFFECT_COPY : DROPEFFECT_NONE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DragLeave() override {
        if (entered_) report(FileDrag::Kind::Leave, {}, POINTL{0, 0});
        entered_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL at, DWORD* effect) override {
        std::vector<std::string> paths = files_in(data);
        *effect = paths.empty() ? DROPEFFECT_NONE : DROPEFFECT_COPY;
        if (!paths.empty()) {
            if (!entered_) report(FileDrag::Kind::Enter, paths, at);
            report(FileDrag::Kind::Drop, paths, at);
        }
        entered_ = false;
        return S_OK;
    }

  private:
    static std::vector<std::string> files_in(IDataObject* data) {
        std::vector<std::string> out;
        FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        if (data == nullptr || FAILED(data->GetData(&format, &medium))) return out;
        if (auto* drop = static_cast<HDROP>(GlobalLock(medium.hGlobal))) {
            const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
            for (UINT i = 0; i < count; ++i) {
                std::wstring path(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
                path.resize(DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
                out.push_back(platform::to_utf8(path));
            }
            GlobalUnlock(medium.hGlobal);
        }
        ReleaseStgMedium(&medium);
        return out;
    }

    void report(FileDrag::Kind kind, std::vector<std::string> paths, POINTL at) const {
        POINT p{at.x, at.y};
        ScreenToClient(host_, &p);
        report_(FileDrag{kind, std::move(paths), static_cast<int>(p.x), static_cast<int>(p.y)});
    }

    HWND host_;
    std::function<void(FileDrag)> report_;
    std::vector<std::string> paths_;
    bool entered_ = false;
};

void take_file_drops(WebView& view) {
    ComPtr<ICoreWebView2Controller4> controller4;
    if (query(view.controller, IID_ICoreWebView2Controller4, controller4))
        controller4->put_AllowExternalDrop(FALSE);
    ComPtr<DropTarget> target = adopt(new DropTarget(view.host, view.setup.on_file_drag));
    RevokeDragDrop(view.host);  // the engine's earlier process had its own
    RegisterDragDrop(view.host, target.Get());
    EnumChildWindows(
        view.host,
        [](HWND child, LPARAM p) -> BOOL {
            RevokeDragDrop(child);
            RegisterDragDrop(child, reinterpret_cast<IDropTarget*>(p));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(target.Get()));
}

// The page scripts, every one confirmed by the engine before the first
// navigation: a page loaded earlier would run without the bridge.
std::expected<void, std::string> add_page_scripts(WebView& view) {
    struct Pending {
        std::size_t left = 0;
        bool done = false;
        HRESULT hr = S_OK;
    };
    auto pending = std::make_shared<Pending>();
    pending->left = view.setup.init_scripts.size();
    pending->done = pending->left == 0;
    for (const std::string& script : view.setup.init_scripts) {
        const HRESULT started = view.webview->AddScriptToExecuteOnDocumentCreated(
            platform::to_wide(script).c_str(),
            callback<ScriptAdded>([pending](HRESULT hr, LPCWSTR) {
                if (FAILED(hr) && SUCCEEDED(pending->hr)) pending->hr = hr;
                pending->done = --pending->left == 0;
                return S_OK;
            }).Get());
        if (FAILED(started))
            return std::unexpected(failure("Failed to add a page script", started));
    }
    if (auto waited = wait_for(pending->done, view.parent); !waited)
        return std::unexpected(waited.error());
    if (FAILED(pending->hr))
        return std::unexpected(failure("Failed to add a page script", pending->hr));
    return {};
}

void register_host_class() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kHostClass;
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

}  // namespace

// The window's theme, or the system's apps theme when it names none.
bool dark_theme(const context::WindowSettings& w) {
    if (w.theme) return *w.theme == context::Theme::Dark;
    DWORD light = 1, size = sizeof light;
    RegGetValueW(HKEY_CURRENT_USER,
                 L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                 L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    return light == 0;
}

std::string take(LPWSTR text) {
    std::string out = text != nullptr ? platform::to_utf8(text) : std::string();
    CoTaskMemFree(text);
    return out;
}

namespace {

// The leading dotted numbers of a version text ("143.0.3650.58 beta").
std::vector<unsigned long> version_numbers(const std::wstring& text) {
    std::vector<unsigned long> out;
    std::size_t at = 0;
    auto digit = [&] { return at < text.size() && text[at] >= L'0' && text[at] <= L'9'; };
    while (digit()) {
        unsigned long n = 0;
        while (digit() && n < 100000000) n = n * 10 + static_cast<unsigned long>(text[at++] - L'0');
        out.push_back(n);
        if (at >= text.size() || text[at] != L'.') break;
        ++at;
    }
    return out;
}

void show_runtime_dialog(const std::wstring& lead, const std::wstring& advice) {
    const std::wstring link = kDownloadPage;
    const std::wstring content = lead + L"\n\n" + advice + L"<A HREF=\"" + link + L"\">" + link +
                                 L"</A>\n\nYou may have it installed on another user account, "
                                 L"but it is not available for this one.\n";
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = L"Error";
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszContent = content.c_str();
    // The link opens in the default browser; the dialog stays.
    config.pfCallback = [](HWND, UINT notification, WPARAM, LPARAM lp, LONG_PTR) -> HRESULT {
        if (notification == TDN_HYPERLINK_CLICKED)
            ShellExecuteW(nullptr, nullptr, reinterpret_cast<LPCWSTR>(lp), nullptr, nullptr,
                          SW_SHOWNORMAL);
        return S_OK;
    };
    TaskDialogIndirect(&config, nullptr, nullptr, nullptr);  // a failure to show is ignored
}

}  // namespace

Runtime find_runtime() {
    Runtime out;
    auto get = loader_function<GetVersionFn>("GetAvailableCoreWebView2BrowserVersionString");
    if (get == nullptr) return out;
    LPWSTR version = nullptr;
    const HRESULT hr = get(nullptr, &version);
    if (FAILED(hr) || version == nullptr) {
        CoTaskMemFree(version);
        return out;
    }
    const std::wstring found = version;
    out.version = take(version);
    // A text that is not a version is left for environment creation to judge.
    const auto have = version_numbers(found);
    out.found = !have.empty() && have < version_numbers(kTargetVersion) ? Runtime::Found::TooOld
                                                                        : Runtime::Found::Usable;
    return out;
}

std::string refuse_runtime(const Runtime& runtime) {
    if (runtime.found == Runtime::Found::TooOld) {
        show_runtime_dialog(
            L"The installed WebView2 Runtime (version " + platform::to_wide(runtime.version) +
                L") is older than this program needs (version " + kTargetVersion + L" or newer).",
            L"Update it, or download it from ");
        return "The webview runtime " + runtime.version + " is too old, version " +
               platform::to_utf8(kTargetVersion) + " or newer is needed";
    }
    show_runtime_dialog(L"Could not find the WebView2 Runtime.",
                        L"Make sure it is installed or download it from ");
    return "Could not find the webview runtime, make sure it is installed";
}

WebView::~WebView() {
    if (host != nullptr) RevokeDragDrop(host);
    if (controller) controller->Close();
    if (host != nullptr && IsWindow(host)) DestroyWindow(host);
}

void WebView::fit() const {
    RECT client{};
    GetClientRect(parent, &client);
    SetWindowPos(host, nullptr, 0, 0, client.right, client.bottom,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    if (controller) controller->put_Bounds(RECT{0, 0, client.right, client.bottom});
}

void WebView::close() {
    if (!webview) return;
    webview = nullptr;
    if (controller) controller->Close();
    controller = nullptr;
    if (host != nullptr) RevokeDragDrop(host);
    if (host != nullptr) DestroyWindow(host);
    host = nullptr;
    if (gone) std::exchange(gone, nullptr)();
}

void WebView::focus() const {
    if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WebView::set_minimized(bool minimized) const {
    if (controller) controller->put_IsVisible(minimized ? FALSE : TRUE);
}

void WebView::edit(PredefinedItem item) const {
    const wchar_t* command = nullptr;
    switch (item) {
        case PredefinedItem::Cut:
            command = L"cut";
            break;
        case PredefinedItem::Copy:
            command = L"copy";
            break;
        case PredefinedItem::Paste:
            command = L"paste";
            break;
        case PredefinedItem::SelectAll:
            command = L"selectAll";
            break;
        case PredefinedItem::Undo:
            command = L"undo";
            break;
        case PredefinedItem::Redo:
            command = L"redo";
            break;
        default:
            return;
    }
    if (!webview) return;
    // The engine runs an editing command as the focused element's own, as if
    // its key had been pressed: the page's clipboard rules apply.
    const std::wstring params =
        std::wstring(L"{\"type\":\"rawKeyDown\",\"commands\":[\"") + command + L"\"]}";
    webview->CallDevToolsProtocolMethod(
        L"Input.dispatchKeyEvent", params.c_str(),
        callback<DevToolsDone>([](HRESULT, LPCWSTR) { return S_OK; }).Get());
}

void WebView::set_fullscreen(bool on) {
    if (on == frame.fullscreen) return;
    if (on) {
        frame.style = GetWindowLongPtrW(parent, GWL_STYLE);
        frame.ex_style = GetWindowLongPtrW(parent, GWL_EXSTYLE);
        frame.placement.length = sizeof frame.placement;
        GetWindowPlacement(parent, &frame.placement);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        GetMonitorInfoW(MonitorFromWindow(parent, MONITOR_DEFAULTTONEAREST), &monitor);
        SetWindowLongPtrW(parent, GWL_STYLE,
                          (frame.style & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW)) | WS_POPUP);
        SetWindowLongPtrW(
            parent, GWL_EXSTYLE,
            frame.ex_style & ~static_cast<LONG_PTR>(WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE));
        const RECT& r = monitor.rcMonitor;
        SetWindowPos(parent, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
    } else {
        SetWindowLongPtrW(parent, GWL_STYLE, frame.style);
        SetWindowLongPtrW(parent, GWL_EXSTYLE, frame.ex_style);
        SetWindowPlacement(parent, &frame.placement);
        SetWindowPos(parent, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
    }
    frame.fullscreen = on;
    fit();
}

namespace {

// Everything from the environment to the page scripts, as at creation:
// made again, the same way, when the engine's process has gone. Returns at
// once, without touching `view`, when the window went while it waited.
std::expected<void, std::string> start_engine(WebView& view) {
    const context::WindowSettings& w = view.settings;
    auto environment = environment_for(view.setup, w, *view.environments, view.parent);
    if (!environment) return std::unexpected(environment.error());
    view.environment = *environment;
    auto controller = create_controller(view.environment.Get(), view.host, w.incognito);
    if (!controller) return std::unexpected(controller.error());
    view.controller = *controller;
    if (FAILED(view.controller->get_CoreWebView2(&view.webview)) || !view.webview)
        return std::unexpected("Failed to create the web view");
    view.fit();

    // Colours, settings, events, the message channel, the local origins and
    // the document scripts; only then a navigation.
    ComPtr<ICoreWebView2Controller2> controller2;
    if ((w.transparent || w.background_color) &&
        query(view.controller, IID_ICoreWebView2Controller2, controller2)) {
        const context::Color c = w.transparent ? context::Color{0, 0, 0, 0} : *w.background_color;
        controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{c.a, c.r, c.g, c.b});
    }
    ComPtr<ICoreWebView2_13> with_profile;
    ComPtr<ICoreWebView2Profile> profile;
    if (query(view.webview, IID_ICoreWebView2_13, with_profile) &&
        SUCCEEDED(with_profile->get_Profile(&profile)) && profile)
        profile->put_PreferredColorScheme(dark_theme(w)
                                              ? COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK
                                              : COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT);
    apply_settings(view.webview.Get(), w);
    subscribe(view);
    if (view.setup.on_file_drag) take_file_drops(view);
    if (auto opened = open_message_channel(view); !opened) return std::unexpected(opened.error());
    if (auto served = serve_schemes(view, w.use_https_scheme); !served)
        return std::unexpected(served.error());
    return add_page_scripts(view);
}

}  // namespace

void WebView::reload() {
    if (!webview) return;
    probing = false;  // a probe of the page that hung no longer speaks for this one
    // Our page, or a new engine, holds nothing of the site to reload.
    const HRESULT hr = away_from_page ? webview->Navigate(page_url.c_str()) : webview->Reload();
    if (FAILED(hr))
        platform::write_stderr("could not reload the page: " + platform::hresult_text(hr) + "\n");
}

void WebView::show_stopped_page() {
    if (!webview) return;
    probing = false;
    const std::string again =
        "location.replace(" + base::Json(platform::to_utf8(page_url)).dump() + ")";
    away_from_page = true;
    const HRESULT hr = webview->NavigateToString(
        platform::to_wide(error_page(app_name, kStoppedText, again, "Reload")).c_str());
    if (FAILED(hr))
        platform::write_stderr("could not show the error page: " + platform::hresult_text(hr) +
                               "\n");
}

std::expected<void, std::string> WebView::restart() {
    // The dead engine's objects go, and with them the profile's environment,
    // unless another window has made a new one already.
    if (controller) controller->Close();
    controller = nullptr;
    webview = nullptr;
    if (auto it = environments->find(setup.profile.wstring());
        it != environments->end() && it->second.Get() == environment.Get())
        environments->erase(it);
    environment = nullptr;
    engine_gone = false;
    probing = false;
    std::weak_ptr<WebView*> alive = self;
    auto started = start_engine(*this);
    if (alive.expired() || !IsWindow(parent)) return std::unexpected("The window was closed");
    if (!started) return started;
    away_from_page = true;
    controller->put_IsVisible(IsIconic(parent) ? FALSE : TRUE);
    if (GetForegroundWindow() == parent) focus();
    return {};
}

std::expected<std::unique_ptr<WebView>, std::string> create_webview(
    HWND parent, const context::WindowSettings& w, WebViewSetup setup, Environments& environments,
    std::function<void(RunScript)> ready, std::function<void()> gone) {
    auto view = std::make_unique<WebView>();
    view->setup = std::move(setup);
    view->settings = w;
    view->environments = &environments;
    view->parent = parent;
    view->page_url = platform::to_wide(view->setup.start_url);

    register_host_class();
    RECT client{};
    GetClientRect(parent, &client);
    view->host = CreateWindowExW(0, kHostClass, L"", WS_CHILD | WS_CLIPCHILDREN | WS_VISIBLE, 0, 0,
                                 client.right, client.bottom, parent, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (view->host == nullptr) return std::unexpected(platform::error_text(GetLastError()));
    if (auto started = start_engine(*view); !started) return std::unexpected(started.error());

    const HRESULT navigated =
        view->webview->Navigate(platform::to_wide(view->setup.start_url).c_str());
    if (FAILED(navigated)) return std::unexpected(failure("Failed to navigate", navigated));
    view->controller->put_IsVisible(TRUE);
    view->gone = std::move(gone);
    ready(script_runner(*view));
    return view;
}

}  // namespace dh::host::win32
