/*
 * Decides what happens when a page crashes or hangs, and acts through the callbacks in `hands_`. A
 * crash leads straight to a reload or, if it follows another closely, to the error page. A hang
 * starts a timer, which may put a question, whose answer either reloads or starts the next timer.
 * The hang number ties each timer to the hang it was set for, so late timers do nothing.
 */
#include "host/recovery.hpp"

#include <utility>

namespace dh::host {

std::string not_responding_text(std::string_view app_name) {
    return std::string(app_name) + " is not responding.";
}

void RendererWatch::report(RendererEvent event) {
    switch (event) {
        case RendererEvent::Crashed:
            crashed(false);
            return;
        case RendererEvent::EngineExited:
            crashed(true);
            return;
        case RendererEvent::Unresponsive:
            // The engine may say so more than once for one hang.
            if (stuck_) return;
            stuck_ = true;
            ++hang_;
            hands_.log("web content process not responding; asking the player in " +
                       std::to_string(kAskAfter.count()) + " s if it stays so");
            ask_later(kAskAfter);
            return;
        case RendererEvent::Responsive:
            if (!stuck_) return;
            hands_.log(asking_ ? "web content process responding again; closed the question"
                               : "web content process responding again");
            end_hang();
            return;
    }
}

void RendererWatch::answered(bool reload) {
    if (!asking_) return;  // closed by a recovery meanwhile
    // Cleared before end_hang, which would otherwise ask to close a question that has just been
    // answered.
    asking_ = false;
    if (!reload) {
        hands_.log("the player chose to wait; asking again in " +
                   std::to_string(kAskAgainAfter.count()) + " s if it stays so");
        ask_later(kAskAgainAfter);
        return;
    }
    hands_.log("the player chose to reload; reloaded");
    end_hang();
    hands_.recover(Recovery::Reload);
}

void RendererWatch::crashed(bool engine) {
    const Clock::time_point now = hands_.now();
    // Measured from the latest crash: crashes at 0, 50 and 100 s show the error page twice, while
    // one exactly 60 s after the last reloads. The flag is needed because a zero `last_crash_`
    // could itself look recent.
    const bool again = crashed_before_ && now - last_crash_ < kCrashWindow;
    crashed_before_ = true;
    last_crash_ = now;
    // A hang ends with the process that hung.
    end_hang();
    const std::string what = engine ? "web engine exited" : "web content process crashed";
    const std::string fix = engine ? "restarted it and " : "";
    if (again) {
        hands_.log(what + " again within " + std::to_string(kCrashWindow.count()) + " s; " + fix +
                   "showed the error page");
        hands_.recover(Recovery::ShowStopped);
    } else {
        hands_.log(what + "; " + fix + "reloaded");
        hands_.recover(Recovery::Reload);
    }
}

void RendererWatch::ask_later(std::chrono::seconds after) {
    hands_.later(after, [weak = weak_from_this(), hang = hang_] {
        auto self = weak.lock();
        // A hang numbered 1 that recovers moves the count to 2, and the next hang to 3, so a timer
        // still carrying 1 stops here.
        if (!self || !self->stuck_ || self->asking_ || self->hang_ != hang) return;
        self->asking_ = true;
        self->hands_.ask([weak](bool reload) {
            if (auto watch = weak.lock()) watch->answered(reload);
        });
    });
}

void RendererWatch::end_hang() {
    stuck_ = false;
    ++hang_;
    if (std::exchange(asking_, false)) hands_.close_question();
}

}  // namespace dh::host
