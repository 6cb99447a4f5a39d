#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/webview.hpp"

namespace dh::host::bridge {

// The scripts every document of a web view gets, before its own, in order:
// the message channel, the marker and bridge object, the sender (holding
// the run's key), the metadata, the core and the built-in groups' parts.
class PageScripts {
  public:
    // Rendered once per run: the key and the platform's URL forms, and the
    // token that only local documents get (none where the engine names a
    // message's sender itself).
    PageScripts(std::string_view key, OriginForm form, bool https,
                std::string_view local_token = {});

    std::vector<std::string> for_webview(std::string_view window_label,
                                         std::string_view webview_label) const;
    // The scripts for the program's own documents alone, ahead of the rest.
    std::vector<std::string> for_local_documents() const;

  private:
    std::string sender_, core_, plugins_, local_;  // rendered
};

// The script that fetches an answer parked under `channel` (one too large
// to hand over in a script) and then runs `use`, in which `r` is the
// fetched value; a failure of the fetch goes to the console.
std::string channel_fetch_script(std::uint32_t channel, std::string_view use);

// The bridge's HTTP endpoint: "ipc://localhost/".
// A scheme of its own on every engine, so no service worker sees its requests.
std::string ipc_endpoint();

}  // namespace dh::host::bridge
