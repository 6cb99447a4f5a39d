#pragma once

#include <expected>
#include <string>

namespace dh::platform {

// Libraries that only an update uses: the HTTP client and what verifies and
// unpacks an installer. On Linux they are not linked into the program: the
// dynamic loader would map and relocate them, and the trees they bring (TLS,
// LDAP, SSH, compression), before the window shows. They are opened on first
// use instead, on the thread that needs them (the update task's worker). On
// Windows they are linked in statically and are always there.
enum class Library { Curl, Sodium, Zip, Archive };

// Opens `which` once; later calls give the first call's answer. The error
// names the library and says why the system could not open it.
std::expected<void, std::string> open_library(Library which);

}  // namespace dh::platform
