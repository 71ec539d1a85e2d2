// The deployment a program is built for: its hosts, the updater's key, the
// server name and the remote-desktop client. The core libraries are the same
// for every program; each program links the one settings unit of its
// deployment (cmake/settings.cmake generates it from a deployment document
// and a brand document), which also defines the texts composed from these
// values (the page policies, the manifest and public-address URLs) and
// zv::demo::is_demo_build().
#pragma once

#include <string_view>

namespace vorlix::state::deployment {

extern const std::string_view IDENTITY_PROVIDER_HOST;
extern const std::string_view BACKEND_HOST;
extern const std::string_view RELEASE_HOST;
extern const std::string_view IMAGE_HOST;
// Shown as the server while the VPN is connected.
extern const std::string_view VPN_SERVER_NAME;
// Base64 of the two-line minisign public-key file the updater checks against
// (empty in the demo deployment, whose key comes from its run-time folder).
extern const std::string_view UPDATER_PUBKEY;
// Absolute path of the remote-desktop client.
extern const std::string_view RDP_CLIENT;

}  // namespace vorlix::state::deployment
