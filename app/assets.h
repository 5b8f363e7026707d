#pragma once
// The embedded front end: each file's bytes compressed as one brotli stream,
// keyed by its served path, with the script hashes for the page's policy.

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/webview/webview.h"

namespace qv::app {

struct AssetTable {
  std::unordered_map<std::string, std::string_view> entries;  // "/index.html" → brotli bytes
  std::vector<std::string> shared_hashes;                       // added to every HTML answer
  std::map<std::string, std::vector<std::string>> page_hashes;  // per page key
};

// The table built from the front end's output (or the placeholder page).
AssetTable embedded_assets();

// Placeholders a page writes where a fresh nonce belongs.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUIL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUIL_STYLE_NONCE__";

// Percent-decodes, replacing bad UTF-8 by U+FFFD; a "%" not followed by two
// hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The type recognised from leading bytes; empty when none is.
std::string sniff_content_type(std::string_view bytes);
// By the text after the path's last "." (the whole path when it has none).
std::string content_type_for_extension(std::string_view path);

// The bytes a brotli stream decodes to, or the error text.
bool brotli_decompress(std::string_view in, std::string& out, std::string& error);

// Answers one request of the asset scheme. `policy` is the configured
// content-security policy; `origin` goes into Access-Control-Allow-Origin.
webview::SchemeResponse serve_asset(const AssetTable& table, std::string_view policy, std::string_view request_path,
                                    std::string_view origin);

// The policy for one HTML answer: nonces for every placeholder in `page`
// (replaced in place), then the hashes; "'self'" first when missing.
std::string page_policy(std::string_view policy, std::string& page, const std::vector<std::string>& hashes);

}  // namespace qv::app
