// The WebView2 environment of a profile folder: the options it is created
// with (the browser's arguments, the bridge's scheme), and the news that
// its processes have all ended.

#include "host/webview.hpp"
#include "host/win32/win32.hpp"
#include "platform/windows/wide.hpp"

namespace dh::host::win32 {
namespace {

using EnvironmentDone = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 HRESULT, ICoreWebView2Environment*>;
using ProcessesEnded =
    Callback<ICoreWebView2BrowserProcessExitedEventHandler,
             IID_ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
             ICoreWebView2BrowserProcessExitedEventArgs*>;
using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// Copies a text into memory the COM caller can free with CoTaskMemFree, as strings returned
// through these interfaces require. The terminator is copied too: "ipc" takes 4 characters, 8
// bytes. Gives null when the allocation fails, which the callers turn into E_OUTOFMEMORY.
LPWSTR task_copy(const std::wstring& s) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (out != nullptr) std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
    return out;
}

// A scheme of the program's own ("ipc"), registered with the environment:
// "ipc://localhost/...", treated as secure, callable from any page (the
// bridge judges every call), and never an http(s) request that a service
// worker of the site could see.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration,
                                                  IID_ICoreWebView2CustomSchemeRegistration> {
  public:
    explicit SchemeRegistration(std::wstring name) : name_(std::move(name)) {}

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
    // The registration's properties are fixed, so this setter and the ones below refuse instead of
    // accepting a value that the getters would not return.
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
    // Hands out a list with the single entry "*", which lets every origin use the scheme. The
    // array and the text in it are separate allocations, and both pass to the caller.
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
    // Private, so that the object cannot be put on the stack or deleted directly; its life ends
    // through its reference count.
    ~SchemeRegistration() override = default;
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
    // Every scroll bar style other than Overlay becomes the engine's default one. extensions_ and
    // scroll_ have no initializer of their own and must be set here.
    Options(std::wstring arguments, bool extensions, context::ScrollBarStyle scroll,
            std::vector<std::wstring> schemes)
        : arguments_(std::move(arguments)),
          schemes_(std::move(schemes)),
          extensions_(extensions ? TRUE : FALSE),
          scroll_(scroll == context::ScrollBarStyle::Overlay
                      ? COREWEBVIEW2_SCROLLBAR_STYLE_FLUENT_OVERLAY
                      : COREWEBVIEW2_SCROLLBAR_STYLE_DEFAULT) {
        // Turns the user's display language into a locale name, for example 0x0409 into "en-US".
        // If that fails, language_ stays empty.
        wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
        if (LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), name,
                             LOCALE_NAME_MAX_LENGTH, 0) > 0)
            language_ = name;
    }

    // Each interface is a base of its own with its own table of methods, so the pointer returned
    // must be the one for exactly the interface asked for; returning plain "this" for all would
    // call wrong methods. IUnknown goes through the first base each time, because COM compares
    // objects by that pointer. A new interface version needs both a base and a branch here.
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
        // The pointer handed out carries a reference that the caller must release.
        AddRef();
        return S_OK;
    }
    // One override serves all eight bases, so a reference taken through one interface may be
    // released through another.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the object, and refs_ with it, may be gone by the
        // time of the return.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // The accessors from here on only read and write the fields through text, set and get. Each
    // text read is a fresh copy that the caller frees.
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
        // The outputs are cleared before anything can fail, so an empty list succeeds with a count
        // of 0 and a null array, and a failed allocation leaves no stray pointer behind.
        if (count == nullptr || list == nullptr) return E_POINTER;
        *count = 0;
        *list = nullptr;
        if (schemes_.empty()) return S_OK;
        auto* out = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(schemes_.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (out == nullptr) return E_OUTOFMEMORY;
        // Each call makes new registration objects; the caller takes over the array and a
        // reference to every object in it.
        for (std::size_t i = 0; i < schemes_.size(); ++i)
            out[i] = new SchemeRegistration(schemes_[i]);
        *count = static_cast<UINT32>(schemes_.size());
        *list = out;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
        // The list is settled by the constructor and cannot be replaced afterwards.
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
    // An empty text still succeeds: the copy is then a lone terminator, not null, so null can only
    // mean that memory ran out.
    static HRESULT text(const std::wstring& s, LPWSTR* out) {
        if (out == nullptr) return E_POINTER;
        *out = task_copy(s);
        return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // Keeps its own copy of the characters, so the caller may free its text afterwards. Null
    // empties the field.
    static HRESULT set(std::wstring& s, LPCWSTR v) {
        s = v != nullptr ? v : L"";
        return S_OK;
    }
    // Takes both the BOOL fields and the enumerations. T is deduced from both arguments, so a
    // field must have exactly the type its interface method returns.
    template <typename T>
    static HRESULT get(T value, T* out) {
        if (out == nullptr) return E_POINTER;
        *out = value;
        return S_OK;
    }

    // Starts at one, the creator's own reference, which environment_for puts into its ComPtr.
    // Atomic, so counting stays right when references are dropped on different threads.
    std::atomic<ULONG> refs_{1};
    std::wstring arguments_;
    std::vector<std::wstring> schemes_;
    std::wstring language_, version_ = kTargetVersion;
    BOOL sso_ = FALSE, exclusive_ = FALSE, crash_reports_ = FALSE;
    // Tracking prevention is on unless changed through its setter, unlike the three switches
    // above, which start off.
    BOOL tracking_prevention_ = TRUE, extensions_;
    COREWEBVIEW2_CHANNEL_SEARCH_KIND search_ = COREWEBVIEW2_CHANNEL_SEARCH_KIND_MOST_STABLE;
    // The channels are bits joined into one mask: all four may be used, and search_ has the most
    // stable one looked for first.
    COREWEBVIEW2_RELEASE_CHANNELS channels_ = static_cast<COREWEBVIEW2_RELEASE_CHANNELS>(
        COREWEBVIEW2_RELEASE_CHANNELS_STABLE | COREWEBVIEW2_RELEASE_CHANNELS_BETA |
        COREWEBVIEW2_RELEASE_CHANNELS_DEV | COREWEBVIEW2_RELEASE_CHANNELS_CANARY);
    COREWEBVIEW2_SCROLLBAR_STYLE scroll_;
};

}  // namespace

// The web views of one profile folder share its environment; the first one
// creates it with its window's options.
std::expected<std::shared_ptr<Engine>, std::string> environment_for(
    const WebViewSetup& setup, const context::WindowSettings& w, Environments& environments,
    HWND window) {
    // The folder's path text is the key, so two spellings of one folder would count as two
    // profiles.
    const std::wstring profile = setup.profile.wstring();
    // A later window on the same profile returns here before its own settings are read: its
    // arguments, scroll bar style and schemes have no effect, and even an invalid proxy goes
    // unreported.
    if (auto it = environments.find(profile); it != environments.end()) return it->second;
    auto arguments = browser_arguments(w);
    // Checked ahead of the runtime lookup, so a bad proxy is reported before anything has been
    // created.
    if (!arguments) return std::unexpected(arguments.error());
    auto create = loader_function<CreateEnvironmentFn>("CreateCoreWebView2EnvironmentWithOptions");
    if (create == nullptr)
        return std::unexpected("Could not find the webview runtime, make sure it is installed");

    // Only bindings marked own_scheme are registered. With "vireo" unmarked and "ipc" marked, the
    // list is just "ipc".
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
    // Shared with the handler and not kept on the stack: if the wait below fails and this function
    // returns, a completion that comes later still writes to live memory.
    auto result = std::make_shared<Result>();
    auto handler = callback<EnvironmentDone>([result](HRESULT hr, ICoreWebView2Environment* env) {
        result->hr = hr;
        result->environment = env;
        // Set last, once the outcome is in place, because this flag is what the wait below
        // watches.
        result->done = true;
        return S_OK;
    });
    // Success here means only that creation has started; the outcome arrives through the handler.
    // The null first argument selects the installed runtime instead of one in a folder of ours.
    const HRESULT started =
        create(nullptr, profile.c_str(),
               static_cast<ICoreWebView2EnvironmentOptions*>(options.Get()), handler.Get());
    if (FAILED(started))
        return std::unexpected(failure("Failed to create the web view environment", started));
    if (auto waited = wait_for(result->done, window); !waited)
        return std::unexpected(waited.error());
    // Both are checked, so that a success reported without an environment does not get through as
    // a null pointer.
    if (FAILED(result->hr) || !result->environment)
        return std::unexpected(failure("Failed to create the web view environment", result->hr));

    auto engine = std::make_shared<Engine>();
    engine->environment = result->environment;
    // A new environment on the same folder must wait for a failed engine's
    // processes to end: until then they hold the folder.
    ComPtr<ICoreWebView2Environment5> with_exit;
    // Older runtimes lack this interface. They can't report the end of their processes, so the
    // flag is set at once in the other branch and nobody waits for news that can't come.
    if (query(engine->environment, IID_ICoreWebView2Environment5, with_exit)) {
        // The handler holds the flag weakly: once the engine's flag is gone, the event finds
        // nothing to set and does nothing.
        std::weak_ptr<bool> ended = engine->ended;
        EventRegistrationToken token{};
        const HRESULT hr = with_exit->add_BrowserProcessExited(
            callback<ProcessesEnded>([ended](ICoreWebView2Environment*,
                                             ICoreWebView2BrowserProcessExitedEventArgs*) {
                if (auto flag = ended.lock()) *flag = true;
                return S_OK;
            }).Get(),
            &token);
        if (FAILED(hr))
            return std::unexpected(failure("Failed to subscribe to BrowserProcessExited", hr));
    } else {
        *engine->ended = true;  // nothing to wait for that could be heard
    }
    // Stored only after every step has succeeded. A failed attempt leaves no entry, so the next
    // web view on this profile tries again from the start.
    environments[profile] = engine;
    return engine;
}

}  // namespace dh::host::win32
