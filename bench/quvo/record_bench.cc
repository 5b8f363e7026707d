// Record-layer round trip per suite against the raw AEAD of the same suite,
// measured batch by batch in the same loop.
//
// Each iteration runs one batch of the reference and one of the subject, in
// alternating order, so both see the same machine state:
// - reference: the suite's raw AEAD sealing N bodies in place, then opening
//   them in place (no copies, nonces from the counter as the record layer
//   takes them);
// - subject: the send codec sealing N records of one Data frame each
//   (build_tls_record), then the receive codec opening them in the read
//   buffer and cutting out their frames (decode_available). Moving the sealed
//   bytes into the read buffer stands for the socket and is not timed.
//
// Counters: vs_raw is the reference's seal+open time over the subject's for
// the same bytes (1.0 = as fast as the raw cipher); seal_vs_raw and
// open_vs_raw split it by direction. Each is the median over the iterations
// of the ratio within one iteration, so a batch slowed by another process
// moves it little.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/random.h"
#include "core/crypto/aead/suite.h"
#include "core/quvo/codec.h"

namespace {

using qv::crypto::DataCipher;
using qv::crypto::KeySlot;
using qv::crypto::RecordCipher;
using namespace qv::quvo;
using Clock = std::chrono::steady_clock;

KeySlot slot_of(uint8_t seed) {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed + i);
  return KeySlot(a);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Records per batch: about 64 KiB of bodies, so that the subject's send and
// read buffers together stay in a core's cache as the reference's one does.
size_t batch_of(size_t body) { return std::max<size_t>(4, 64 * 1024 / body); }

struct Reference {
  Reference(DataCipher c, size_t body, size_t n)
      : cipher(c), st(*qv::crypto::new_aead_cipher(c, slot_of(1))), iv(slot_of(2)), body(body),
        bufs(n, std::vector<uint8_t>(body, 0x5A)) {}

  void seal_all() {
    const size_t plain = body - 16;
    for (auto& b : bufs) {
      const auto nonce = qv::crypto::xor_packet_number_nonce(iv, counter++, cipher);
      if (!qv::crypto::seal_in_place(st, nonce, {}, {b.data(), plain}, std::span<uint8_t, 16>(b.data() + plain, 16))) {
        std::abort();
      }
    }
    counter -= bufs.size();
  }
  void open_all() {
    for (auto& b : bufs) {
      const auto nonce = qv::crypto::xor_packet_number_nonce(iv, counter++, cipher);
      if (!qv::crypto::open_in_place(st, nonce, {}, b)) std::abort();
    }
  }

  DataCipher cipher;
  qv::crypto::AeadState st;
  KeySlot iv;
  size_t body;
  std::vector<std::vector<uint8_t>> bufs;
  uint64_t counter = 0;
};

struct Subject {
  Subject(DataCipher c, size_t body, size_t n)
      : body(body), n(n),
        frame{1, FrameType::Data, qv::Bytes(std::vector<uint8_t>(body - 16 - kFrameHeaderLen, 0x42))} {
    auto pair = new_codec_pair_with_ladder(RecordCipher(c, slot_of(1), slot_of(2), false),
                                           RecordCipher(c, slot_of(1), slot_of(2), false),
                                           AuthKey(slot_of(3).array()), random_ladder());
    auto [r, t] = split_codecs(pair);
    rx.emplace(std::move(r));
    tx.emplace(std::move(t));
    wire.reserve(n * (body + kRecordHeaderLen));
    frames.reserve(n);
  }

  void seal_all() {
    wire.clear();
    for (size_t i = 0; i < n; ++i) {
      if (!build_tls_record(*tx, FrameTag{}, {&frame, 1}, 0, wire)) std::abort();
    }
  }
  // What the socket does: the sealed bytes land in the reader's buffer.
  void deliver() {
    auto room = read.prepare(wire.size());
    std::memcpy(room.data(), wire.data(), wire.size());
    read.commit(wire.size());
  }
  void open_all() {
    if (!rx->decode_available(read, frames) || frames.size() != n) std::abort();
    benchmark::DoNotOptimize(frames.back().payload.data());
    frames.clear();
  }

  size_t body, n;
  OutboundFrame frame;
  std::optional<TxCodec> tx;
  std::optional<RxCodec> rx;
  WireBuffer wire;
  RecvBuffer read{256 * 1024};
  std::vector<Frame> frames;
};

void BM_RecordRoundTrip(benchmark::State& state) {
  const auto c = static_cast<DataCipher>(state.range(0));
  const size_t body = static_cast<size_t>(state.range(1));
  const size_t n = batch_of(body);
  Reference ref(c, body, n);
  Subject sub(c, body, n);
  // Warm both up (and the subject's buffers to their working size).
  for (int i = 0; i < 8; ++i) {
    ref.seal_all();
    ref.open_all();
    sub.seal_all();
    sub.deliver();
    sub.open_all();
  }
  std::vector<double> both, seal, open;
  double sub_total = 0, ref_total = 0;
  bool subject_first = false;
  for (auto _ : state) {
    double ref_seal = 0, ref_open = 0, sub_seal = 0, sub_open = 0;
    auto run_ref = [&] {
      auto t = Clock::now();
      ref.seal_all();
      ref_seal = seconds_since(t);
      t = Clock::now();
      ref.open_all();
      ref_open = seconds_since(t);
    };
    auto run_sub = [&] {
      auto t = Clock::now();
      sub.seal_all();
      sub_seal = seconds_since(t);
      sub.deliver();
      t = Clock::now();
      sub.open_all();
      sub_open = seconds_since(t);
    };
    if (subject_first) {
      run_sub();
      run_ref();
    } else {
      run_ref();
      run_sub();
    }
    subject_first = !subject_first;
    both.push_back((ref_seal + ref_open) / (sub_seal + sub_open));
    seal.push_back(ref_seal / sub_seal);
    open.push_back(ref_open / sub_open);
    sub_total += sub_seal + sub_open;
    ref_total += ref_seal + ref_open;
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double bytes = static_cast<double>(state.iterations() * n * body);
  state.counters["vs_raw"] = median(both);
  state.counters["seal_vs_raw"] = median(seal);
  state.counters["open_vs_raw"] = median(open);
  state.counters["subject_GBps"] = bytes / sub_total / 1e9;
  state.counters["raw_GBps"] = bytes / ref_total / 1e9;
}

void suites_and_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"suite", "body"});
  for (int64_t c = 0; c <= 4; ++c) {
    for (int64_t body : {16401, 1331}) b->Args({c, body});
  }
}

BENCHMARK(BM_RecordRoundTrip)->Apply(suites_and_sizes)->MinTime(1.0);

// One record's padding drawn from the kernel each time, or from the
// per-thread pool the codec uses (arg 1); sizes are those of a ladder step.
void BM_PaddingDraw(benchmark::State& state) {
  const bool pooled = state.range(0) != 0;
  std::vector<uint8_t> pad(static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    if (pooled) {
      qv::fill_random_pooled(pad);
    } else {
      qv::fill_random(pad);
    }
    benchmark::DoNotOptimize(pad.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pad.size()));
}
BENCHMARK(BM_PaddingDraw)->ArgNames({"pooled", "bytes"})->ArgsProduct({{0, 1}, {64, 320, 640}});

}  // namespace
