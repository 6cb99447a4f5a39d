#pragma once

// Shared by the Win32 backend's files only.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "host/backend.hpp"
#include "host/webview.hpp"

namespace dh::host::win32 {

// scheme.cpp: the request filters that send a web view's own origins to its
// handlers: "http://<scheme>.*" (or https) for each scheme of the set-up.
std::vector<std::wstring> scheme_filters(const WebViewSetup& setup, bool https);

// image.cpp: decodes an image with the Windows Imaging Component.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace dh::host::win32
