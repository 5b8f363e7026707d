// Frames out of a receive buffer and out of an opened record; every frame
// read is written again and must read back the same.
#include "core/quvo/frame.h"
#include "core/quvo/recv_buffer.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using namespace qv::quvo;

static void check_round_trip(const Frame& f) {
  std::vector<uint8_t> out;
  auto w = write_frame(f.stream_id, f.frame_type, f.payload.span(), f.tag, f.padding_len, out);
  QV_FUZZ_CHECK(w.has_value());
  RecvBuffer again;
  again.append(out);
  auto r = parse_frame(again);
  QV_FUZZ_CHECK(r.has_value() && r->has_value());
  const Frame& g = **r;
  QV_FUZZ_CHECK(g.stream_id == f.stream_id && g.frame_type == f.frame_type && g.tag == f.tag);
  QV_FUZZ_CHECK(g.payload.span().size() == f.payload.span().size());
  QV_FUZZ_CHECK(std::equal(g.payload.span().begin(), g.payload.span().end(), f.payload.span().begin()));
  QV_FUZZ_CHECK(g.padding_len == f.padding_len && again.empty());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  {
    RecvBuffer buf(64);
    buf.append(in);
    for (int i = 0; i < 64; ++i) {
      const size_t before = buf.size();
      auto r = parse_frame(buf);
      if (!r) {
        QV_FUZZ_CHECK(buf.size() == before);  // an unknown type leaves the buffer alone
        break;
      }
      if (!*r) {
        QV_FUZZ_CHECK(buf.size() == before);
        break;
      }
      QV_FUZZ_CHECK(buf.size() < before);
      check_round_trip(**r);
    }
  }
  {
    Bytes b = Bytes::copy_from(in);
    for (int i = 0; i < 64; ++i) {
      auto r = parse_frame(b);
      if (!r || !*r) break;
      (void)r->value().payload.span();
    }
  }
  return 0;
}
