/*
 * Runs the real client handshake against a scripted server in the same process, over loopback TCP,
 * and checks what both sides ended up with. run_handshake blocks on run_async, which spawns
 * serve_one to accept and answer, connects, drives perform_handshake and then joins the server
 * task. The HsRun it returns carries the client's result, the server's result and the client's
 * elapsed time. The success tests look at the auth text the server read and at data that arrived
 * right after the ChangeCipherSpec; the failure table pairs each server misbehaviour with the
 * error and the timing the client must report.
 */
#include "core/net/connection/runtime/handshake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "base/rt/rt.h"
#include "core/quvo/codec.h"
#include "core/tlseng/builtin_profiles.h"
#include "node/handshake_server.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using Tcp = asio::ip::tcp;


// Accepts one connection on loopback and plays `script` on it; the client
// side runs the real handshake driver.
struct HsRun {
  std::expected<HandshakeResult, TunnelError> client;
  // Stays empty when joining the server task fails, so the tests check the optional before the
  // expected inside it.
  std::optional<std::expected<node::AcceptedLeg, std::string>> server;
  // Covers perform_handshake alone; listening and the TCP connect happen before the clock starts.
  std::chrono::milliseconds took;
};

// The acceptor is taken by reference, so the caller's frame must outlive this task; run_async
// ensures that on its normal path by joining before it returns. The script and config come by
// value because the coroutine runs on its own after the spawn.
asio::awaitable<std::expected<node::AcceptedLeg, std::string>> serve_one(Tcp::acceptor& acc, node::HandshakeScript script,
                                                                   responder::ResponderConfig cfg) {
  Tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  co_return co_await node::answer_handshake(std::move(s), std::move(cfg), std::move(script));
}

asio::awaitable<HsRun> run_async(node::HandshakeScript script, HandshakeTimings timings, uint32_t leg_id,
                                 std::optional<crypto::StaticKeyMaterial> client_key,
                                 responder::ResponderConfig server_config) {
  // Port 0 lets the kernel pick a free port, which is read back on the next line. The acceptor
  // already listens once constructed, so the connect below can complete even if the server task
  // has not reached its accept yet.
  Tcp::acceptor acc(rt::executor(), Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acc.local_endpoint().port();
  auto server_task = rt::spawn(serve_one(acc, std::move(script), std::move(server_config)));
  Tcp::socket sock(rt::executor());
  co_await sock.async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  HandshakeInputs in;
  in.hello_template = tls::default_hello_template();
  in.server_name = "cdn.example.net";
  in.static_key = std::move(client_key);
  in.session_id = "0123456789abcdef0123456789abcdef";
  in.leg_id = leg_id;
  in.token = "tok-en";
  const auto start = std::chrono::steady_clock::now();
  auto r = co_await perform_handshake(std::move(sock), std::move(in), timings);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Only a successful result has a socket to close, because the original was moved into
  // perform_handshake.
  if (r) r->socket.close();  // lets a draining server end
  auto sr = co_await server_task.join();
  HsRun out{std::move(r), std::nullopt, took};
  if (sr) out.server = std::move(*sr);
  co_return out;
}

// Synchronous entry point for the tests. The default leg id 3 is what shows up between the colons
// of the auth text when a test does not choose its own.
HsRun run_handshake(node::HandshakeScript script, HandshakeTimings timings, uint32_t leg_id = 3,
                    std::optional<crypto::StaticKeyMaterial> client_key = std::nullopt,
                    responder::ResponderConfig server_config = {}) {
  return rt::block_on(run_async(std::move(script), timings, leg_id, std::move(client_key), std::move(server_config)));
}

TEST(Handshake, AuthTextAndDataBehindChangeCipherSpecReachTheReader) {
  node::HandshakeScript script;
  script.frames_behind_ccs.push_back({7, quvo::FrameType::Data, Bytes::copy_from(std::string_view("early bytes"))});
  HsRun r = run_handshake(std::move(script), {});
  ASSERT_TRUE(r.client.has_value()) << r.client.error().display();
  ASSERT_TRUE(r.server && r.server->has_value());
  EXPECT_EQ((*r.server)->auth_text, "0123456789abcdef0123456789abcdef:3:tok-en");

  // The sealed frame came in the same segment as the ChangeCipherSpec: it
  // must be in the leftover bytes and open with the client's codec.
  std::vector<quvo::Frame> frames;
  // Decoding with the codec and the buffer from the same result checks that they fit together: the
  // frame opens only if the handshake left its bytes whole and the receive state ready for the
  // first frame.
  ASSERT_TRUE(r.client->rx.decode_available(r.client->leftover, frames).has_value());
  // Has to stop the test on failure, since the next lines index the first frame.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].stream_id, 7u);
  EXPECT_EQ(std::string(frames[0].payload.span().begin(), frames[0].payload.span().end()), "early bytes");
}

// Each side gets its half of one fresh key pair. The derived keys are not compared directly; their
// agreement shows in the server getting the expected auth text. Leg id 0 also checks that a zero
// is written out, as ":0:".
TEST(Handshake, StaticKeyClientsMatchTheServersPrk) {
  auto keys = responder::new_static_key_pair();
  responder::ResponderConfig cfg;
  cfg.static_key = std::move(keys.responder);
  HsRun r = run_handshake({}, {}, 0, std::move(keys.client), std::move(cfg));
  ASSERT_TRUE(r.client.has_value()) << r.client.error().display();
  ASSERT_TRUE(r.server && r.server->has_value());
  EXPECT_EQ((*r.server)->auth_text, "0123456789abcdef0123456789abcdef:0:tok-en");
}

// One server behaviour and the error expected from it. The detail is matched by prefix only, so a
// row can leave out text that varies, such as what follows "TLS error: ". Rows with empty timings
// use the defaults of 10 s per read and 20 s overall.
struct FailureRow {
  const char* name;
  node::HandshakeMode mode;
  HandshakeTimings timings;
  std::string_view code;
  const char* title;
  const char* detail_prefix;
};

TEST(Handshake, FailureRows) {
  // Two rows share a code with the "closed at accept" row although that one is a disconnect, so
  // the title and detail are what tell a timeout from an EOF. The silent row sets 1500 ms per read
  // under 5000 ms overall, which makes the read deadline the first to expire.
  const FailureRow rows[] = {
      {"silent after ServerHello", node::HandshakeMode::Silent, {1500ms, 5000ms}, codes::kInfraTimeout,
       "Таймаут handshake", "Timeout waiting for ChangeCipherSpec"},
      {"closed at accept", node::HandshakeMode::CloseAtAccept, {}, codes::kInfraTimeout, "Разрыв соединения",
       "EOF on handshake"},
      {"garbage", node::HandshakeMode::Garbage, {}, codes::kNetTlsTamper, "Ошибка TLS", "TLS error: "},
      // Each byte comes well inside the per-read deadline: only the overall
      // deadline ends it.
      {"trickle", node::HandshakeMode::Trickle, {400ms, 1000ms}, codes::kInfraTimeout, "Таймаут handshake",
       "Handshake read timeout"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    node::HandshakeScript script;
    script.mode = row.mode;
    script.trickle_interval = 50ms;
    HsRun r = run_handshake(std::move(script), row.timings);
    ASSERT_FALSE(r.client.has_value());
    EXPECT_EQ(r.client.error().code, row.code);
    EXPECT_EQ(r.client.error().title, row.title);
    EXPECT_TRUE(r.client.error().detail.starts_with(row.detail_prefix)) << r.client.error().detail;
    if (row.mode == node::HandshakeMode::Trickle) {
      // The overall deadline is 1000 ms, so 950 ms allows a little timer slack while staying far
      // above the 400 ms read deadline. The loose upper bound tolerates a slow machine yet still
      // proves that the trickle did not keep the handshake going.
      EXPECT_GE(r.took, 950ms);
      EXPECT_LT(r.took, 3000ms);
    }
    if (row.mode == node::HandshakeMode::Silent) {
      // 10 ms of slack below the 1500 ms read deadline.
      EXPECT_GE(r.took, 1490ms);
    }
  }
}

}  // namespace
}  // namespace qv::net
