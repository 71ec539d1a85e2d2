// Remote-desktop sessions from the dashboard's cards. A target reaches the
// client only as a strict dotted-quad IPv4 address the signed-in user's
// `rdpservers` claim names, and only while the VPN is connected. Hosts the
// brand lists under rdp.zezHosts get a connection file presetting the user
// name; the client gets that file's path, every other host "/v:{ip}".
//
// The client is a program at an absolute path (build setting ZV_RDP_CLIENT,
// /usr/bin/xfreerdp by default), started detached with that one argument.
// Connection files live in "zarn-rdp" under $XDG_RUNTIME_DIR (else in
// "zarn-rdp-XXXXXX" under $TMPDIR, else /tmp), a folder only this user can
// enter, and are deleted once the client has had time to read them.
//
// Error texts: "Invalid RDP target", "RDP target not authorized", "VPN not
// connected", "RDP temp dir create failed {dir}: {e}", "RDP file write failed
// {path}: {e}", "RDP launch failed: {client path}: {e}".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/result.hpp"
#include "src/auth/auth.hpp"
#include "src/state/brand.hpp"
#include "src/state/flow_state.hpp"
#include "src/state/shared_state.hpp"
#include "src/vpn/vpn.hpp"

namespace vorlix::support {

struct RdpOptions {
  std::string program = default_client();
  // Where "zarn-rdp" goes; empty: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
  std::filesystem::path runtime_root;
  zv::async::Duration file_lifetime = std::chrono::seconds(60);

  static std::string default_client();
};

// Four decimal numbers 0..255 without leading zeros, joined by dots, and
// nothing else.
bool is_dotted_quad(std::string_view text);

// "zez-a-b-c-d-{pid}.rdp" and its three CRLF lines.
std::string rdp_file_name(std::string_view host, long pid);
std::string rdp_file_content(std::string_view host, std::string_view username);

// Where connection files go: "zarn-rdp" in the configured root or the
// runtime folder; in $TMPDIR or /tmp, which other users share, the prefix of
// a folder with a random suffix, made once per run.
struct RdpFolder {
  std::filesystem::path path;
  bool shared = false;
};
RdpFolder rdp_folder(const RdpOptions& options);
// Writes the connection file; its path, or the error text.
zv::Result<std::filesystem::path> write_rdp_file(std::string_view host, std::string_view username,
                                                 const RdpOptions& options);
// Deletes the file after `after`, in a task on `ex`; failures are ignored.
void remove_rdp_file_later(std::filesystem::path path, zv::async::Duration after,
                           const zv::async::Executor& ex);

// `options` has no default: g++ 12 destroys a default argument of a
// coroutine twice when the call stands inside co_await.
zv::async::Task<zv::Result<state::OrderedJson>> launch_rdp(
    std::shared_ptr<auth::SharedAuth> auth, std::shared_ptr<vpn::SharedVpn> vpn,
    std::shared_ptr<const state::BrandConfig> brand, std::string target, RdpOptions options);

}  // namespace vorlix::support
