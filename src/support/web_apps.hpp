// Web applications from the dashboard's cards: an https address opens in the
// desktop's browser only when an entry of the signed-in user's `webapps`
// claim names the same scheme, host, port (the default one when none is
// written), path and query (present or absent alike). The fragment and any
// user name or password take no part; entries that do not parse are passed
// over. Both sides are compared in their normalised URL form, and that form,
// fragment included, is what is opened.
//
// Error texts: "Invalid URL", "Scheme not allowed", "No host in URL", "Host
// not allowed", "Failed to open URL: {e}".
#pragma once

#include <memory>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"
#include "base/url.hpp"
#include "shell/app.hpp"
#include "src/auth/auth.hpp"
#include "src/state/flow_state.hpp"
#include "src/state/shared_state.hpp"

namespace vorlix::support {

// Whether the claim entry admits the request (both already parsed).
bool entry_allows(const zv::url::Url& entry, const zv::url::Url& request);

zv::async::Task<zv::Result<state::OrderedJson>> open_external(
    zv::shell::AppHandle app, std::shared_ptr<auth::SharedAuth> auth, std::string url);

}  // namespace vorlix::support
