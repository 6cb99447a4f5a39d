// Debian packages: the reader and the install-time check agree on every
// input. What the reader accepts for amd64, the check accepts for the
// package the reader named on x86_64, and refuses for any other name or
// processor, with the one fixed text; what the reader refuses, the check
// refuses whatever it is asked for.
#include "input.hpp"
#include "update/deb.hpp"

namespace {

bool refused(const std::expected<dh::update::DebControl, dh::update::UpdateError>& r) {
    return !r && r.error().text() == "invalid updater binary format";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto read = dh::update::read_deb(bytes);
    if (!read) {
        dh::fuzz::check(!read.error().empty());
        dh::fuzz::check(refused(dh::update::check_deb(bytes, "duskhollow", "amd64")));
        return 0;
    }
    const bool amd64 = read->architecture == "amd64";
    auto ours = dh::update::check_deb(bytes, read->package, "x86_64");
    dh::fuzz::check(amd64 ? ours.has_value() : refused(ours));
    dh::fuzz::check(refused(dh::update::check_deb(bytes, read->package + "x", "x86_64")));
    dh::fuzz::check(refused(dh::update::check_deb(bytes, read->package, "aarch64")) ||
                    read->architecture == "arm64");
    return 0;
}
