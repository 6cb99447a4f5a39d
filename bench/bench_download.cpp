// The update pipeline alone: downloads an installer over HTTPS into memory
// and verifies its minisign signature, as the program's update does. Prints
// one JSON line: wall seconds, peak RSS and the RSS before the download.
// Usage: bench_download URL SIGNATURE_B64 PUBKEY_B64 CA_FILE
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "update/download.hpp"

namespace {

long rss_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

asio::awaitable<void> run(dh::update::AvailableUpdate update, int* status) {
    auto bytes = co_await dh::update::download(update, nullptr, nullptr);
    if (!bytes) {
        std::fprintf(stderr, "download failed: %s\n", bytes.error().text().c_str());
        *status = 1;
        co_return;
    }
    std::fprintf(stderr, "verified %zu bytes\n", bytes->size());
    *status = 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    auto url = dh::base::Url::parse(argv[1]);
    if (!url) return 2;
    dh::update::AvailableUpdate update{
        "0.1.5",      "9.9.9", std::nullopt, std::nullopt,
        "bench",      *url,    argv[2],      dh::base::Json::object(),
        std::nullopt, {}};
    update.carried.pubkey = argv[3];
    const std::string ca = argv[4];
    update.carried.configure_client = [ca](dh::update::ClientSettings& s) { s.ca_file = ca; };
    const long before = rss_kib("VmHWM:");
    int status = 2;
    asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, run(std::move(update), &status), asio::detached);
    io.run();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"wall\": %.4f, \"peak_kib\": %ld, \"before_kib\": %ld}\n", wall,
                rss_kib("VmHWM:"), before);
    return status;
}
