// Files dragged over the web view: the host's, never the page's.

#include "host/win32/win32.hpp"
// After windows.h.
#include <shellapi.h>

#include "platform/windows/wide.hpp"

namespace dh::host::win32 {
namespace {

// File drops belong to the host: the engine refuses external drops, and
// this target, on the host window and the engine's windows inside it,
// reports files dragged over the web view.
class DropTarget final : public ComObject<IDropTarget, IID_IDropTarget> {
  public:
    DropTarget(HWND host, std::function<void(FileDrag)> report)
        : host_(host), report_(std::move(report)) {}

    // Decides for the whole drag: the result stays in entered_, because DragOver and DragLeave get
    // no data object to look into. A drag without files is refused with DROPEFFECT_NONE and never
    // reported.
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
        // Leaving comes without a position, so the one reported here carries no meaning.
        if (entered_) report(FileDrag::Kind::Leave, {}, POINTL{0, 0});
        entered_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL at, DWORD* effect) override {
        std::vector<std::string> paths = files_in(data);
        *effect = paths.empty() ? DROPEFFECT_NONE : DROPEFFECT_COPY;
        if (!paths.empty()) {
            // Keeps the order for the receiver: a drop whose entry was not reported gets its Enter
            // first, so Drop does not come alone.
            if (!entered_) report(FileDrag::Kind::Enter, paths, at);
            report(FileDrag::Kind::Drop, paths, at);
        }
        entered_ = false;
        return S_OK;
    }

  private:
    // Gives an empty list for a null object or one that holds no file list, such as dragged text;
    // the callers take that as "not ours".
    static std::vector<std::string> files_in(IDataObject* data) {
        std::vector<std::string> out;
        FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        if (data == nullptr || FAILED(data->GetData(&format, &medium))) return out;
        if (auto* drop = static_cast<HDROP>(GlobalLock(medium.hGlobal))) {
            const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
            for (UINT i = 0; i < count; ++i) {
                // The first call returns the length without the terminator, hence the extra place;
                // the second returns what it copied, again without it. For "C:\a.txt" the buffer
                // is 9 long and is then cut to 8.
                std::wstring path(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
                path.resize(DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
                out.push_back(platform::to_utf8(path));
            }
            GlobalUnlock(medium.hGlobal);
        }
        // Needed even when the lock failed, since GetData succeeded and left the medium to us.
        ReleaseStgMedium(&medium);
        return out;
    }

    void report(FileDrag::Kind kind, std::vector<std::string> paths, POINTL at) const {
        POINT p{at.x, at.y};
        // OLE gives screen positions; this turns them in place into positions within the host
        // window's client area.
        ScreenToClient(host_, &p);
        report_(FileDrag{kind, std::move(paths), static_cast<int>(p.x), static_cast<int>(p.y)});
    }

    HWND host_;
    std::function<void(FileDrag)> report_;
    std::vector<std::string> paths_;
    bool entered_ = false;
};

}  // namespace

std::expected<void, std::string> take_file_drops(WebView& view) {
    ComPtr<ICoreWebView2Controller4> controller4;
    // An engine without this interface is passed over without an error; only a refused setting
    // fails the call.
    if (query(view.controller, IID_ICoreWebView2Controller4, controller4))
        if (const HRESULT hr = controller4->put_AllowExternalDrop(FALSE); FAILED(hr))
            return std::unexpected(failure("Failed to take file drops from the engine", hr));
    // Registration takes its own reference to the target, so the target outlives this pointer,
    // which goes at the end of the function.
    ComPtr<DropTarget> target = adopt(new DropTarget(view.host, view.setup.on_file_drag));
    RevokeDragDrop(view.host);  // the engine's earlier process had its own
    RegisterDragDrop(view.host, target.Get());
    EnumChildWindows(
        view.host,
        [](HWND child, LPARAM p) -> BOOL {
            // A window can have only one drop target, and registering a second one fails, so the
            // engine's has to go first. Only child windows that exist by now are reached, at every
            // depth.
            RevokeDragDrop(child);
            RegisterDragDrop(child, reinterpret_cast<IDropTarget*>(p));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(target.Get()));
    return {};
}

}  // namespace dh::host::win32
