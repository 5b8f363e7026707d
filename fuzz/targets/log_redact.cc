// Log redaction and the UTF-8 helpers on arbitrary bytes.
#include <re2/re2.h>

#include "fuzz/fuzz_input.h"
#include "tools/log/redact.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = log::is_valid_utf8(text);
  const std::string lossy = log::utf8_lossy(text);
  QV_FUZZ_CHECK(log::is_valid_utf8(lossy));
  if (valid) QV_FUZZ_CHECK(lossy == text);
  auto r = log::redact_ipv4(text);
  // In ASCII text (where word characters are [0-9A-Za-z_] for any engine)
  // nothing that looks like an address survives; redacting again changes nothing.
  static const re2::RE2 address(std::string(log::kRedactionPattern));
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    QV_FUZZ_CHECK(!re2::RE2::PartialMatch(r.view(), address));
  }
  auto twice = log::redact_ipv4(r.view());
  QV_FUZZ_CHECK(twice.view() == r.view());
  if (r.borrowed()) QV_FUZZ_CHECK(r.view() == text);
  return 0;
}
