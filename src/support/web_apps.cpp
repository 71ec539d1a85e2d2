/*
 * Opens an address in the system's browser after two gates: the form of the address itself, then
 * an exact match with one of the signed-in user's entries.
 */
#include "src/support/web_apps.hpp"

#include "shell/plugins/opener.hpp"

namespace vorlix::support {

using namespace vorlix::state;
using namespace vorlix::auth;

bool entry_allows(const zv::url::Url& entry, const zv::url::Url& request) {
  // Comparing port_or_default lets an https entry without a port admit a request that writes 443.
  // An entry with an empty host name admits nothing.
  return entry.scheme() == request.scheme() && entry.has_host() && !entry.hostname().empty() &&
         entry.hostname() == request.hostname() &&
         entry.port_or_default() == request.port_or_default() &&
         entry.pathname() == request.pathname() && entry.query() == request.query();
}

zv::async::Task<zv::Result<OrderedJson>> open_external(zv::shell::AppHandle app,
                                                       std::shared_ptr<SharedAuth> auth,
                                                       std::string url) {
  auto request = zv::url::Url::parse(url);
  if (!request) co_return zv::err("Invalid URL");
  if (request->scheme() != "https") co_return zv::err("Scheme not allowed");
  if (!request->has_host() || request->hostname().empty()) co_return zv::err("No host in URL");

  bool allowed = false;
  {
    auto a = co_await auth->lock();
    // Without a signed-in user the flag stays false and the request is refused. The lock ends with
    // this block, before the browser is started.
    if (a->user) {
      for (const auto& text : a->user->webapps) {
        auto entry = zv::url::Url::parse(text);
        if (entry && entry_allows(*entry, *request)) {
          allowed = true;
          break;
        }
      }
    }
  }
  if (!allowed) co_return zv::err("Host not allowed");
  if (auto st = zv::shell::plugins::open_with_system(app, request->href()); !st)
    co_return zv::err("Failed to open URL: " + st.error());
  co_return OrderedJson();
}

}  // namespace vorlix::support
