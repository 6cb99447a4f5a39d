#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/url.hpp"
#include "update/error.hpp"

namespace dh::update {

enum class WindowsInstallMode { BasicUi, Quiet, Passive };

struct WindowsSettings {
    WindowsInstallMode install_mode = WindowsInstallMode::Passive;
    std::vector<std::string> installer_args;
};

// A manifest location as configured. Its placeholders ("{{target}}" and the
// like) may stand anywhere, the host included, so it is checked as a URL
// with sample values filled in, and becomes one only when they are.
class Endpoint {
  public:
    static std::expected<Endpoint, std::string> parse(std::string_view text);
    // Normalised as a URL where the text parses as one by itself.
    const std::string& text() const { return text_; }
    const std::string& scheme() const { return scheme_; }

  private:
    std::string text_, scheme_;
};

// The updater's section of the configuration record.
struct UpdaterSettings {
    std::vector<Endpoint> endpoints;
    std::string pubkey;
    // The release key to move to when "pubkey" is lost or leaked, carried
    // ahead of need.
    std::optional<std::string> next_pubkey;
    std::optional<WindowsSettings> windows;
    bool insecure_transport = false;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    // A verified update ends the game at once, even once the player has
    // played; by default it then waits for the player to close the window.
    bool hand_off_at_once = false;

    // The mode installation uses: "passive" without a "windows" object.
    WindowsInstallMode windows_install_mode() const;
    const std::vector<std::string>& installer_args() const;
};

// Reads the section. Unknown keys are ignored; the texts are the JSON
// reader's ("missing field `pubkey`", "duplicate field `installMode`", ...).
std::expected<UpdaterSettings, std::string> read_updater_settings(const base::JsonDocument& doc);

// Every endpoint must be https unless insecure transport was asked for.
std::expected<void, UpdateError> check_transport(const UpdaterSettings& settings);

// What the updater does when it is registered: read, then check transport.
// A reader failure is a Json error with the reader's text.
std::expected<UpdaterSettings, UpdateError> init_updater_settings(const base::JsonDocument& doc);

}  // namespace dh::update
