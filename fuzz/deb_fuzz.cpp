// Debian packages: the reader never fails open, and what it accepts names a
// package and a processor.
#include "input.hpp"
#include "update/deb.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = dh::update::read_deb({data, size});
    if (!read) {
        dh::fuzz::check(!read.error().empty());
        return 0;
    }
    dh::fuzz::check(!read->package.empty() && !read->architecture.empty());
    return 0;
}
