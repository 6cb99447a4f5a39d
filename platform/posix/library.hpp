#pragma once

#include "platform/library.hpp"

namespace dh::platform {

// The address of `name` in `which`, opening it first if need be. Only the
// forwarders in lazy_symbols.cpp call it, after their entry points have
// checked open_library(); a library or symbol still missing then is fatal.
void* library_symbol(Library which, const char* name);

}  // namespace dh::platform
