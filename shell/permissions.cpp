/*
 * Decides whether a page call may run by matching its command key, window, webview and origin
 * against the table, using a small glob matcher for the patterns. Denials are checked before
 * grants, so one matching denial outweighs any number of matching grants.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>

namespace zv::shell {
namespace {

bool matches_any(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns)
    if (glob_match(p, text)) return true;
  return false;
}

// The origin has to fit, but then one matching webview or window pattern is enough. With both
// lists empty an entry matches nothing, whether it grants or denies.
bool admits(const CommandGrant& grant, std::string_view window, std::string_view webview,
            const CallOrigin& origin) {
  if (grant.origin.local != origin.local) return false;
  if (!origin.local && !glob_match(grant.origin.remote_pattern, origin.url)) return false;
  return matches_any(grant.webview_patterns, webview) || matches_any(grant.window_patterns, window);
}

}  // namespace

std::optional<std::vector<CommandGrant>> find_grants(const PermissionTable& table,
                                                     std::string_view key, std::string_view window,
                                                     std::string_view webview,
                                                     const CallOrigin& origin) {
  const std::string k(key);
  if (auto it = table.denied.find(k); it != table.denied.end())
    for (const auto& deny : it->second)
      if (admits(deny, window, webview, origin)) return std::nullopt;

  auto it = table.allowed.find(k);
  if (it == table.allowed.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const auto& grant : it->second)
    if (admits(grant, window, webview, origin)) kept.push_back(grant);
  // Grants that exist but do not fit this caller give the same result as no grants.
  if (kept.empty()) return std::nullopt;
  return kept;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Dynamic programme over (pattern position, text position): patterns are
  // short, texts come from pages, so no backtracking blow-up.
  const std::size_t np = pattern.size(), nt = text.size();
  // ok[p][t]: pattern[p..] matches text[t..]
  std::vector<char> ok((np + 1) * (nt + 1), 0);
  // Rows are filled from the pattern's end, each from the text's end, so every cell read is
  // already final.
  auto at = [&](std::size_t p, std::size_t t) -> char& { return ok[p * (nt + 1) + t]; };
  at(np, nt) = 1;
  for (std::size_t p = np; p-- > 0;) {
    if (pattern[p] == '*') {
      // A run of stars: "**" (or longer) crosses "/", a single one does not.
      std::size_t run_end = p;
      while (run_end < np && pattern[run_end] == '*') ++run_end;
      // For "a/c", "a*c" fails because the single star stops at "/", while "a**c" matches.
      const bool crosses = run_end - p >= 2;
      for (std::size_t t = nt + 1; t-- > 0;) {
        // Either the stars match nothing more, or they take text[t] and stay in place.
        char v = at(run_end, t);
        if (!v && t < nt && (crosses || text[t] != '/')) v = at(p, t + 1);
        at(p, t) = v;
      }
      continue;
    }
    for (std::size_t t = nt + 1; t-- > 0;) {
      if (t == nt) {
        at(p, t) = 0;
        continue;
      }
      const bool one = pattern[p] == '?' ? text[t] != '/' : pattern[p] == text[t];
      at(p, t) = one && at(p + 1, t + 1);
    }
  }
  return at(0, 0) != 0;
}

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

}  // namespace zv::shell
