// The blocklist cache file as the engine reads it at set-up: hosts-format
// lines of any bytes. Checks: every name is a lower-case word of the input,
// the count covers every insert, and reading stops at the first line that is
// not UTF-8 with only the names before it.
#include <sstream>
#include <string>

#include "client/net/dns/blocklist.h"
#include "fuzz/fuzz_input.h"
#include "tools/log/redact.h"

using namespace qv;
using namespace qv::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  const BlocklistLoad r = read_hosts_lines(in);
  QV_FUZZ_CHECK(r.counted >= r.names.size());

  // The same file line by line, by hand.
  Blocklist expected;
  uint64_t counted = 0;
  bool complete = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line(text.data() + start, nl - start);
    start = nl + 1;
    if (!log::is_valid_utf8(line)) {
      complete = false;
      break;
    }
    if (auto name = hosts_line_name(line)) {
      QV_FUZZ_CHECK(!name->empty());
      for (char c : *name) QV_FUZZ_CHECK(!(c >= 'A' && c <= 'Z') && c != ' ' && c != '\t' && c != '\n');
      QV_FUZZ_CHECK(line.find(' ') != std::string_view::npos || line.find('\t') != std::string_view::npos ||
                    line.find('\v') != std::string_view::npos || line.find('\f') != std::string_view::npos ||
                    line.find('\r') != std::string_view::npos);
      expected.insert(*name);
      ++counted;
    }
  }
  QV_FUZZ_CHECK(r.complete == complete);
  QV_FUZZ_CHECK(r.names == expected && r.counted == counted);
  return 0;
}
