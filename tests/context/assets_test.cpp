/*
 * Checks the embedded front-end assets from two sides. The built-in table is read through
 * AssetLookup and compared with the front end's files on disk, and small tables assembled inside
 * the tests go through the same lookup to reach cases such as undecodable streams, an empty table
 * and inline scripts. Between them stand direct tests of the perfect hash, path normalisation and
 * policy composition. Expected hashes are computed here from file bytes, not taken from the table.
 * The assembled tables refer to vectors owned by the test, which must outlive the lookup.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "base/log.hpp"
#include "src/context/app_context.hpp"
#include "src/context/asset_table.hpp"
#include "tools/assetgen/assetgen.hpp"

namespace fs = std::filesystem;
using vorlix::context::AssetLookup;
using vorlix::context::CspHash;
using vorlix::context::CspHashKind;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the built front end, by asset key.
std::map<std::string, std::vector<std::uint8_t>> built_files() {
  std::map<std::string, std::vector<std::uint8_t>> out;
  const fs::path dist = ZV_FRONTEND_DIST;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    // Directories are skipped, and generic_string() writes forward slashes on all platforms, so
    // assets/a.js below the root becomes /assets/a.js, the form the table's keys have.
    if (e.is_regular_file())
      out["/" + fs::relative(e.path(), dist).generic_string()] = read_file(e.path());
  }
  return out;
}

std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  // 32 digest bytes make 44 base64 characters, and the call adds a terminating zero that n leaves
  // out. With the 9 characters of prefix and quotes the source is 53 long, the size checked
  // further down.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Keeps empty pieces: a leading separator gives an empty first piece, and an empty input gives one
// empty piece. The separator must not be empty, or start would never advance.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == s.npos ? s.npos : at - start));
    if (at == s.npos) return out;
    start = at + sep.size();
  }
}

std::vector<std::uint8_t> read_bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Gives the first header whose name matches exactly, case included, or null. The pointer leads
// into served and is valid only as long as that is.
const std::string* header(const vorlix::context::ServedAsset& served, std::string_view name) {
  for (const auto& [k, v] : served.headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace

TEST(EmbeddedAssets, EveryEntryDecodesToItsBuiltFileAndSitsOnItsOwnSlot) {
  const AssetLookup lookup(vorlix::context::embedded_asset_table());
  const auto files = built_files();
  const auto entries = lookup.iter_assets();
  // Equal counts matter because the loop then finds each key among the files and on its own row,
  // which a key repeated in two rows could not satisfy. Together that leaves no built file out of
  // the table.
  ASSERT_EQ(entries.size(), files.size());
  const auto& table = lookup.table();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, stored] = entries[i];
    SCOPED_TRACE(std::string(key));
    ASSERT_TRUE(files.count(std::string(key)));
    EXPECT_EQ(zv::phf::slot(key, table.files.key, table.files.disps, entries.size()), i);
    auto decoded = lookup.get_asset(key);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, files.at(std::string(key)));
    // Each value is a brotli stream with a 4 MiB window: the first byte's low
    // bit set and the next three bits 5 (22 - 17).
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored[0] & 0x0f, 0x0b) << "window bits of the stream header";
  }
}

TEST(EmbeddedAssets, GlobalHashesAreOnePerPageScriptModule) {
  const auto table = vorlix::context::embedded_asset_table();
  // A multiset, because two scripts with equal bytes have equal hashes and both must be present.
  std::multiset<std::string> expected;
  for (const auto& [key, bytes] : built_files()) {
    if (key.ends_with(".js")) expected.insert(sha256_source(bytes));
  }
  std::multiset<std::string> actual;
  for (const CspHash& h : table.global_script_hashes) {
    EXPECT_EQ(h.kind, CspHashKind::Script);
    EXPECT_EQ(h.value.size(), 53u);
    actual.insert(std::string(h.value));
  }
  EXPECT_EQ(actual, expected);
}

TEST(EmbeddedAssets, RequestsServeTheFileOrFallBackToThePageShell) {
  const AssetLookup lookup(vorlix::context::embedded_asset_table());
  const auto files = built_files();
  // The script is taken from the build output, so the test does not depend on generated file
  // names. An empty result means the build has no script and is stopped below, before the cases
  // use it.
  const std::string some_script = [&] {
    for (const auto& [k, v] : files) {
      if (k.ends_with(".js")) return k;
    }
    return std::string();
  }();
  ASSERT_FALSE(some_script.empty());
  std::string upper_script = some_script;
  std::transform(upper_script.begin(), upper_script.end(), upper_script.begin(), ::toupper);

  struct Case {
    std::string path;
    std::string served_key;
    std::string mime;
  };
  // Names are percent-decoded before the lookup: %66 is f and %2e is a dot, so that path finds the
  // icon. Keys are case-sensitive, and bytes that are not UTF-8 or dotted paths simply match no
  // key; such requests get the page shell instead of an error.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/dashboard", "/index.html", "text/html"},
      {"/support", "/index.html", "text/html"},
      {"/login/", "/index.html", "text/html"},
      {"/INDEX.HTML", "/index.html", "text/html"},
      {"/FAVICON.ICO", "/index.html", "text/html"},
      {upper_script, "/index.html", "text/html"},
      {"/favicon.ico", "/favicon.ico", "image/x-icon"},
      {"/favicon.ico/", "/favicon.ico", "image/x-icon"},
      {"/%66avicon%2eico", "/favicon.ico", "image/x-icon"},
      {some_script, some_script, "text/javascript"},
      {"/assets/%ff%fe.js", "/index.html", "text/html"},
      {"/../../etc/passwd", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    auto served = lookup.serve(c.path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.served_key);
    EXPECT_EQ(served->mime_type, c.mime);
    EXPECT_EQ(read_bytes_of(served->body), files.at(c.served_key));
    // The policy belongs to HTML bodies, judged by the key served and not by the path asked for,
    // so a fallback page carries it as well.
    EXPECT_EQ(header(*served, "Content-Security-Policy") != nullptr,
              c.served_key.ends_with(".html"));
  }
}

TEST(EmbeddedAssets, FallbacksAreLoggedAtDebug) {
  const AssetLookup lookup(vorlix::context::embedded_asset_table());
  zv::log::Capture capture;
  ASSERT_TRUE(lookup.serve("/dashboard"));
  auto lines = capture.messages(zv::log::Level::Debug);
  // One line per fallback step: the plain name is missing, so the name plus .html is tried, then
  // index.html below it, and at last the root page. The size is asserted since the lines are
  // indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("/dashboard.html"), std::string::npos);
  EXPECT_NE(lines[1].find("/dashboard/index.html"), std::string::npos);
  EXPECT_NE(lines[2].find("/index.html"), std::string::npos);
}

TEST(EmbeddedAssets, ServedPageCarriesTheProductionPolicyWithTheScriptHashes) {
  const AssetLookup lookup(vorlix::context::embedded_asset_table());
  auto served = lookup.serve("/");
  ASSERT_TRUE(served);
  const std::string* csp = header(*served, "Content-Security-Policy");
  ASSERT_NE(csp, nullptr);

  std::string expected(vorlix::context::PRODUCTION_CSP);
  std::string hashes;
  for (const CspHash& h : lookup.page_csp_hashes("/index.html"))
    hashes += " " + std::string(h.value);
  const std::string script_src = "script-src 'self'";
  expected.insert(expected.find(script_src) + script_src.size(), hashes);
  EXPECT_EQ(*csp, expected);

  // Same directives in the same order; only script-src grew, by one hash per module.
  auto got = split(*csp, "; ");
  auto base = split(vorlix::context::PRODUCTION_CSP, "; ");
  ASSERT_EQ(got.size(), base.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (base[i] == script_src) {
      std::set<std::string> sources;
      for (const auto& s : split(got[i].substr(script_src.size()), " ")) {
        if (!s.empty()) sources.insert(s);
      }
      std::set<std::string> modules;
      for (const auto& [k, v] : built_files()) {
        if (k.ends_with(".js")) modules.insert(sha256_source(v));
      }
      // Sets suffice, since the full text was compared above. Equality also means the page has no
      // inline script, whose hash would be an extra source.
      EXPECT_EQ(sources, modules);
    } else {
      EXPECT_EQ(got[i], base[i]);
    }
  }
  EXPECT_EQ(csp->find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(csp->find("localhost:5173"), std::string::npos);
}

// The layout a published build used: its keys must land on their own rows.
TEST(PerfectHash, KnownKeyAndDisplacementsPlaceEachKeyOnItsRow) {
  const std::uint64_t key = 0x1d812a830541f819ULL;
  const zv::phf::Displacement disps[] = {{0, 0}, {6, 18}, {0, 3}, {6, 4}, {13, 7}};
  const std::pair<std::string_view, std::size_t> rows[] = {
      {"/assets/vpn-ui-DsDg5eIi.js", 0},
      {"/assets/SupportView-D-3KwAWd.js", 1},
      {"/assets/useAsyncAction-CbzB_0WI.css", 2},
      {"/assets/LoginView-B8WMpogH.css", 3},
      {"/assets/DisconnectingView-Cno8I8_z.css", 4},
      {"/assets/useAsyncAction-MzyQ9ydn.js", 5},
      {"/assets/DashboardView-CeYKQXTD.js", 6},
      {"/assets/PreflightView-DhXCRBxB.js", 7},
      {"/assets/index-BzzxeSRe.css", 8},
      {"/assets/usePolling-Bq-tPAo0.js", 12},
      {"/assets/index-Cf3rWsIx.js", 13},
      {"/favicon.ico", 14},
      {"/assets/event-CScIXrPn.js", 15},
      {"/assets/DisconnectingView-5o72GFLP.js", 16},
      {"/index.html", 18},
      {"/assets/PreflightView-CKkagwzZ.css", 19},
      {"/assets/DashboardView-DntYJ6bG.css", 20},
      {"/assets/SupportView-BjycKNW2.css", 21},
      {"/assets/LoginView-DoQarSZt.js", 22},
  };
  for (auto [name, row] : rows) {
    // The last argument is the full row count of 23, though only 19 are listed; rows 9, 10, 11 and
    // 17 have no known key here.
    EXPECT_EQ(zv::phf::slot(name, key, disps, 23), row) << name;
  }
}

TEST(PerfectHash, LookupChecksTheKeyAndDecodingFailuresReadAsNotFound) {
  // A table with the published layout whose rows hold small files; the rows
  // nobody names here hold keys the hash never sends there.
  const std::uint64_t key = 0x1d812a830541f819ULL;
  static const zv::phf::Displacement disps[] = {{0, 0}, {6, 18}, {0, 3}, {6, 4}, {13, 7}};
  const std::string page = "<!doctype html><div id=app></div>";
  const auto page_br = zv::assetgen::brotli_compress(
      {reinterpret_cast<const std::uint8_t*>(page.data()), page.size()});
  static const std::uint8_t garbage[] = {0xff, 0x00, 0x13, 0x37};
  std::vector<std::pair<std::string_view, vorlix::context::AssetBytes>> entries(23,
                                                                                {"/unused", {}});
  entries[18] = {"/index.html", page_br};
  entries[14] = {"/favicon.ico", garbage};
  vorlix::context::AssetTable table;
  // The table views entries instead of copying them. Later assignments to single rows therefore
  // reach the lookup, but entries must not be resized.
  table.files = {key, disps, entries};
  const AssetLookup lookup(table);

  auto found = lookup.get_asset("/index.html");
  ASSERT_TRUE(found);
  EXPECT_EQ(std::string(found->begin(), found->end()), page);
  EXPECT_FALSE(lookup.get_asset("/favicon.ico")) << "a stream that does not decode";
  EXPECT_FALSE(lookup.get_asset("/Index.html"));
  // The page's key has 11 characters, so this view of 12 includes the terminating zero and is a
  // different key; the comparison must go by length.
  EXPECT_FALSE(lookup.get_asset(std::string_view("/index.html\0", 12)));
  // Lands on an occupied row but is another key.
  std::string stranger;
  // Tries names until one lands on a filler row, away from rows 14 and 18, which are in use. That
  // row then gets another key with a stream that does decode, so only the key comparison can cause
  // the refusal.
  for (int i = 0; stranger.empty(); ++i) {
    std::string name = "/nope-" + std::to_string(i) + ".js";
    if (entries[*zv::phf::slot(name, key, disps, 23)].first == "/unused") stranger = name;
  }
  entries[*zv::phf::slot(stranger, key, disps, 23)] = {"/nope.jsx", page_br};
  EXPECT_FALSE(lookup.get_asset(stranger));

  // The icon does not decode, so its request falls back to the page shell.
  auto served = lookup.serve("/favicon.ico");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");

  // With the page shell unreadable too, nothing is served and nothing breaks.
  entries[18] = {"/index.html", garbage};
  EXPECT_FALSE(lookup.serve("/"));
  EXPECT_FALSE(lookup.serve("/dashboard"));

  vorlix::context::AssetTable empty;
  // With no rows there is no slot to compute, so both calls must answer before indexing anything.
  EXPECT_FALSE(AssetLookup(empty).get_asset("/index.html"));
  EXPECT_FALSE(AssetLookup(empty).serve("/"));
}

TEST(PerfectHash, GeneratedLayoutsPlaceEveryKey) {
  // The sizes include both sides of a group boundary: (5 + 4) / 5 = 1 displacement for five keys,
  // (6 + 4) / 5 = 2 for six.
  for (std::size_t n : {1u, 2u, 5u, 6u, 23u, 64u, 300u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i)
      keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
    auto layout = zv::assetgen::build_phf(keys);
    ASSERT_TRUE(layout) << n;
    ASSERT_EQ(layout->order.size(), n);
    EXPECT_EQ(layout->disps.size(), (n + 4) / 5);
    for (std::size_t slot = 0; slot < n; ++slot) {
      // The order list maps a row back to the index of its key in the input, so hashing that key
      // must lead to the same row again.
      const std::string& k = keys[layout->order[slot]];
      EXPECT_EQ(zv::phf::slot(k, layout->key, layout->disps, n), slot) << k;
    }
  }
  // Equal keys hash alike whatever seed is chosen, so no layout can separate them and the
  // generator has to give up.
  EXPECT_FALSE(zv::assetgen::build_phf({"/a", "/b", "/a"}));
}

TEST(RequestPath, NormalisationSteps) {
  // A name left empty becomes index.html. An escape needs two hex digits, otherwise its percent
  // sign stays: in %%41 the first one stays and %41 turns into A. Invalid UTF-8 becomes U+FFFD, a
  // single one for a sequence cut short (E2 82), but one per byte where no valid sequence could
  // begin that way (C0 AF, ED A0 80).
  const std::pair<std::string, std::string> cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"//", "index.html"},
      {"///", "/"},  // one trailing and one leading "/" only
      {"/a//", "a/"},
      {"/%41", "A"},
      {"/%4", "%4"},
      {"/%zz1", "%zz1"},
      {"/%%41", "%A"},
      {"/%2F", "/"},  // decoded after the trailing "/" was looked at
      {"/caf%C3%A9", "caf\xC3\xA9"},
      {"/%FF", "\xEF\xBF\xBD"},
      {"/%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%E2%82", "\xEF\xBF\xBD"},
      {"/%E2%82x", "\xEF\xBF\xBDx"},
      {"/%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no surrogates
      {"/%F0%9F%98%80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [path, name] : cases)
    EXPECT_EQ(vorlix::context::request_asset_name(path), name) << path;
}

TEST(Policy, HashesJoinTheirDirective) {
  const CspHash script{CspHashKind::Script, "'sha256-AAA='"};
  const CspHash style{CspHashKind::Style, "'sha256-BBB='"};
  struct Case {
    std::string policy;
    std::vector<CspHash> hashes;
    std::string expected;
  };
  // A directive gets only hashes of its own kind, whatever order they arrive in. 'self' is put
  // first when a directive receiving hashes lacks it, a missing directive is appended at the end,
  // and with no hashes the policy stays as it is.
  const Case cases[] = {
      {"default-src 'none'; script-src 'self'", {}, "default-src 'none'; script-src 'self'"},
      {"default-src 'none'; script-src 'self'; style-src 'self'",
       {script, style},
       "default-src 'none'; script-src 'self' 'sha256-AAA='; style-src 'self' 'sha256-BBB='"},
      {"style-src 'unsafe-inline'; script-src https://x",
       {style, script},
       "style-src 'self' 'unsafe-inline' 'sha256-BBB='; script-src 'self' https://x 'sha256-AAA='"},
      {"default-src 'none'", {script}, "default-src 'none'; script-src 'self' 'sha256-AAA='"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vorlix::context::compose_csp(c.policy, c.hashes), c.expected) << c.policy;
}

TEST(Generator, PagesGetTheHashesOfTheirInlineScripts) {
  const fs::path dir = fs::temp_directory_path() / ("zv-assetgen-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "assets");
  auto write = [&](const fs::path& p, const std::string& text) {
    std::ofstream(dir / p, std::ios::binary) << text;
  };
  const std::string inline_body = "\nwindow.boot = 1;\n";
  write("index.html", "<html><script type=module src=\"/assets/a.js\"></script></html>");
  // Tag names match in either case, a script with src is not inline, "scripts" is another element,
  // and data-src does not count as src. That leaves this page two inline scripts: the boot text
  // and b().
  write("about.html", "<html><SCRIPT>" + inline_body +
                          "</script><script src=x.js></script>"
                          "<scripts>no</scripts><script data-src=1>b()</script></html>");
  write("assets/a.js", "export const a = 1;\n");
  write("assets/b.css", "body{}\n");

  auto model = zv::assetgen::scan(dir);
  // Removed before the assertion, so a failed scan leaves nothing behind. The model must hold the
  // file contents itself from here on.
  fs::remove_all(dir);
  ASSERT_TRUE(model) << model.error();
  ASSERT_EQ(model->files.size(), 4u);
  ASSERT_EQ(model->global_script_hashes.size(), 1u);
  ASSERT_EQ(model->pages.size(), 2u);

  // A table over the generated data, read through the run-time lookup.
  std::vector<std::pair<std::string_view, vorlix::context::AssetBytes>> files;
  for (const auto& f : model->files) files.emplace_back(f.key, f.compressed);
  std::vector<CspHash> global;
  for (const auto& h : model->global_script_hashes) global.push_back({CspHashKind::Script, h});
  std::vector<std::vector<CspHash>> page_lists;
  for (const auto& p : model->pages) {
    page_lists.emplace_back();
    for (const auto& h : p.script_hashes) page_lists.back().push_back({CspHashKind::Script, h});
  }
  std::vector<std::pair<std::string_view, std::span<const CspHash>>> pages;
  // The spans are taken in a second loop, once the lists are complete, because a list that still
  // grows may move its elements.
  for (std::size_t i = 0; i < model->pages.size(); ++i)
    pages.emplace_back(model->pages[i].key, page_lists[i]);
  vorlix::context::AssetTable table;
  table.files = {model->files_key, model->files_disps, files};
  table.global_script_hashes = global;
  table.page_script_hashes = {model->pages_key, model->pages_disps, pages};
  const AssetLookup lookup(table);

  const std::string a_hash = sha256_source(read_bytes_of("export const a = 1;\n"));
  const std::string inline_hash = sha256_source(read_bytes_of(inline_body));
  const std::string b_hash = sha256_source(read_bytes_of("b()"));
  auto hashes_of = [&](std::string_view page) {
    std::vector<std::string> out;
    for (const auto& h : lookup.page_csp_hashes(page)) out.emplace_back(h.value);
    return out;
  };
  EXPECT_EQ(hashes_of("/index.html"), (std::vector<std::string>{a_hash}));
  // Module hashes come first, then the page's inline ones in document order. A path that is no
  // page gets the module hashes alone.
  EXPECT_EQ(hashes_of("/about.html"), (std::vector<std::string>{a_hash, inline_hash, b_hash}));
  EXPECT_EQ(hashes_of("/assets/a.js"), (std::vector<std::string>{a_hash}));

  auto about = lookup.serve("/about");
  ASSERT_TRUE(about);
  EXPECT_EQ(about->key, "/about.html");
  const std::string* csp = header(*about, "Content-Security-Policy");
  ASSERT_NE(csp, nullptr);
  EXPECT_NE(csp->find("script-src 'self' " + a_hash + " " + inline_hash + " " + b_hash + ";"),
            std::string::npos);
  auto css = lookup.serve("/assets/b.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->mime_type, "text/css");
  EXPECT_EQ(css->body, "body{}\n");
}
