// Verifies installer bytes and hands them over as the update task would:
// handoff_probe BYTES_FILE SIGNATURE PUBKEY MODE SYSTEMROOT [ARGS...]
// (DH_ELEVATE set: as a per-machine install hands over)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    using namespace dh::update;
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    // Held as a download holds it: in a file nobody else can open, verified
    // through its mapping.
    auto temp = dh::platform::temp_dir();
    auto verified = dh::platform::UnnamedFile::create(temp.value());
    if (!verified || !verified->append(bytes) || !verified->bytes()) {
        std::printf("failed: no unnamed file\n");
        return 3;
    }
    // Windows keeps the name of a file marked for deletion until it closes:
    // the listing shows it, and no open may get past it.
    int listed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp.value())) {
        if (!entry.path().filename().string().starts_with(".unnamed-")) continue;
        ++listed;
        HANDLE h = CreateFileW(entry.path().c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            std::printf("failed: the unverified file could be opened\n");
            return 3;
        }
    }
    if (listed != 1) {
        std::printf("failed: %d unverified files listed, not 1\n", listed);
        return 3;
    }
    if (auto ok = verify_signature(*verified->bytes(), argv[2], argv[3]); !ok) {
        std::printf("failed: %s\n", ok.error().text().c_str());
        return 3;
    }
    AvailableUpdate u{"0.1.5",
                      "0.1.6",
                      std::nullopt,
                      std::nullopt,
                      "windows",
                      dh::base::Url::parse("https://dl.example/x").value(),
                      argv[2],
                      dh::base::Json::object(),
                      std::nullopt,
                      {},
                      {}};
    u.carried.app_name = "Duskhollow";
    std::string mode = argv[4];
    u.carried.install_mode = mode == "quiet"     ? WindowsInstallMode::Quiet
                             : mode == "basicUi" ? WindowsInstallMode::BasicUi
                                                 : WindowsInstallMode::Passive;
    // A per-machine install: the installer is started through the elevation prompt.
    u.carried.elevate = std::getenv("DH_ELEVATE") != nullptr;
    _putenv_s("SYSTEMROOT", argv[5]);
    std::vector<std::string> args = {argv[0]};
    for (int i = 6; i < argc; ++i) args.emplace_back(argv[i]);
    if (args.size() > 1) u.carried.current_args = args;
    auto plan = prepare_install(u, *verified, temp.value());
    if (!plan) {
        std::printf("failed: %s\n", plan.error().text().c_str());
        return 3;
    }
    // As finish does it on the program's main thread: start, and only then
    // clean up and end with 0.
    if (auto started = launch(*plan); !started) {
        std::printf("failed: %s\n", started.error().text().c_str());
        return 3;
    }
    std::printf("before-exit\n");
    dh::platform::exit_process(0);
}
