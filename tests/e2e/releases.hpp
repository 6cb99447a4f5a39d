#pragma once
// Releases as the e2e tests serve them: an MSI-looking installer, minisign
// signatures made with the key the flavours trust, and manifests.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "files.hpp"
#include "minisign_key.hpp"

namespace dh::e2e {

inline const std::string kMsi =
    std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "Duskhollow 0.1.6 package";

// The .sig file for `data`, signed with the secret key in `key_dir`;
// empty when minisign fails.
// Signed with `trusted_comment`; the default names neither a file nor a
// version, as another tool's signature may not.
inline std::string signature_file(const std::string& data, const std::string& key_dir,
                                  const std::string& trusted_comment = "timestamp:1") {
    test::TempDir d;
    test::write_file(d.file("data"), data);
    std::string cmd = "minisign -S -s '" + key_dir + "/key.sec' -m '" + d.file("data") + "' -x '" +
                      d.file("data.sig") + "' -t '" + trusted_comment +
                      "' </dev/null >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    return test::read_file(d.file("data.sig"));
}

// The manifest's "signature": Base64 of the .sig file, signed with the key
// the e2e flavours trust unless `key_dir` says otherwise.
inline std::string sign(const std::string& data, const std::string& key_dir = E2E_KEY_DIR,
                        const std::string& trusted_comment = "timestamp:1") {
    return test::base64(signature_file(data, key_dir, trusted_comment));
}

// A small Debian package built with dpkg-deb, as the release tool builds
// ours; empty when dpkg-deb fails.
inline std::string debian_package(const std::string& package = "duskhollow",
                                  const std::string& arch = "amd64") {
    test::TempDir d;
    std::filesystem::create_directories(d.file("root/DEBIAN"));
    std::filesystem::create_directories(d.file("root/usr/bin"));
    test::write_file(d.file("root/usr/bin/" + package), "#!/bin/sh\n");
    test::write_file(d.file("root/DEBIAN/control"),
                     "Package: " + package + "\nVersion: 0.1.6\nArchitecture: " + arch +
                         "\nMaintainer: corvane <desktop@corvane.example>\nDescription: test\n");
    std::string cmd = "dpkg-deb --root-owner-group -Zxz --build '" + d.file("root") + "' '" +
                      d.file("p.deb") + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    return test::read_file(d.file("p.deb"));
}

inline std::string platform_key() {
    return "linux-x86_64";
}

inline nlohmann::json manifest(const std::string& version, const std::string& installer_path,
                               const std::string& signature) {
    std::string url = "https://127.0.0.1:" + std::to_string(E2E_HTTPS_PORT) + installer_path;
    return {{"version", version},
            {"platforms", {{platform_key(), {{"url", url}, {"signature", signature}}}}}};
}

}  // namespace dh::e2e
