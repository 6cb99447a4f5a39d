// One copy per user session: a named mutex says whether a copy runs, and a
// message-only window of the first copy is how a later start asks it to
// come forward. Both names come from the build's identifier alone.

#include "platform/instance.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/diagnostics.hpp"
#include "platform/windows/wide.hpp"

namespace dh::platform {

// State shared by the guard and its listener thread. It sits on the heap, so moving a
// SingleInstance leaves the address held by the thread and the window unchanged. The mutex handle
// stays open until the process ends, which is what lets a waiting start take over.
struct SingleInstance::Held {
    HANDLE mutex = nullptr;
    std::wstring window_class;
    std::function<void()> present;
    std::function<bool()> exiting;
    std::thread thread;
};

namespace {

using namespace std::chrono_literals;

std::atomic<bool> ending_now{false};

constexpr UINT kShow = WM_APP + 0x44;
// Neither is 0, the reply of a window that has no Held yet.
constexpr LRESULT kShown = 1, kExiting = 2;
constexpr auto kFindWait = 10s;      // a first copy still making its window
constexpr auto kTakeOverWait = 30s;  // a first copy on its way out

void say(const std::string& line) {
    write_stderr("single instance: " + line + "\n");
}

// An owner that ends without releasing the mutex yields WAIT_ABANDONED, and the waiter owns it all
// the same. Take-over relies on this, as no code here calls ReleaseMutex.
bool owned(DWORD waited) {
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

LRESULT CALLBACK listener_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kShow) {
        auto* held =
            reinterpret_cast<SingleInstance::Held*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (held == nullptr) return 0;
        // Both callbacks run on the listener thread while the later start is blocked in its send,
        // which gives up after 2 seconds.
        if (ending_now || (held->exiting && held->exiting())) return kExiting;
        if (held->present) held->present();
        return kShown;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

SingleInstance SingleInstance::take(std::string_view name) {
    SingleInstance guard;
    auto held = std::make_unique<Held>();
    const std::wstring wide = to_wide(std::string(name));
    held->window_class = wide + L".instance";
    // TRUE asks for ownership at creation but has no effect on a mutex that already exists; that
    // one must be won by waiting. The calling thread becomes the owner, so its end would let
    // another start in.
    held->mutex = CreateMutexW(nullptr, TRUE, (L"Local\\" + wide + L".instance").c_str());
    if (held->mutex == nullptr) {
        // held_ stays empty on this path, so a later serve does nothing.
        say("cannot make the guard; running without it");
        return guard;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Another copy runs, or is still starting, or is on its way out.
        const auto until = std::chrono::steady_clock::now() + kFindWait;
        bool mine = false;
        // Without a window, each round waits 200 ms for the mutex, so about 50 rounds fit in the
        // 10 seconds. A first copy that dies before making its window gives up the mutex, and this
        // start goes on in its place.
        while (!mine) {
            if (HWND first =
                    FindWindowExW(HWND_MESSAGE, nullptr, held->window_class.c_str(), nullptr)) {
                DWORD pid = 0;
                GetWindowThreadProcessId(first, &pid);
                // So that the first copy's window may really take the focus.
                AllowSetForegroundWindow(pid);
                DWORD_PTR answer = 0;
                if (SendMessageTimeoutW(first, kShow, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 2000,
                                        &answer) == 0) {
                    say("another copy runs and does not answer; not starting a second");
                    guard.role_ = Role::Handed;
                    return guard;
                }
                if (answer == kShown) {
                    guard.role_ = Role::Handed;
                    return guard;
                }
                // The window has no more to say; now the mutex decides, for up to 30000 ms.
                mine = owned(WaitForSingleObject(
                    held->mutex,
                    static_cast<DWORD>(std::chrono::milliseconds(kTakeOverWait).count())));
                if (!mine) {
                    say("another copy is ending and does not end; not starting a second");
                    guard.role_ = Role::Handed;
                    return guard;
                }
                break;
            }
            mine = owned(WaitForSingleObject(held->mutex, 200));
            if (!mine && std::chrono::steady_clock::now() >= until) {
                say("another copy runs and has no window; not starting a second");
                guard.role_ = Role::Handed;
                return guard;
            }
        }
    }
    guard.held_ = std::move(held);
    return guard;
}

void SingleInstance::serve(std::function<void()> present, std::function<bool()> exiting) {
    if (!held_ || held_->thread.joinable()) return;
    Held& h = *held_;
    h.present = std::move(present);
    h.exiting = std::move(exiting);
    h.thread = std::thread([&h] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = listener_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = h.window_class.c_str();
        RegisterClassExW(&wc);
        HWND hwnd = CreateWindowExW(0, h.window_class.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, wc.hInstance, nullptr);
        if (hwnd == nullptr) {
            say("cannot listen for later starts; they will wait and give up");
            return;
        }
        // A kShow from another process is delivered inside GetMessageW, so the pointer has to be
        // set before the loop starts.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&h));
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    // Lives as long as the process: the thread's window answers until exit.
    h.thread.detach();
}

// While this is set, later starts are told kExiting and wait for the mutex, whatever the exiting
// callback says; false takes it back.
void SingleInstance::set_ending(bool ending) {
    ending_now = ending;
}

// Defaulted here, where Held is complete, because its owning pointer must be able to delete it.
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

}  // namespace dh::platform
