#pragma once

// Shared by the Win32 backend's files only.

#include <windows.h>

#include <string>
#include <vector>

#include "host/webview.hpp"

namespace dh::host::win32 {

// scheme.cpp: the request filters that send a web view's own origins to its
// handlers: "http://<scheme>.*" (or https) for each scheme of the set-up.
std::vector<std::wstring> scheme_filters(const WebViewSetup& setup, bool https);

}  // namespace dh::host::win32
