// A window's answer to a page whose engine crashes, hangs or goes: the
// decisions, with a clock and timers the test moves by hand.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/recovery.hpp"

namespace dh::host {
namespace {

using namespace std::chrono_literals;
using Clock = RendererWatch::Clock;

struct Rig {
    Clock::time_point now{};
    std::multimap<Clock::time_point, std::function<void()>> timers;
    std::vector<std::string> did;  // what the backend was asked, in order
    std::vector<std::string> lines;
    std::function<void(bool)> answer;  // of the question showing
    std::shared_ptr<RendererWatch> watch;

    Rig() {
        watch = std::make_shared<RendererWatch>(RendererWatch::Hands{
            .recover =
                [this](Recovery r) {
                    did.push_back(r == Recovery::Reload ? "reload" : "stopped page");
                },
            .ask =
                [this](std::function<void(bool)> a) {
                    did.push_back("ask");
                    answer = std::move(a);
                },
            .close_question =
                [this] {
                    did.push_back("close question");
                    answer = nullptr;
                },
            .later = [this](std::chrono::milliseconds d,
                            std::function<void()> fn) { timers.emplace(now + d, std::move(fn)); },
            .log = [this](const std::string& line) { lines.push_back(line); },
            .now = [this] { return now; },
        });
    }
    // Moves the clock, running the timers that come due on the way.
    void pass(Clock::duration d) {
        const Clock::time_point until = now + d;
        while (!timers.empty() && timers.begin()->first <= until) {
            now = timers.begin()->first;
            auto fn = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            fn();
        }
        now = until;
    }
    void report(RendererEvent e) { watch->report(e); }
    // The player's choice on the question showing.
    void choose(bool reload) {
        ASSERT_TRUE(answer) << "no question showing";
        std::exchange(answer, nullptr)(reload);
    }
};

TEST(RendererWatch, ACrashReloadsAndASecondWithinAMinuteShowsOurPage) {
    struct Case {
        const char* name;
        RendererEvent first, second;
        Clock::duration gap;
        std::vector<std::string> did;
        std::string last_line;
    };
    const std::vector<Case> cases = {
        {"two crashes close together",
         RendererEvent::Crashed,
         RendererEvent::Crashed,
         59s,
         {"reload", "stopped page"},
         "web content process crashed again within 60 s; showed the error page"},
        {"two crashes a minute apart",
         RendererEvent::Crashed,
         RendererEvent::Crashed,
         60s,
         {"reload", "reload"},
         "web content process crashed; reloaded"},
        {"the engine, then the page",
         RendererEvent::EngineExited,
         RendererEvent::Crashed,
         10s,
         {"reload", "stopped page"},
         "web content process crashed again within 60 s; showed the error page"},
        {"the page, then the engine",
         RendererEvent::Crashed,
         RendererEvent::EngineExited,
         1s,
         {"reload", "stopped page"},
         "web engine exited again within 60 s; restarted it and showed the error page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.pass(1h);  // not at the clock's zero
        rig.report(c.first);
        rig.pass(c.gap);
        rig.report(c.second);
        EXPECT_EQ(rig.did, c.did);
        ASSERT_EQ(rig.lines.size(), 2u);
        EXPECT_EQ(rig.lines.back(), c.last_line);
    }
}

TEST(RendererWatch, APageThatCrashesAtEveryLoadNeverReloadsInALoop) {
    Rig rig;
    for (int i = 0; i < 20; ++i) {
        rig.report(RendererEvent::Crashed);
        rig.pass(2s);
    }
    EXPECT_EQ(rig.did.front(), "reload");
    EXPECT_EQ(std::count(rig.did.begin(), rig.did.end(), "reload"), 1);
    EXPECT_EQ(rig.lines.front(), "web content process crashed; reloaded");
}

TEST(RendererWatch, AHangIsAskedAboutAfterFiveSecondsAndWaitAsksAgainAfterTen) {
    Rig rig;
    rig.report(RendererEvent::Unresponsive);
    rig.report(RendererEvent::Unresponsive);  // said again for the same hang
    rig.pass(4900ms);
    EXPECT_TRUE(rig.did.empty());
    rig.pass(100ms);
    EXPECT_EQ(rig.did, std::vector<std::string>{"ask"});
    rig.choose(false);
    rig.pass(9900ms);
    EXPECT_EQ(rig.did.size(), 1u);
    rig.pass(100ms);
    EXPECT_EQ(rig.did, (std::vector<std::string>{"ask", "ask"}));
    rig.choose(true);
    EXPECT_EQ(rig.did, (std::vector<std::string>{"ask", "ask", "reload"}));
    // Reloading ended the hang: nothing asks again.
    rig.pass(1min);
    EXPECT_EQ(rig.did.size(), 3u);
    EXPECT_EQ(rig.lines.size(), 3u);
    EXPECT_EQ(rig.lines.back(), "the player chose to reload; reloaded");
}

TEST(RendererWatch, APageThatAnswersAgainEndsTheQuestionAndItsTimers) {
    struct Case {
        const char* name;
        Clock::duration before;  // the hang's length when it ends
        RendererEvent ends;
        std::vector<std::string> did;
    };
    const std::vector<Case> cases = {
        {"before the question", 3s, RendererEvent::Responsive, {}},
        {"while asking", 6s, RendererEvent::Responsive, {"ask", "close question"}},
        {"by a crash while asking",
         6s,
         RendererEvent::Crashed,
         {"ask", "close question", "reload"}},
        {"by a crash before asking", 2s, RendererEvent::Crashed, {"reload"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.report(RendererEvent::Unresponsive);
        rig.pass(c.before);
        auto stale = rig.answer;  // a choice made as the question went
        rig.report(c.ends);
        if (stale) stale(true);
        rig.pass(1min);
        EXPECT_EQ(rig.did, c.did);
    }
}

TEST(RendererWatch, AnOldHangsTimerDoesNotAskAboutANewOne) {
    Rig rig;
    rig.report(RendererEvent::Unresponsive);
    rig.pass(4s);
    rig.report(RendererEvent::Responsive);
    rig.pass(500ms);
    rig.report(RendererEvent::Unresponsive);
    rig.pass(1s);  // the first hang's timer comes due here
    EXPECT_TRUE(rig.did.empty());
    rig.pass(4s);
    EXPECT_EQ(rig.did, std::vector<std::string>{"ask"});
}

TEST(RendererWatch, TimersOutlivingTheWindowDoNothing) {
    Rig rig;
    rig.report(RendererEvent::Unresponsive);
    rig.watch.reset();
    rig.pass(1min);
    EXPECT_TRUE(rig.did.empty());
}

TEST(RendererWatch, TheQuestionNamesTheProgram) {
    EXPECT_EQ(not_responding_text("Duskhollow"), "Duskhollow is not responding.");
}

}  // namespace
}  // namespace dh::host
