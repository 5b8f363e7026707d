// The adapter's life and the reader and writer tasks over the in-memory Wintun.

#include "client/tun/adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/rt/rt.h"
#include "client/net/test_log.h"
#include "platform/tun/fake_wintun.h"

namespace qv::client::tun {
namespace {

using namespace std::chrono_literals;
using platform::tun::FakeWintun;
using platform::tun::WinError;
using Op = FakeWintun::Op;

// Swaps the process-wide loader for one that returns an in-memory fake, so device creation and
// removal run without a real adapter.
class AdapterTest : public ::testing::Test {
 protected:
  // Drains log lines left by earlier tests, then installs a loader that captures the fake by
  // value, which keeps it alive as long as the slot holds the loader. The first test also calls
  // this by hand to put the fake back.
  void SetUp() override {
    logs_.take();
    set_wintun_loader([f = fake_](std::string_view) -> std::expected<std::shared_ptr<platform::tun::Wintun>, std::string> {
      return f;
    });
  }
  // The loader slot outlives the test, so without this a later test in the process would get this
  // fixture's fake.
  void TearDown() override { set_wintun_loader([](std::string_view lib) { return platform::tun::load_wintun(lib); }); }
  std::vector<std::string> lines() { return logs_.take(); }
  static bool has(const std::vector<std::string>& ls, std::string_view text) {
    for (const auto& l : ls)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  client::testing::LogCapture& logs_ = client::testing::LogCapture::get();
  std::shared_ptr<FakeWintun> fake_ = std::make_shared<FakeWintun>();
};

// Runs three starts in turn: no adapter, a library that fails to load, and an existing adapter.
// Each lines() call drains the capture, so each check sees just the lines logged since the last
// one.
TEST_F(AdapterTest, StaleRemovalLogsWhenNothingIsLeftAndRemovesALeftover) {
  remove_stale_adapter();
  auto ls = lines();
  EXPECT_TRUE(has(ls, "Не удалось очистить старый Wintun-адаптер quil0: WintunOpenAdapter failed:")) << ls.size();
  EXPECT_TRUE(has(ls, "(не критично, пробуем создать заново)"));
  // Nothing left over is no failure; a library that will not load is.
  EXPECT_TRUE(has(ls, R"("level":"DEBUG")")) << ls.front();
  EXPECT_FALSE(has(ls, R"("level":"ERROR")"));
  set_wintun_loader([](std::string_view) -> std::expected<std::shared_ptr<platform::tun::Wintun>, std::string> {
    return std::unexpected(std::string("LoadLibraryExW failed"));
  });
  remove_stale_adapter();
  ls = lines();
  EXPECT_TRUE(has(ls, R"("level":"ERROR")")) << ls.size();
  EXPECT_TRUE(has(ls, "Не удалось очистить старый Wintun-адаптер quil0: LoadLibraryExW failed"));
  SetUp();

  fake_->add_existing_adapter("quil0");
  remove_stale_adapter();
  EXPECT_FALSE(has(lines(), "Не удалось очистить"));
  EXPECT_FALSE(fake_->adapter_exists("quil0"));
  EXPECT_EQ(fake_->open_adapters(), 0);
}

TEST_F(AdapterTest, CreationFailureIsLoggedAndReturnedAndEachDeviceHasAFreshGuid) {
  fake_->set_failure(Op::Create, WinError{5, "Access is denied."});
  EngineConfig cfg;
  auto bad = create_tun_device(cfg);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("Access is denied."), std::string::npos);
  EXPECT_TRUE(has(lines(), "Failed to create TUN device: " + bad.error()));

  fake_->set_failure(Op::Create, std::nullopt);
  auto a = create_tun_device(cfg);
  ASSERT_TRUE(a) << a.error();
  a->reset();
  auto b = create_tun_device(cfg);
  ASSERT_TRUE(b) << b.error();
  const auto guids = fake_->created_guids();
  // Two, not three: the refused creation left no GUID behind.
  ASSERT_EQ(guids.size(), 2u);
  EXPECT_NE(guids[0], guids[1]);
  EXPECT_EQ(fake_->open_adapters(), 1) << "the first device's adapter closed with it";
  EXPECT_EQ(fake_->open_sessions(), 1);
  b->reset();
  EXPECT_EQ(fake_->open_adapters(), 0);
  EXPECT_FALSE(fake_->adapter_exists("quil0"));
}

TEST_F(AdapterTest, ReaderPausesOnAFullChannelAndLosesNothing) {
  auto dev = create_tun_device(EngineConfig{});
  ASSERT_TRUE(dev);
  auto halves = (*dev)->split();
  ASSERT_TRUE(halves);
  // Each packet keeps its own checksum mark, set or not.
  auto marked = [](uint8_t i) { return i % 3 == 1; };
  // Marks packets 1 and 4 (i % 3 == 1). Lengths run from 10 to 15 and each packet is filled with
  // its own index, so a lost, swapped or cut packet shows in the comparison.
  for (uint8_t i = 0; i < 6; ++i) fake_->inject(std::vector<uint8_t>(10 + i, i), marked(i));
  auto [tx, rx] = rt::channel<TunInPacket>(2);
  auto reader = rt::spawn(tun_reader_task(std::move(halves->first), tx));
  tx = {};
  // Polls for at most 400 × 5 ms = 2 s. With capacity 2, the third packet then sits in the
  // reader's pending send.
  for (int i = 0; i < 400 && rx.len() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(rx.len(), 2u) << "the channel fills up to its capacity and the reader waits";
  for (uint8_t i = 0; i < 6; ++i) {
    auto p = rt::block_on(rx.recv());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bytes, std::vector<uint8_t>(10 + i, i));
    EXPECT_EQ(p->checksum_verified, marked(i)) << int(i);
  }
  // The engine loop going away ends the reader at its next send, silently.
  rx = {};
  // The receiver is gone, so this packet makes the waiting read return and its send fail, which
  // ends the task.
  fake_->inject({1, 2, 3});
  ASSERT_TRUE(rt::block_on(reader.join()));
  EXPECT_FALSE(has(lines(), "FATAL"));
}

// A large packet leaves in the buffer it was read into, and the next read
// goes into a buffer the stack gave back; a small one is copied out, so a
// 64 KiB buffer never carries a few bytes. Sizes on both sides of the line.
TEST_F(AdapterTest, ALargePacketLeavesInItsReadBufferAndTheNextReadTakesAPooledOne) {
  auto dev = create_tun_device(EngineConfig{});
  ASSERT_TRUE(dev);
  auto halves = (*dev)->split();
  ASSERT_TRUE(halves);
  auto pool = std::make_shared<BufferPool>();
  TunPacket given;
  // put() goes by capacity, so the room must be reserved here; the later resize shrinks the size
  // but not the capacity.
  given.reserve(kReaderBufferRoom);
  given.assign(kReaderBufferSize, 0xEE);
  given.resize(kHandOverMin);  // as the stack gives it back: its last packet's size
  // Moving a vector keeps its storage, so this address can be recognised when the buffer comes out
  // as a packet.
  const uint8_t* given_at = given.data();
  pool->put(std::move(given));
  ASSERT_EQ(pool->size(), 1u);
  // With the line at 32768: packet 0 (32768) leaves in the reader's first buffer, and the pooled
  // one replaces it. Packet 1 (32767) is read into that and copied out, so packet 2 (32775) still
  // lands in it and leaves with it. Packet 3 (60) is copied from a fresh buffer, as the pool is
  // empty by then.
  const std::vector<size_t> sizes = {kHandOverMin, kHandOverMin - 1, kHandOverMin + 7, 60};
  for (size_t i = 0; i < sizes.size(); ++i) fake_->inject(std::vector<uint8_t>(sizes[i], uint8_t(i + 1)));
  auto [tx, rx] = rt::channel<TunInPacket>(8);
  auto reader = rt::spawn(tun_reader_task(std::move(halves->first), tx, pool));
  tx = {};
  std::vector<TunPacket> got;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto p = rt::block_on(rx.recv());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bytes, std::vector<uint8_t>(sizes[i], uint8_t(i + 1))) << i;
    got.push_back(std::move(p->bytes));
  }
  EXPECT_GE(got[0].capacity(), kReaderBufferSize) << "the first packet is the reader's own buffer";
  EXPECT_LT(got[1].capacity(), kHandOverMin) << "a small packet is copied out";
  EXPECT_EQ(got[2].data(), given_at) << "the read after a hand-over went into the pooled buffer";
  EXPECT_LT(got[3].capacity(), kHandOverMin);
  EXPECT_EQ(pool->size(), 0u);
  rx = {};
  fake_->inject({1, 2, 3});
  ASSERT_TRUE(rt::block_on(reader.join()));
}

// Long jobs on every thread of the runtime's blocking pool (lookups,
// downloads, routing) must not stop reads from the adapter.
TEST_F(AdapterTest, ReaderKeepsReadingWhileTheBlockingPoolIsBusy) {
  auto dev = create_tun_device(EngineConfig{});
  ASSERT_TRUE(dev);
  auto halves = (*dev)->split();
  ASSERT_TRUE(halves);
  std::atomic<bool> release{false};
  std::atomic<int> busy{0};
  // Twice the larger of 4 and the hardware thread count: 8 threads give 16 jobs, and the wait
  // below ends once 8 are running.
  const int jobs = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) * 2;
  std::vector<rt::JoinHandle<void>> blockers;
  // Parameters, not captures: the coroutine outlives the lambda object.
  auto job = [](std::atomic<bool>* release, std::atomic<int>* busy) -> asio::awaitable<void> {
    auto hold = rt::spawn_blocking([release, busy] {
      busy->fetch_add(1);
      while (!release->load()) std::this_thread::sleep_for(5ms);
    });
    co_await std::move(hold);
  };
  for (int i = 0; i < jobs; ++i) blockers.push_back(rt::spawn(job(&release, &busy)));
  for (int i = 0; i < 400 && busy.load() < static_cast<int>(std::max(4u, std::thread::hardware_concurrency())); ++i)
    std::this_thread::sleep_for(5ms);

  auto [tx, rx] = rt::channel<TunInPacket>(kTunInCapacity);
  auto reader = rt::spawn(tun_reader_task(std::move(halves->first), tx));
  tx = {};
  std::this_thread::sleep_for(50ms);  // the reader finds the ring empty and waits
  fake_->inject({1, 2, 3});
  std::optional<TunInPacket> got;
  // Polls for at most 1000 × 10 ms = 10 s, so a stalled reader fails the expectation below instead
  // of hanging the test.
  for (int i = 0; i < 1000 && !got; ++i) {
    if (auto p = rx.try_recv()) got = std::move(*p);
    else std::this_thread::sleep_for(10ms);
  }
  // EXPECT rather than ASSERT: the jobs hold pointers to release and busy on this stack, so the
  // test must reach the joins below before it returns.
  EXPECT_TRUE(got) << "a packet read while every blocking thread is taken";
  if (got) {
    EXPECT_EQ(got->bytes, (TunPacket{1, 2, 3}));
  }
  // Set before the joins, which would otherwise wait on jobs that loop until they see it.
  release = true;
  for (auto& b : blockers) rt::block_on(b.join());
  rx = {};
  fake_->inject({4});
  (void)rt::block_on(reader.join());
}

TEST_F(AdapterTest, ReaderDiesOnAReadError) {
  auto dev = create_tun_device(EngineConfig{});
  ASSERT_TRUE(dev);
  auto halves = (*dev)->split();
  auto [tx, rx] = rt::channel<TunInPacket>(kTunInCapacity);
  fake_->set_failure(Op::Receive, WinError{6, "The handle is invalid."});
  auto reader = rt::spawn(tun_reader_task(std::move(halves->first), tx));
  ASSERT_TRUE(rt::block_on(reader.join()));
  EXPECT_TRUE(has(lines(), "FATAL: TUN Reader task died: The handle is invalid."));
}

TEST_F(AdapterTest, WriterEndsOnClosedChannelOrFailedWrite) {
  struct Case {
    const char* name;
    std::optional<WinError> failure;
  };
  for (const Case& c : {Case{"closed channel", std::nullopt},
                        Case{"send ring full", WinError{platform::tun::kErrorBufferOverflow, "ring full"}}}) {
    SCOPED_TRACE(c.name);
    // A fake per case keeps the sent count and the injected failure of one case out of the next.
    auto fake = std::make_shared<FakeWintun>();
    set_wintun_loader([fake](std::string_view) -> std::expected<std::shared_ptr<platform::tun::Wintun>, std::string> {
      return fake;
    });
    auto dev = create_tun_device(EngineConfig{});
    ASSERT_TRUE(dev);
    auto halves = (*dev)->split();
    auto [tx, rx] = rt::channel<TunPacket>(kTunOutCapacity);
    auto [ftx, frx] = rt::oneshot<std::string>();
    auto writer = rt::spawn(tun_writer_task(std::move(halves->second), std::move(rx), std::move(ftx)));
    ASSERT_TRUE(tx.try_send(TunPacket{0x45, 1, 2}));
    // The first packet must be through before the failure is set, or it could be the one refused
    // and the sent count of 1 below would not hold.
    ASSERT_TRUE(fake->wait_sent(1, 2000));
    fake->set_failure(Op::Allocate, c.failure);
    if (c.failure) {
      // Parentheses make 77 bytes of 0x45, a length that stands out in the logged packet_len;
      // braces would make two bytes.
      ASSERT_TRUE(tx.try_send(TunPacket(77, 0x45)));
    } else {
      tx = {};
    }
    ASSERT_TRUE(rt::block_on(writer.join()));
    // The writer has ended, so this has its answer: the error text, or nothing because the sender
    // was dropped unsent.
    auto report = rt::block_on(frx.recv());
    auto ls = lines();
    EXPECT_TRUE(has(ls, "TUN Writer task stopped"));
    EXPECT_EQ(fake->sent().size(), 1u);
    if (c.failure) {
      ASSERT_TRUE(report);
      EXPECT_EQ(*report, "ring full");
      EXPECT_TRUE(has(ls, "TUN Writer failed to write packet; stopping"));
      EXPECT_TRUE(has(ls, "\"packet_len\":77"));
    } else {
      EXPECT_FALSE(report) << "a closed channel reports no error";
      EXPECT_FALSE(has(ls, "TUN Writer failed"));
    }
  }
}

TEST_F(AdapterTest, WriterHandsWhatIsQueuedToTheDeviceInOneBatch) {
  auto fake = std::make_shared<FakeWintun>();
  set_wintun_loader([fake](std::string_view) -> std::expected<std::shared_ptr<platform::tun::Wintun>, std::string> {
    return fake;
  });
  auto dev = create_tun_device(EngineConfig{});
  ASSERT_TRUE(dev);
  auto halves = (*dev)->split();
  auto [tx, rx] = rt::channel<TunPacket>(kTunOutCapacity);
  auto [ftx, frx] = rt::oneshot<std::string>();
  std::vector<TunPacket> queued;
  // Queued before the writer starts, so its first recv finds one packet and try_recv the other
  // four.
  for (uint8_t i = 0; i < 5; ++i) {
    queued.push_back(TunPacket{0x45, i, i});
    ASSERT_TRUE(tx.try_send(queued.back()));
  }
  auto writer = rt::spawn(tun_writer_task(std::move(halves->second), std::move(rx), std::move(ftx)));
  ASSERT_TRUE(fake->wait_sent(5, 2000));
  EXPECT_EQ(fake->sent(), queued);
  // One element of value 5: a single batch of five packets, not five batches of one.
  EXPECT_EQ(fake->send_batches(), std::vector<size_t>{5});
  tx = {};
  ASSERT_TRUE(rt::block_on(writer.join()));
}

}  // namespace
}  // namespace qv::client::tun
