// Browser sign-in: the start (PKCE values, loopback listener, authorisation
// address, completion task), the cancel, and the completion task that trades
// the code for tokens and reports the ending.
//
// Attempts are numbered (AuthManager::login_attempt). Every flow request of a
// sign-in is made while holding the authentication lock, so flow:auth follows
// the attempts in order: the start requests authenticating, the cancel and the
// browser-failure path request logged_out, the completion task its own
// ending. A task whose attempt was cancelled, replaced or ended by a logout
// stores, requests and announces nothing.
//
// Log targets: the commands "zarn_vorlix_lib::commands::auth", the completion
// task "zarn_vorlix_lib::auth".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"
#include "src/auth/auth.hpp"
#include "src/state/shared_state.hpp"

namespace vorlix::auth {

// state (43), code verifier (86) and code challenge (43), base64url.
struct PkceValues {
  std::string state;
  std::string verifier;
  std::string challenge;
};
zv::Result<PkceValues> make_pkce_values();

// Starts an attempt; `auth` is the held lock of `shared`. The task that
// awaits the browser's answer runs on `ex`. Gives the authorisation address,
// or "Login already in progress", a listener start error, "bad base_url: {}".
zv::Result<std::string> begin_login(AuthGuard& auth, const std::shared_ptr<SharedAuth>& shared,
                                    const zv::shell::AppHandle& app,
                                    const std::optional<std::string>& login_hint,
                                    const zv::async::Executor& ex);

// Stores a sign-in's tokens after verifying the access token. The error is
// the verifier's reason (nothing is stored).
zv::async::Task<zv::Result<state::UserInfo>> finalize_login(AuthGuard& auth, TokenResponse tokens);

// The page commands. auth_begin_login: the authorisation address, or the
// errors of begin_login and "Konnte Browser nicht öffnen: {}".
zv::async::Task<zv::Result<std::string>> auth_begin_login(zv::shell::AppHandle app,
                                                          std::shared_ptr<SharedAuth> auth,
                                                          std::optional<std::string> email);
// Always succeeds (logs and announces even with no sign-in running).
zv::async::Task<void> auth_cancel_login(zv::shell::AppHandle app, std::shared_ptr<SharedAuth> auth);

// Unix milliseconds of the sign-in state's wall clock; 0 before 1970.
std::uint64_t now_ms(const AuthManager& auth);

}  // namespace vorlix::auth
