#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/glob.hpp"

namespace dh::context {

// Where a calling page must come from for a grant to cover it.
struct LocalContext {};
struct RemoteContext {
    std::string url_pattern;
};

struct GrantEntry {
    std::variant<LocalContext, RemoteContext> context;
    std::vector<base::Glob> windows;
    std::vector<base::Glob> webviews;
    std::optional<std::uint64_t> scope_id;

    // Whether a call from this page, in this window and web view, is
    // covered. `page_is_local` says whether the page is one of the local
    // asset scheme's; a remote page's URL must match the remote pattern.
    bool covers(bool page_is_local, std::string_view page_url, std::string_view window_label,
                std::string_view webview_label) const;
};

struct PermissionDefinition {
    std::string identifier;
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct PermissionManifest {
    PermissionSet default_set;
    std::map<std::string, PermissionDefinition> permissions;
};

struct ScopeLists {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionGrants {
    std::map<std::string, std::vector<GrantEntry>> allowed;
    std::map<std::string, std::vector<GrantEntry>> denied;
    std::map<std::uint64_t, ScopeLists> command_scopes;
    std::map<std::string, ScopeLists> global_scopes;
    std::map<std::string, PermissionManifest> manifests;

    const std::vector<GrantEntry>* allowed_for(std::string_view key) const;
    const std::vector<GrantEntry>* denied_for(std::string_view key) const;
};

// The host's command groups and their default sets, as compiled in.
std::map<std::string, PermissionManifest> permission_catalogue();

// Resolves the default sets of "core" and "updater" into command keys
// ("plugin:" + short group name + "|" + command), sorted.
std::expected<std::vector<std::string>, std::string> granted_commands(
    const std::map<std::string, PermissionManifest>& catalogue);

// The whole table: catalogue plus one local grant for the window "main" per
// granted command.
std::expected<PermissionGrants, std::string> build_permission_grants();

}  // namespace dh::context
