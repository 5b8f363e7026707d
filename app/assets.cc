/*
 * Answers asset requests from a table of brotli streams. serve_asset decodes the path, tries a
 * fixed list of keys, decompresses the entry and, for HTML, lets page_policy write nonces into the
 * page and build the matching policy header. The content type then comes from the bytes or,
 * failing that, from the path. No state is kept between requests, and the table is only read. The
 * page must go through page_policy before it is moved into the response, because the nonces in the
 * body and in the header have to agree.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/random.h"
#include "base/text.h"

namespace qv::app {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i) {
  // Goes through unsigned char so that bytes from 0x80 up do not turn negative in the masks and
  // comparisons.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the check keeps the loop below
  // within bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr std::array<uint32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length and rejects overlong forms: C0 AF decodes to 0x2F, which is below
  // the 0x80 a two-byte sequence must reach. Surrogates and values past U+10FFFF are refused as
  // well.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

bool starts_with_bytes(std::string_view s, std::string_view magic, size_t at = 0) {
  // The size test comes first because substr throws when its start lies past the end.
  return s.size() >= at + magic.size() && s.substr(at, magic.size()) == magic;
}

// One policy directive: its first word is the name, the others are the sources in their written
// order.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  size_t pos = 0;
  // The position may equal the size, which yields one last empty part. In "default-src 'self';"
  // the semicolon is at 18 and the size is 19, so the second round finds nothing and is dropped.
  while (pos <= policy.size()) {
    size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string part = trim(policy.substr(pos, end - pos));
    if (!part.empty()) {
      Directive d;
      size_t i = 0;
      while (i < part.size()) {
        size_t j = part.find(' ', i);
        if (j == std::string::npos) j = part.size();
        // Runs of spaces give empty pieces, which are skipped.
        if (j > i) {
          if (d.name.empty()) {
            d.name = part.substr(i, j - i);
          } else {
            d.sources.push_back(part.substr(i, j - i));
          }
        }
        i = j + 1;
      }
      out.push_back(std::move(d));
    }
    pos = end + 1;
  }
  return out;
}

// Replaces every placeholder by its own fresh nonce and returns the nonces.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    std::string text = std::to_string(qv::random_u64());
    page.replace(pos, placeholder.size(), text);
    // The search goes on after the inserted digits, so replaced text is not scanned again.
    pos += text.size();
    nonces.push_back(fmt::format("'nonce-{}'", text));
  }
  return nonces;
}

// Extends every directive of the given name and creates none: when the policy lacks it, the nonces
// and hashes are not added anywhere.
void add_sources(std::vector<Directive>& dirs, std::string_view name, const std::vector<std::string>& nonces,
                 const std::vector<std::string>& hashes) {
  // With nothing to add the directive stays exactly as configured, without even a 'self' being put
  // in.
  if (nonces.empty() && hashes.empty()) return;
  for (auto& d : dirs) {
    if (d.name != name) continue;
    if (std::find(d.sources.begin(), d.sources.end(), "'self'") == d.sources.end()) d.sources.push_back("'self'");
    d.sources.insert(d.sources.end(), nonces.begin(), nonces.end());
    d.sources.insert(d.sources.end(), hashes.begin(), hashes.end());
  }
}

}  // namespace

// Works in two passes, because one character can be spread over several escapes: %D0%BF must
// become two bytes before they can be checked as one UTF-8 sequence.
std::string percent_decode(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. In "/100%" the sign is at 4 and the size is 5, so 6 <
    // 5 fails and the sign is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += text[i];
  }
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    size_t n = utf8_len(raw, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a bad byte is kept.
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

std::string sniff_content_type(std::string_view b) {
  // Patterns containing a zero byte carry an explicit length, since a plain literal would end at
  // that byte.
  if (starts_with_bytes(b, std::string_view("\0asm", 4))) return "application/wasm";
  if (starts_with_bytes(b, "wOF2")) return "font/woff2";
  if (starts_with_bytes(b, "wOFF")) return "font/woff";
  if (starts_with_bytes(b, std::string_view("\0\1\0\0\0", 5))) return "font/ttf";
  if (starts_with_bytes(b, "OTTO")) return "font/otf";
  if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(b, "GIF87a") || starts_with_bytes(b, "GIF89a")) return "image/gif";
  // RIFF is a shared container: bytes 4 to 7 hold a size, and the format name follows at offset 8.
  if (starts_with_bytes(b, "RIFF") && starts_with_bytes(b, "WEBP", 8)) return "image/webp";
  if (starts_with_bytes(b, "RIFF") && starts_with_bytes(b, "WAVE", 8)) return "audio/x-wav";
  // Two letters are weak evidence, so a short text that happens to begin with them is not taken
  // for an image.
  if (starts_with_bytes(b, "BM") && b.size() > 14) return "image/bmp";
  if (starts_with_bytes(b, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  // An MP4 file starts with a four-byte box size, which puts the marker at offset 4.
  if (starts_with_bytes(b, "ftyp", 4)) return "video/mp4";
  if (starts_with_bytes(b, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (starts_with_bytes(b, "OggS")) return "audio/ogg";
  if (starts_with_bytes(b, "ID3")) return "audio/mpeg";
  if (starts_with_bytes(b, "%PDF-")) return "application/pdf";
  if (starts_with_bytes(b, "PK\x03\x04")) return "application/zip";
  if (starts_with_bytes(b, "\x1F\x8B")) return "application/gzip";
  return {};
}

std::string content_type_for_extension(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static const std::map<std::string_view, std::string_view> kTypes{
      {"bin", "application/octet-stream"}, {"css", "text/css"},
      {"less", "text/css"},                {"sass", "text/css"},
      {"styl", "text/css"},                {"csv", "text/csv"},
      {"html", "text/html"},               {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},           {"mjs", "text/javascript"},
      {"json", "application/json"},        {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},                {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},            {"txt", "text/plain"},
  };
  auto it = kTypes.find(ext);
  // Unknown extensions, and paths without one, count as HTML; the lookup is case-sensitive.
  return std::string(it == kTypes.end() ? "text/html" : it->second);
}

bool brotli_decompress(std::string_view in, std::string& out, std::string& error) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) {
    error = "brotli: out of memory";
    return false;
  }
  out.clear();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  BrotliDecoderResult r;
  std::array<uint8_t, 65536> buf;
  // The whole input is offered at once and only the output comes in pieces of up to 64 KiB. A
  // request for more input therefore means the stream was cut short. After a failure, out may hold
  // the part decoded so far.
  do {
    uint8_t* next_out = buf.data();
    size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  bool ok = r == BROTLI_DECODER_RESULT_SUCCESS;
  if (!ok) {
    error = r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                ? std::string("brotli: unexpected end of stream")
                : fmt::format("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st)));
  }
  BrotliDecoderDestroyInstance(st);
  return ok;
}

// Hashes go to script-src only, while style-src gets just its nonces. The policy is rebuilt from
// its parts, so spacing is normalised and a trailing semicolon disappears.
std::string page_policy(std::string_view policy, std::string& page, const std::vector<std::string>& hashes) {
  std::vector<Directive> dirs = split_policy(policy);
  std::vector<std::string> script_nonces = fill_nonces(page, kScriptNoncePlaceholder);
  std::vector<std::string> style_nonces = fill_nonces(page, kStyleNoncePlaceholder);
  add_sources(dirs, "script-src", script_nonces, hashes);
  add_sources(dirs, "style-src", style_nonces, {});
  std::string out;
  for (const auto& d : dirs) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

webview::SchemeResponse serve_asset(const AssetTable& table, std::string_view policy, std::string_view request_path,
                                    std::string_view origin) {
  std::string_view raw = request_path;
  // One slash is removed before decoding, so "/settings/" and "/settings" look up the same keys,
  // while an encoded slash at the end remains.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // Reached with an empty path for "//", which loses one slash above and the other just now.
  if (path.empty()) path = "index.html";

  std::optional<std::string> key;
  // For "settings" the keys are "/settings", "/settings.html", "/settings/index.html" and finally
  // "/index.html", so a path known only to the page's own router still gets the main page.
  for (const std::string& candidate :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (table.entries.contains(candidate)) {
      key = candidate;
      break;
    }
  }

  webview::SchemeResponse resp;
  auto fail = [&](std::string text) {
    resp.status = 500;
    resp.reason = "Internal Server Error";
    resp.content_type = "text/plain";
    // The error carries the origin header too, so a cross-origin page can read its text.
    resp.headers = {{"Access-Control-Allow-Origin", std::string(origin)}};
    resp.body = std::move(text);
    return resp;
  };
  if (!key) return fail(fmt::format("asset not found: {}", path));
  std::string body, error;
  if (!brotli_decompress(table.entries.at(*key), body, error)) return fail(error);

  std::string csp;
  // Decided by the key found, not the path asked for: "/settings" answered by "/index.html" still
  // needs the page's policy.
  if (key->ends_with(".html")) {
    std::vector<std::string> hashes = table.shared_hashes;
    if (auto it = table.page_hashes.find(*key); it != table.page_hashes.end()) {
      hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    }
    csp = page_policy(policy, body, hashes);
  }

  std::string type;
  // SVG is text with no fixed leading bytes, so its type is left to the extension.
  if (!path.ends_with(".svg")) type = sniff_content_type(body);
  if (type.empty() || type == "text/plain") type = content_type_for_extension(path);

  resp.status = 200;
  resp.reason = "OK";
  resp.content_type = type;
  resp.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (!csp.empty()) resp.headers.emplace_back("Content-Security-Policy", csp);
  resp.body = std::move(body);
  return resp;
}

}  // namespace qv::app
