// One update request as the check makes it, under Wine: proxy_probe URL.
// Prints "status N" or "failed: TEXT". The fixture server's certificate is
// made by its own CA, so certificates are not checked here.
#include <cstdio>

#include "base/url.hpp"
#include "tests/fixtures/run.hpp"
#include "update/http.hpp"

namespace {

asio::awaitable<std::string> fetch(dh::update::HttpClient client, dh::base::Url url) {
    auto response = co_await client.get(url, {});
    if (!response) co_return "failed: " + response.error();
    co_return "status " + std::to_string(response->status());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    dh::update::ClientSettings settings;
    settings.accept_invalid_certs = true;
    settings.timeout = std::chrono::seconds(20);
    auto client = dh::update::HttpClient::build(settings);
    auto url = dh::base::Url::parse(argv[1]);
    if (!client || !url) return 2;
    std::printf("%s\n", dh::test::run_sync(fetch(std::move(*client), std::move(*url))).c_str());
    std::fflush(stdout);
    return 0;
}
