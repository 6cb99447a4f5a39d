#pragma once

// Shared by the Win32 backend's files only.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/backend.hpp"
#include "host/webview.hpp"

namespace dh::host::win32 {

// scheme.cpp: the request filters that send a web view's own origins to its
// handlers: "http://<scheme>.*" (or https) for each scheme of the set-up.
std::vector<std::wstring> scheme_filters(const WebViewSetup& setup, bool https);

// menu.cpp: a native menu drawn from entries, its entries numbered from
// `first_command` for WM_COMMAND.
struct DrawnMenu {
    struct Entry {
        MenuEntry::Kind kind;
        std::string id;
        PredefinedItem predefined;
        bool checked;
    };
    HMENU menu = nullptr;
    UINT first_command = 0;
    std::vector<Entry> entries;
    std::shared_ptr<MenuActivate> activate;
};
DrawnMenu draw_menu(const std::vector<MenuEntry>& entries, bool bar, MenuActivate activate,
                    UINT first_command);
// Acts on the entry numbered `command`, if it is one of `drawn`'s.
bool choose(const DrawnMenu& drawn, UINT command, HWND window);

// image.cpp: decodes an image with the Windows Imaging Component.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace dh::host::win32
