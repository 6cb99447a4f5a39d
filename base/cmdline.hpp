#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dh::base {

// Splits a parameter string the way Windows' CommandLineToArgvW splits the
// arguments after the program name: white space separates, quotes group,
// backslashes escape only before a quote, and a tripled quote inside
// quotes is a literal one.
std::vector<std::string> split_windows_arguments(std::string_view params);

}  // namespace dh::base
