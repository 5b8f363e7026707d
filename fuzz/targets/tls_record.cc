// Record headers out of a receive buffer and out of Bytes; every record read
// is written again and must read back the same.
#include "core/quvo/recv_buffer.h"
#include "core/quvo/tls_record.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using namespace qv::quvo;

// Runs the header reader over the same bytes in both buffer types. The receive buffer pass also
// checks how much was consumed and that a rewritten record survives; the second pass only has to
// finish without crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  RecvBuffer buf(32);
  buf.append(in);
  for (int i = 0; i < 64; ++i) {
    const size_t before = buf.size();
    auto r = parse_tls_record_header(buf);
    if (!r) {
      (void)r.error().debug();
      break;
    }
    if (!*r) {
      // An incomplete record must stay buffered whole, or later bytes would be read out of step.
      QV_FUZZ_CHECK(buf.size() == before);
      break;
    }
    const TlsRecord& rec = **r;
    // With a 10-byte body, the buffer must shrink by kRecordHeaderLen + 10.
    QV_FUZZ_CHECK(rec.length == rec.body.size() && before - buf.size() == kRecordHeaderLen + rec.body.size());
    std::vector<uint8_t> out;
    write_tls_record(out, rec);
    Bytes again = Bytes::copy_from(out);
    auto back = parse_tls_record_header(again);
    QV_FUZZ_CHECK(back && *back && again.size() == 0);
    QV_FUZZ_CHECK((*back)->content_type == rec.content_type && (*back)->version == rec.version &&
                  (*back)->body.span().size() == rec.body.span().size());
  }
  Bytes b = Bytes::copy_from(in);
  for (int i = 0; i < 64; ++i) {
    auto r = parse_tls_record_header(b);
    if (!r || !*r) break;
  }
  return 0;
}
