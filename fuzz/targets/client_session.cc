// The client session fed by a hostile node: the client runtime loop opens
// one to four flows on a session whose leg is a pair of queues this target
// holds (the node announced CONNECT acknowledgements), and a directory
// exchange stream waits for its reply; then every frame the node sends comes
// from the input and goes through the leg's frame dispatch. Checks: every
// flow's CONNECT goes out once on its own stream; a flow is reported open
// only after the node answered its stream; the bytes a flow receives are
// exactly, in order, the Data and UdpData payloads the node addressed to its
// stream (never a control text, a gossip reply or another stream's bytes),
// all of them while the node did not close it; the directory stream gets
// its own data and gossip replies, never a control text.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/runtime/client.h"
#include "core/net/directory/gossip.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using namespace qv::net;
using namespace std::chrono_literals;
using quvo::FrameType;

namespace {

struct Flow {
  uint64_t conn = 0;
  uint32_t stream = 0;
  std::string sent;  // what the node addressed to the stream
  std::string got;   // what the engine was handed
  bool answered = false;
  bool opened = false;
  bool closed_by_node = false;
  bool ended = false;  // the engine heard the stream end
};

asio::awaitable<void> session(fuzz::Input& in) {
  Muxer m = create_muxer("0123456789abcdef0123456789abcdef");
  m.acks_supported->store(1);
  auto [ctl_tx, ctl_rx] = leg_channel(1024);
  auto [data_tx, data_rx] = leg_channel(1024);
  register_tcp_leg(m, 0, ctl_tx, data_tx);
  auto [cmd_tx, cmd_rx] = rt::channel<EngineCommand>(64);
  auto [ev_tx, ev_rx] = rt::channel<EngineCommand>(4096);
  StreamRegistry reg;
  ClientRuntimeTimings t;
  t.open_deadline = 60s;
  t.retry_interval = 60s;
  auto loop = rt::spawn(client_runtime_loop(reg, std::move(cmd_rx), m, std::move(ev_tx), false, t));

  const size_t flows_wanted = 1 + in.byte() % 4;
  std::vector<Flow> flows(flows_wanted);
  std::map<uint32_t, size_t> by_stream;
  for (size_t i = 0; i < flows.size(); ++i) {
    flows[i].conn = 100 + i;
    EngineCommand c;
    c.connection_id = flows[i].conn;
    c.dst_ip = {10, 0, 0, static_cast<uint8_t>(5 + i)};
    c.dst_port = 443;
    c.kind = CommandKind::Connect;
    (void)co_await cmd_tx.send(std::move(c));
    // Its CONNECT, the next frame on the leg.
    auto f = co_await rt::timeout(5s, ctl_rx.recv());
    QV_FUZZ_CHECK(f && *f && (*f)->frame_type == FrameType::Connect);
    flows[i].stream = (*f)->stream_id;
    QV_FUZZ_CHECK(!by_stream.contains(flows[i].stream) && flows[i].stream != 0);
    by_stream[flows[i].stream] = i;
  }
  // A directory exchange's own stream.
  const uint32_t dir_id = allocate_stream_id(m);
  auto [dir_tx, dir_rx] = rt::channel<Bytes>(4096);
  open_stream(m, dir_id, std::move(dir_tx), kNodeBacklogBudget, StreamKind::Directory);
  std::multiset<std::string> dir_may_get;  // its data, and gossip that may be a reply

  auto take_events = [&] {
    while (auto e = ev_rx.try_recv()) {
      auto it = std::find_if(flows.begin(), flows.end(), [&](const Flow& f) { return f.conn == e->connection_id; });
      QV_FUZZ_CHECK(it != flows.end());
      switch (e->kind) {
        case CommandKind::ConnectOpened:
          QV_FUZZ_CHECK(it->answered && !it->opened);
          it->opened = true;
          break;
        case CommandKind::Data:
          it->got.append(reinterpret_cast<const char*>(e->payload.data()), e->payload.size());
          QV_FUZZ_CHECK(it->sent.starts_with(it->got));
          break;
        default:
          it->ended = true;
          break;
      }
    }
  };

  auto ctx = share_dispatch_context(dispatch_context_new(m, nullptr));
  for (int steps = 0; !in.empty() && steps < 64; ++steps) {
    const uint8_t op = in.byte();
    const uint8_t sel = in.byte();
    const auto payload = in.run(300);
    uint32_t stream;
    switch (sel % 8) {
      case 0: stream = 0; break;
      case 1: stream = dir_id; break;
      case 2: stream = sel; break;
      default: stream = flows[sel % flows.size()].stream; break;
    }
    quvo::Frame frame{.stream_id = stream, .frame_type = static_cast<FrameType>(op % 14),
                      .payload = Bytes::copy_from(payload)};
    // Known texts often enough: acknowledgements and control answers.
    if (frame.frame_type == FrameType::Heartbeat && (op & 0x80)) {
      static const std::string_view texts[] = {kConnectOpenAck, kConnectErrAck, kConnectAckAnnounce, "PONG",
                                               "QUVO-MESH2-READY", "CAPS:v4=1;v6=0", "PING"};
      frame.payload = Bytes::copy_from(texts[(op >> 4) % 7]);
    }
    auto it = by_stream.find(stream);
    if (it != by_stream.end()) {
      Flow& f = flows[it->second];
      const FrameType ft = frame.frame_type;
      if (ft == FrameType::Data || ft == FrameType::UdpData) {
        f.sent.append(reinterpret_cast<const char*>(payload.data()), payload.size());
      }
      if (ft == FrameType::Heartbeat || ft == FrameType::Close) f.answered = true;
      if (ft == FrameType::Close) f.closed_by_node = true;
    }
    if (stream == dir_id) {
      const FrameType ft = frame.frame_type;
      if (ft == FrameType::Data || ft == FrameType::UdpData || ft == FrameType::PeerGossip) {
        dir_may_get.insert(std::string(fuzz::as_text(payload)));
      }
    }
    co_await dispatch_frames(ctx, std::move(frame));
    take_events();
  }
  // Everything addressed to an open flow the node never closed reaches it.
  for (Flow& f : flows) {
    if (!f.opened || f.closed_by_node || f.ended) continue;
    for (int i = 0; i < 500 && f.got.size() < f.sent.size() && !f.ended; ++i) {
      co_await rt::sleep_for(2ms);
      take_events();
    }
    if (!f.ended) QV_FUZZ_CHECK(f.got == f.sent);
  }
  // The directory stream holds its data and gossip replies, never a text.
  while (auto b = dir_rx.try_recv()) {
    auto found = dir_may_get.find(std::string(b->as_string_view()));
    QV_FUZZ_CHECK(found != dir_may_get.end());
    dir_may_get.erase(found);
  }

  cmd_tx = rt::Sender<EngineCommand>();
  mark_session_over(m);
  (void)co_await rt::timeout(5s, loop.join());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    init_global_from_mtu(1500);
    return true;
  }();
  (void)init;
  fuzz::Input in(data, size);
  rt::block_on(session(in));
  return 0;
}
