#pragma once

// What a window does when the engine behind its page fails: the page's
// process crashes or hangs, or the whole engine goes. Decided here once for
// every platform; a backend only reports the event and carries out the
// answer.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dh::host {

enum class RendererEvent {
    Crashed,       // the page's process ended: a crash, or over its memory limit
    EngineExited,  // the whole engine ended; the web view is dead until made again
    Unresponsive,  // the page's process stopped answering
    Responsive,    // it answers again
};

enum class Recovery {
    Reload,       // the page that was showing, loaded again (a dead engine made again first)
    ShowStopped,  // our own page in its place, with a Reload button that loads it again
};

// Our page's message when the game crashed twice in a short time.
inline constexpr std::string_view kStoppedText = "The game stopped unexpectedly.";
// The question asked about a page that stopped answering.
std::string not_responding_text(std::string_view app_name);

// One window's watch over its page. Main thread only; made with
// std::make_shared, as its timers hold it weakly.
class RendererWatch : public std::enable_shared_from_this<RendererWatch> {
  public:
    using Clock = std::chrono::steady_clock;
    // A second crash this soon after the one before shows our page, so that
    // a page that kills its renderer at every load never reloads in a loop.
    static constexpr std::chrono::seconds kCrashWindow{60};
    // How long a page may hang before the player is asked, and how long
    // "Wait" waits before asking again.
    static constexpr std::chrono::seconds kAskAfter{5}, kAskAgainAfter{10};

    struct Hands {
        std::function<void(Recovery)> recover;
        // Shows the question; the player's choice goes to the function given.
        std::function<void(std::function<void(bool reload)>)> ask;
        std::function<void()> close_question;
        std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
        std::function<void(const std::string&)> log;  // one line, without its newline
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };

    explicit RendererWatch(Hands hands) : hands_(std::move(hands)) {}

    void report(RendererEvent event);

  private:
    // The player's choice: Reload (true) or Wait.
    void answered(bool reload);
    void crashed(bool engine);
    void ask_later(std::chrono::seconds after);
    // Forgets a hang: its timers no longer ask, and its question goes.
    void end_hang();

    Hands hands_;
    bool crashed_before_ = false;
    Clock::time_point last_crash_{};
    bool stuck_ = false, asking_ = false;
    unsigned hang_ = 0;  // which hang a timer was set for
};

}  // namespace dh::host
