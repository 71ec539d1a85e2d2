/*
 * Builds the application context from the embedded asset table and compares it with literal values
 * and with files in the source tree. The AppContext tests each take a fresh context from built()
 * and look at one side of it: policies, identity, window, updater settings or icon. The icon test
 * decodes the image files through libpng and compares raw RGBA bytes, so the source directory must
 * be present at run time. The last test builds no context; it holds the brand document against the
 * deployment host constants.
 */
#include "src/context/app_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty vector, because both stream iterators then stand
  // at the end; callers notice only through their own size or content checks. These iterators also
  // keep whitespace bytes, which formatted reading would skip.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the pixels packed at four bytes each, or an empty vector on failure, in which case w and h
// keep their old values.
std::vector<std::uint8_t> decode_png_rgba(std::span<const std::uint8_t> png, std::uint32_t& w,
                                          std::uint32_t& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  // Reading the header has filled in the file's own format; overwriting it here asks libpng to
  // convert. It must come before PNG_IMAGE_SIZE, which computes from it: 32 x 32 RGBA gives 4096
  // bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  w = image.width;
  h = image.height;
  return out;
}

// Assembles a little-endian number of at most four bytes: 06 00 gives 6. Reading through at()
// turns a truncated file into an exception, and so a failed test, instead of a read past the end.
std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint32_t{b.at(at + i)} << (8 * i);
  return v;
}

vorlix::context::AppContext built() {
  auto context = vorlix::context::run_context_builder(vorlix::context::embedded_asset_table());
  // EXPECT because ASSERT returns without a value, which this function cannot do. The conditional
  // asks for error() only when the build failed.
  EXPECT_TRUE(context) << (context ? "" : context.error());
  return std::move(context).value();
}

}  // namespace

TEST(AppContext, PoliciesAreTheShippedTextsByteForByte) {
  const std::string image = "https://" + std::string(vorlix::state::deployment::IMAGE_HOST);
  EXPECT_EQ(vorlix::context::PRODUCTION_CSP,
            "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: http://asset.localhost data: " +
                image +
                "; "
                "connect-src 'self' ipc: http://ipc.localhost; font-src 'self'; object-src 'none'; "
                "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(vorlix::context::DEVELOPMENT_CSP,
            "default-src 'self' ipc: http://ipc.localhost; script-src 'self' 'unsafe-inline' "
            "'unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: "
            "http://asset.localhost data: " +
                image +
                "; connect-src 'self' ipc: "
                "http://ipc.localhost http://localhost:5173 ws://localhost:5173; font-src 'self'");

  const auto context = built();
  EXPECT_EQ(context.config.security.csp, vorlix::context::PRODUCTION_CSP);
  EXPECT_EQ(context.config.security.dev_csp, vorlix::context::DEVELOPMENT_CSP);
}

TEST(AppContext, IdentityPackageAndFolders) {
  const auto context = built();
  const auto& c = context.config;
  EXPECT_EQ(c.product_name, "ZARN Vorlix");
  EXPECT_EQ(c.version, "0.13.0");
  EXPECT_EQ(c.identifier, "cloud.velto.vorlix");
  EXPECT_EQ(c.dev_url, "http://localhost:5173/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.ico"}));
  for (const auto& icon : c.bundle_icons)
    EXPECT_TRUE(fs::exists(fs::path(ZV_SOURCE_DIR) / icon)) << icon;

  const auto& p = context.package_info;
  EXPECT_EQ(p.name, "ZARN Vorlix");
  EXPECT_EQ(p.version, (zv::SemVer{0, 13, 0, "", ""}));
  EXPECT_EQ(p.version.to_string(), "0.13.0");
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "");
  EXPECT_EQ(p.package_name, "zarn-vorlix");

  ASSERT_TRUE(context.assets);
  auto page = context.assets->serve("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
}

TEST(AppContext, TheOneWindow) {
  const auto context = built();
  ASSERT_EQ(context.config.windows.size(), 1u);
  const auto& w = context.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "ZARN Vorlix");
  EXPECT_EQ(w.size, (vorlix::context::LogicalSize{448, 720}));
  EXPECT_EQ(w.min_size, (vorlix::context::LogicalSize{400, 600}));
  EXPECT_FALSE(w.max_size);
  EXPECT_FALSE(w.position);
  // Each bool is a complete condition, negated where the flag must be off, so the loop can expect
  // true throughout and name the entry that failed.
  const std::pair<const char*, bool> flags[] = {
      {"center", w.center},
      {"resizable", !w.resizable},
      {"maximizable", !w.maximizable},
      {"minimizable", w.minimizable},
      {"closable", w.closable},
      {"undecorated", !w.decorations},
      {"shadow", w.shadow},
      {"created", w.create},
      {"visible", w.visible},
      {"focus", w.focus && w.focusable},
      {"not fullscreen/maximized", !w.fullscreen && !w.maximized},
      {"not on top/bottom", !w.always_on_top && !w.always_on_bottom},
      {"in the taskbar", !w.skip_taskbar},
      {"opaque", !w.transparent && !w.background_color},
      {"capturable", !w.content_protected},
      {"persistent storage", !w.incognito},
      {"file drops", w.drag_drop},
      {"no zoom keys", !w.zoom_hotkeys},
      {"no extensions", !w.browser_extensions},
      {"scripting", !w.javascript_disabled},
      {"devtools unset", !w.devtools},
      {"plain origin", !w.use_https_scheme},
  };
  for (auto [name, ok] : flags) EXPECT_TRUE(ok) << name;
}

TEST(AppContext, UpdaterSettingsKeepTheirKeyOrderAndCarryAMinisignKey) {
  const auto context = built();
  ASSERT_EQ(context.config.plugins.size(), 1u);
  const auto& updater = context.config.plugins.at("updater");
  const std::string pubkey(vorlix::state::deployment::UPDATER_PUBKEY);
  // Comparing the serialised text instead of single fields also fixes key order and rules out
  // extra keys.
  EXPECT_EQ(updater.dump(), "{\"endpoints\":[\"https://" +
                                std::string(vorlix::state::deployment::RELEASE_HOST) +
                                "/vorlix/latest.json\"],\"pubkey\":\"" + pubkey + "\"}");

  ASSERT_EQ(pubkey.size(), 152u);
  unsigned char decoded[152];
  // 152 base64 characters decode to 152 / 4 * 3 = 114 bytes, so the buffer has room. The call
  // counts padding as zero bytes and returns -1 for malformed input, which must be stopped before
  // it becomes a string length.
  const int n =
      EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(pubkey.data()), 152);
  ASSERT_GT(n, 0);
  std::string text(reinterpret_cast<char*>(decoded), n);
  while (!text.empty() && text.back() == '\0') text.pop_back();  // base64 padding
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
  const std::string key_line = text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1);
  // "Ed" + 8-byte key id + 32-byte key, base64: 56 characters starting "RW".
  EXPECT_EQ(key_line.size(), 56u);
  // The bytes 0x45 0x64 of "Ed" begin with the six-bit groups 17 and 22, which base64 writes as R
  // and W; the third character already depends on the key id.
  EXPECT_TRUE(key_line.starts_with("RW"));
}

TEST(AppContext, WindowIconIsThe32PixelImageOfTheIconFile) {
  const auto context = built();
  ASSERT_TRUE(context.default_window_icon);
  const auto& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba.data(), vorlix::context::DEFAULT_WINDOW_ICON.rgba.data())
      << "referred to, not copied";
  // Copied only so that it compares with the decoder's vector. A missing or undecodable file
  // yields an empty one, which cannot equal 4096 bytes.
  const std::vector<std::uint8_t> pixels(icon.rgba.begin(), icon.rgba.end());

  std::uint32_t w = 0, h = 0;
  EXPECT_EQ(decode_png_rgba(read_file(fs::path(ZV_SOURCE_DIR) / "icons/32x32.png"), w, h), pixels);

  // The .ico directory: 6-byte header, then 16 bytes per image.
  const auto ico = read_file(fs::path(ZV_SOURCE_DIR) / "icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  const std::uint32_t count = le(ico, 4, 2);
  std::vector<std::uint32_t> sizes;
  bool matched = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    // The directory stores the side in one byte, so 256 is written as 0.
    const std::uint32_t side = ico.at(entry) == 0 ? 256 : ico.at(entry);
    sizes.push_back(side);
    if (side != 32) continue;
    const std::uint32_t len = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
    // Widened before adding, so that two large 32-bit values cannot wrap round and pass the check.
    ASSERT_LE(std::size_t{offset} + len, ico.size());
    EXPECT_EQ(decode_png_rgba({ico.data() + offset, len}, w, h), pixels);
    matched = true;
  }
  EXPECT_TRUE(matched);
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 256}));
}

// The hosts are one deployment setting; the brand document must name the same ones.
TEST(Deployment, BrandDocumentUsesTheDeploymentHosts) {
  const fs::path brand = fs::path(ZV_SOURCE_DIR) / "brands/zarn/brand.json";
  if (!fs::exists(brand)) GTEST_SKIP() << "no brand document yet";
  const auto doc = nlohmann::json::parse(read_file(brand));
  const std::string idp =
      "https://" + std::string(vorlix::state::deployment::IDENTITY_PROVIDER_HOST);
  // The final slash ends the host name, so a longer host that merely begins the same does not pass
  // the prefix checks below.
  const std::string backend =
      "https://" + std::string(vorlix::state::deployment::BACKEND_HOST) + "/";
  EXPECT_EQ(doc.at("keycloak").at("url").get<std::string>(), idp);
  EXPECT_TRUE(doc.at("keycloak").at("redirectUri").get<std::string>().starts_with(backend));
  EXPECT_TRUE(doc.at("vpn").at("configEndpoint").get<std::string>().starts_with(backend));
  EXPECT_TRUE(doc.at("api").at("ccdEndpoint").get<std::string>().starts_with(backend));
}
