/*
 * Exercises asset serving end to end and its helpers alone. The broader tests use the shared table
 * from test_assets and the policy of default settings. The narrower ones build small tables or
 * pages by hand, with the brotli helper producing entries that serve_asset can decompress.
 * Expected values are written out literally, so a change in source order, fallback or content type
 * shows up as a failure.
 */
#include "app/assets.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/config.h"

namespace qv::app {
// Declared outside the unnamed namespace so that it has external linkage and can be defined in
// another source file.
AssetTable test_assets();
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives the first value under the name, or an empty string when there is none; the tests read an
// empty result as a missing header.
std::string header(const webview::SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

TEST(ServeAsset, ResolvesPathsAndChoosesContentTypes) {
  AssetTable t = test_assets();
  std::string policy = content_security_policy(AppSettings{});
  struct Case {
    std::string path;
    std::string type;
    std::string body_part;  // part of the served bytes
    bool policy;
  };
  // The rows cover the lookup steps: "/index" matches once ".html" is added, while "/settings"
  // falls through to the main page. README.md and .gitignore have extensions outside the type
  // table, so they are labelled text/html, yet carry no policy because their keys do not end in
  // ".html".
  const Case cases[] = {
      {"/", "text/html", "shell test page", true},
      {"", "text/html", "shell test page", true},
      {"/settings", "text/html", "shell test page", true},
      {"/settings/", "text/html", "shell test page", true},
      {"/index", "text/html", "shell test page", true},
      {"/assets/index-test.js", "text/javascript", "window.moduleLoaded", false},
      {"/wasm-matrix/matrix_engine_bg.wasm", "application/wasm", std::string("\0asm", 4), false},
      {"/assets/de-4f2a9c1b.svg", "image/svg+xml", "<svg", false},
      {"/assets/de%2D4f2a9c1b.svg", "image/svg+xml", "<svg", false},
      {"/wasm-matrix/README.md", "text/html", "# matrix engine", false},
      {"/.gitignore", "text/html", "node_modules", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = serve_asset(t, policy, c.path, "quil://localhost");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_THAT(r.body, HasSubstr(c.body_part));
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "quil://localhost");
    EXPECT_EQ(header(r, "Content-Security-Policy").empty(), !c.policy);
  }
}

TEST(ServeAsset, PagePolicyCarriesFreshNoncesAndTheHashes) {
  AssetTable t = test_assets();
  ASSERT_EQ(t.shared_hashes.size(), 2u);  // the shell's two scripts
  ASSERT_EQ(t.page_hashes.at("/index.html").size(), 1u);
  std::string policy = content_security_policy(AppSettings{});
  // Two answers for the same page, so their nonces can be compared.
  auto a = serve_asset(t, policy, "/index.html", "quil://localhost");
  auto b = serve_asset(t, policy, "/index.html", "quil://localhost");
  std::string csp = header(a, "Content-Security-Policy");

  EXPECT_THAT(a.body, Not(HasSubstr(std::string(kScriptNoncePlaceholder))));
  EXPECT_THAT(a.body, Not(HasSubstr(std::string(kStyleNoncePlaceholder))));
  // The nonce in the page is the one in the policy, and differs per answer.
  size_t at = a.body.find("<script nonce=\"") + 15;
  // The opening text is 15 characters long, so the nonce starts right after its quote and runs to
  // the next one.
  std::string nonce = a.body.substr(at, a.body.find('"', at) - at);
  EXPECT_THAT(csp, HasSubstr("'nonce-" + nonce + "'"));
  EXPECT_THAT(header(b, "Content-Security-Policy"), Not(HasSubstr("'nonce-" + nonce + "'")));

  // script-src: the configured sources, then the nonce, the shared hashes and the page's own.
  size_t start = csp.find("script-src ");
  // Cut at the next semicolon, which leaves this one directive for an exact comparison including
  // the order of its sources.
  std::string script_src = csp.substr(start, csp.find(';', start) - start);
  std::string expected = "script-src 'self' 'wasm-unsafe-eval' https://web.telegram.org https://*.telegram.org 'nonce-" +
                         nonce + "' " + t.shared_hashes[0] + " " + t.shared_hashes[1] + " " +
                         t.page_hashes.at("/index.html")[0];
  EXPECT_EQ(script_src, expected);
  EXPECT_THAT(csp, HasSubstr("style-src 'self' 'unsafe-inline' https://web.telegram.org https://*.telegram.org 'nonce-"));
  // A quoted SHA-256 source has 8 characters up to the dash, 44 of base64 for 32 bytes, and a
  // closing quote: 53.
  EXPECT_EQ(t.shared_hashes[0].size(), 53u);
}

TEST(ServeAsset, DirectiveWithoutSelfGetsItBeforeNonces) {
  std::string page = "<script nonce=\"__QUIL_SCRIPT_NONCE__\"></script>";
  std::string csp = page_policy("default-src 'none'; script-src https://a.example;", page, {"'sha256-x'"});
  // The untouched default-src shows that only the named directive is extended. 'self' follows the
  // configured source, and the final semicolon of the input is gone.
  EXPECT_THAT(csp, ::testing::MatchesRegex("default-src 'none'; script-src https://a.example 'self' 'nonce-[0-9]+' 'sha256-x'"));
}

TEST(ServeAsset, CorruptOrMissingEntryAnswers500) {
  AssetTable t = test_assets();
  // The request for "/settings" reaches this entry through the fallback, so the failure comes from
  // decompression and not from the lookup.
  t.entries["/index.html"] = std::string_view("not brotli at all");
  auto r = serve_asset(t, "default-src 'self';", "/settings", "quil://localhost");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "quil://localhost");
  EXPECT_THAT(r.body, HasSubstr("brotli"));

  // Without any entries even the final fallback key is missing, which is the other way to a 500.
  AssetTable empty;
  EXPECT_EQ(serve_asset(empty, "", "/", "o").status, 500);
}

std::string brotli(const std::string& data) {
  // size holds the capacity going into the encoder and the written length coming out, hence the
  // resize afterwards.
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(ServeAsset, ContentRecognitionComesBeforeTheExtensionExceptForSvg) {
  const std::string png = "\x89PNG\r\n\x1a\n....";
  // These strings must outlive the table, whose entries are only views of their bytes.
  const std::string png_z = brotli(png), text_z = brotli("just words");
  AssetTable t;
  t.entries["/index.html"] = text_z;
  t.entries["/flag.svg"] = png_z;
  t.entries["/blob.bin"] = png_z;
  t.entries["/style.css"] = png_z;
  t.entries["/note.txt"] = text_z;
  t.entries["/data.json"] = text_z;
  // PNG bytes win over .bin and .css but not over .svg. The plain words match no known signature,
  // so there the extension decides.
  const std::pair<const char*, const char*> cases[] = {
      {"/flag.svg", "image/svg+xml"}, {"/blob.bin", "image/png"},  {"/style.css", "image/png"},
      {"/note.txt", "text/plain"},    {"/data.json", "application/json"},
  };
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(serve_asset(t, "", path, "o").content_type, type) << path;
  }
  EXPECT_EQ(content_type_for_extension("/a/b.MJS"), "text/html");  // extensions compare exactly
  EXPECT_EQ(content_type_for_extension("/a/noext"), "text/html");
  EXPECT_EQ(content_type_for_extension("/x.ico"), "image/vnd.microsoft.icon");
}

TEST(PercentDecode, ReplacesBadUtf8AndKeepsBadEscapes) {
  EXPECT_EQ(percent_decode("/a%20b"), "/a b");
  // Two escapes make up one two-byte character, so it must not be replaced; the lone FF in the
  // next line can never be valid UTF-8 and becomes U+FFFD.
  EXPECT_EQ(percent_decode("/%D0%BF"), "/\xD0\xBF");
  EXPECT_EQ(percent_decode("/%FF"), "/\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("/100%"), "/100%");
  EXPECT_EQ(percent_decode("/%zz"), "/%zz");
}

}  // namespace
}  // namespace qv::app
