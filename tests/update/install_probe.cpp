// Runs download_and_install the way the start-up task does, for the
// hand-off test: install_probe URL SIGNATURE PUBKEY CA_FILE [ARGS...]
#include <cstdio>
#include <functional>
#include <thread>

#include "run.hpp"
#include "update/install.hpp"

// finish's failure text; it comes back only when the plan did not start.
static asio::awaitable<std::string> finish_text(dh::update::AvailableUpdate u,
                                                dh::update::LaunchPlan plan) {
    dh::update::UpdateError failed = co_await dh::update::finish(u, plan);
    co_return failed.text();
}

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    using namespace dh::update;
    AvailableUpdate u{"0.1.5",
                      "0.1.6",
                      std::nullopt,
                      std::nullopt,
                      "linux",
                      dh::base::Url::parse(argv[1]).value(),
                      argv[2],
                      dh::base::Json::object(),
                      std::nullopt,
                      {},
                      {}};
    u.release_keys = {argv[3]};
    u.carried.app_name = "Duskhollow";
    std::string ca = argv[4];
    u.carried.configure_client = [ca](ClientSettings& s) { s.ca_file = ca; };
    std::vector<std::string> args = {argv[0]};
    for (int i = 5; i < argc; ++i) args.emplace_back(argv[i]);
    if (args.size() > 1) u.carried.current_args = args;
    u.carried.before_exit = [] { std::printf("before-exit\n"); };
    // The probe's own thread stands in for the program's main thread.
    u.carried.post_to_main = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
    auto plan = dh::test::run_sync(download_and_install(u, {}, {}));
    if (!plan) {
        std::printf("failed: %s\n", plan.error().text().c_str());
        return 3;
    }
    // Back only when the installer could not be started.
    std::printf("failed: %s\n", dh::test::run_sync(finish_text(u, *plan)).c_str());
    return 3;
}
