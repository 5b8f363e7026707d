// How a node answers a CONNECT: once open, or refused and closed.

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/test_util.h"

namespace qv::net {
namespace {

using FT = quvo::FrameType;

// Fixture around a muxer with one TCP leg. The test keeps the receiver of the leg's control
// channel, so the answers to a CONNECT can be read back as text. open() sets up a stream and
// sent() reports the frames.
class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = create_muxer("answers", testing::fast_timings());
    m_.acks_supported->store(1);
    auto [c, crx] = leg_channel(64);
    auto [d, drx] = leg_channel(64);
    rx_ = std::move(crx);
    register_tcp_leg(m_, 1, c, d);
  }
  // Registers the close signal as well as the stream, since the tests look up the settled state
  // there. The returned token lets a test see or cause the stream's teardown.
  rt::CancellationToken open(uint32_t id) {
    register_close_signal(*m_.close_signals, id, 0, {});
    auto [tx, rx] = rt::channel<Bytes>(4);
    return open_stream(m_, id, std::move(tx), kNodeBacklogBudget);
  }
  // Control frames sent so far, as "type:payload".
  std::vector<std::string> sent() {
    // Drains the queue into seen_, so the result accumulates over a test and later expectations
    // list the earlier frames too.
    while (auto f = rx_.try_recv())
      seen_.push_back(std::to_string(static_cast<int>(f->frame_type)) + ":" + testing::text(f->payload));
    return seen_;
  }
  Muxer m_;
  LegReceiver rx_;
  std::vector<std::string> seen_;
};

// The number before the colon is the frame type's value; the close frame has an empty payload, so
// nothing follows its colon.
const std::string kOpen = "3:QUVO-CONNECT-OPEN-V1", kErr = "3:QUVO-CONNECT-ERR-V1", kClose = "2:";

TEST_F(Answers, OpenIsAcknowledgedOnceAndNeverForAnUnknownStream) {
  open(1);
  rt::block_on(acknowledge_connect_open(m_, 1));
  rt::block_on(acknowledge_connect_open(m_, 1));
  rt::block_on(acknowledge_connect_open(m_, 3));  // never registered
  // Three calls leave one frame: the repeat for stream 1 and the call for stream 3 send nothing.
  EXPECT_EQ(sent(), std::vector<std::string>{kOpen});
  // Refusing an acknowledged stream closes it without an error answer.
  rt::block_on(refuse_connect(m_, 1));
  EXPECT_EQ(sent(), (std::vector<std::string>{kOpen, kClose}));
}

TEST_F(Answers, WithoutAcknowledgementsTheLatchStillSettles) {
  m_.acks_supported->store(0);
  open(5);
  rt::block_on(acknowledge_connect_open(m_, 5));
  // No open frame goes out, yet the state still moves to kOpened. That is why the refusal below
  // sends a close without an error answer.
  EXPECT_EQ(lookup_stream_close_signal(*m_.close_signals, 5)->state.load(), CloseSignal::kOpened);
  rt::block_on(refuse_connect(m_, 5));
  EXPECT_EQ(sent(), std::vector<std::string>{kClose});
}

TEST_F(Answers, RefuseAndCloseSkipsTheAnswerForATornDownStream) {
  auto live = open(7);
  rt::block_on(refuse_and_close_stream(m_, 7, live));
  // A stream not yet acknowledged gets the error answer first and the close after it.
  EXPECT_EQ(sent(), (std::vector<std::string>{kErr, kClose}));
  EXPECT_FALSE(m_.streams->contains(7));
  EXPECT_TRUE(live.is_cancelled());

  auto gone = open(9);
  // Cancelling the token beforehand stands for a stream torn down before its refusal arrives.
  gone.cancel();
  rt::block_on(refuse_and_close_stream(m_, 9, gone));
  // The two frames counted are those of stream 7, kept in seen_.
  EXPECT_EQ(sent().size(), 2u);  // nothing more
  EXPECT_FALSE(m_.streams->contains(9));
  // The close signal can still be looked up after the stream's entry is gone, and it has settled
  // as closed.
  EXPECT_EQ(lookup_stream_close_signal(*m_.close_signals, 9)->state.load(), CloseSignal::kClosed);
}

}  // namespace
}  // namespace qv::net
