#include "platform/fatal.hpp"

#include <exception>
#include <new>
#include <string>

namespace dh::platform {

void route_terminate_to_fatal() {
    std::set_terminate([] {
        // An exception nobody caught (an exhausted heap included) still
        // leaves the one diagnostic line before the process ends.
        std::string what = "terminate called without an active exception";
        if (std::exception_ptr e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::bad_alloc&) {
                what = "memory allocation failed";
            } catch (const std::exception& ex) {
                what = std::string("uncaught exception: ") + ex.what();
            } catch (...) {
                what = "uncaught exception of unknown type";
            }
        }
        fatal(what);
    });
}

}  // namespace dh::platform
