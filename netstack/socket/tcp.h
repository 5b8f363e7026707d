#pragma once
// One TCP connection end of the user-space stack: RFC 793 segment processing
// with SACK, window scaling and timestamps (RFC 2018, 7323), RTO and fast
// retransmit, zero-window probes, keep-alive, challenge-ACK limiting
// (RFC 5961), pacing by the congestion controller, delivery-rate samples and
// buffer auto-tuning. Pure computation: the interface supplies the time.
//
// Four faces:
//  - application: tcp_listen / tcp_connect / send_slice / recv_slice /
//    tcp_close / force_tcp_closed and read-outs;
//  - ingress: accepts() then process_tcp_segment(), which may answer with one
//    reply segment;
//  - egress: tcp_dispatch(), at most one segment per call through `emit`;
//  - scheduling: socket_poll_at().

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "base/function_ref.h"
#include "netstack/congestion/congestion_control.h"
#include "netstack/socket/context.h"
#include "netstack/socket/rtt_estimator.h"
#include "netstack/storage/assembler.h"
#include "netstack/storage/ring_buffer.h"
#include "netstack/wire/ip_repr.h"
#include "netstack/wire/tcp.h"

namespace vastrel {

enum class TcpState : std::uint8_t {
  Closed = 0,
  Listen = 1,
  SynSent = 2,
  SynReceived = 3,
  Established = 4,
  FinWait1 = 5,
  FinWait2 = 6,
  CloseWait = 7,
  Closing = 8,
  LastAck = 9,
  TimeWait = 10,
};
// "CLOSED", "SYN-RECEIVED", ...
std::string_view to_string(TcpState s);
// "Closed", "SynReceived", ...
std::string_view debug_name(TcpState s);

// Retransmission / keep-alive / close timer: exactly one of its five states,
// each with only the times it has.
class Timer {
 public:
  struct Idle {
    std::optional<Instant> keep_alive_at;
  };
  struct Retransmit {
    Instant expires_at;
  };
  struct FastRetransmit {};
  struct ZeroWindowProbe {
    Instant expires_at;
    Duration delay;
  };
  struct Close {
    Instant expires_at;
  };
  // In the order of the alternatives.
  enum class Kind : std::uint8_t { Idle, Retransmit, FastRetransmit, ZeroWindowProbe, Close };

  Kind kind() const { return Kind(state_.index()); }
  bool is_idle() const { return std::holds_alternative<Idle>(state_); }
  bool is_zero_window_probe() const { return std::holds_alternative<ZeroWindowProbe>(state_); }
  // Expiry of a Retransmit, ZeroWindowProbe or Close timer; 0 otherwise.
  Instant expires_at() const;

  bool should_retransmit(Instant now) const;
  bool should_keep_alive(Instant now) const;
  bool should_close(Instant now) const;
  bool should_probe_zero_window(Instant now) const;
  // When the socket needs a poll for this timer.
  PollAt poll_at() const;

  // Idle, with the next keep-alive `keep_alive` from now when set.
  void set_for_idle(Instant now, std::optional<Duration> keep_alive);
  // Arms a keep-alive for the next poll, when idle without one.
  void set_keep_alive_due();
  void set_for_retransmit(Instant now, Duration rto);
  void set_for_fast_retransmit() { state_ = FastRetransmit{}; }
  void set_for_zero_window_probe(Instant expires_at, Duration delay) { state_ = ZeroWindowProbe{expires_at, delay}; }
  // Doubles the probe interval (up to `max`) from now.
  void back_off_zero_window_probe(Instant now, Duration max);
  void set_for_close(Instant now, Duration delay) { state_ = Close{now + delay}; }

 private:
  std::variant<Idle, Retransmit, FastRetransmit, ZeroWindowProbe, Close> state_;
};
std::string_view to_string(Timer::Kind k);

// What tests and traces read of the timer.
struct TimerReadout {
  Timer::Kind kind = Timer::Kind::Idle;
  Instant expires_at;
};

struct AckDelayTimer {
  enum class Kind : std::uint8_t { Idle, Waiting, Immediate };
  Kind kind = Kind::Idle;
  Instant expires_at;  // Waiting
};

// One data-carrying segment in flight, for delivery-rate sampling.
struct SentPacketRecord {
  std::uint64_t length = 0;  // sequence space: payload plus SYN/FIN
  Instant sent_at;
  std::uint64_t delivered_at_send = 0;
  Instant delivered_time_at_send;
  SeqNumber seq;
  bool app_limited = false;
};

// (local, remote)
struct TcpTuple {
  IpEndpoint local;
  IpEndpoint remote;
  friend bool operator==(const TcpTuple&, const TcpTuple&) = default;
};

enum class TcpListenError : std::uint8_t { Unaddressable, InvalidState };
enum class TcpConnectError : std::uint8_t { Unaddressable, InvalidState };
enum class TcpSendError : std::uint8_t { InvalidState };
enum class TcpRecvError : std::uint8_t { InvalidState, Finished };

struct TcpReply {
  IpRepr ip;
  TcpRepr tcp;  // carries no payload
};

// The send side of a connection: what is sent and acknowledged, and what the
// peer allows.
struct SendSequence {
  SeqNumber unacked;  // oldest unacknowledged sequence number
  SeqNumber next;     // next sequence number to send
  std::size_t window = 0;  // the peer's receive window, scaled
  std::optional<std::uint8_t> window_scale;  // the peer's, when it sent one
  std::uint16_t mss = 536;  // RFC 9293's default until the peer sends its own
  bool sack_permitted = false;
  // Duplicate-ACK detection.
  std::optional<SeqNumber> last_ack_received;
  std::uint8_t dup_acks = 0;
};

// The receive side: what is received and what was last advertised.
struct ReceiveSequence {
  SeqNumber base;  // sequence number of the first byte held in the receive buffer
  std::optional<SeqNumber> last_ack_sent;
  std::uint16_t last_window_sent = 0;
  std::uint8_t window_shift = 0;  // ours, applied to every window field we send
  std::optional<SeqNumber> last_segment_seq;
  std::uint32_t last_tsval = 0;  // the peer's latest TSval
};

// How fast the application takes received data, for sizing the receive
// buffer of a connection that only receives (its controller sees no data of
// ours, so its BDP stays at the minimum window).
struct ReceiveTuning {
  // Round trip as the time the peer takes to fill a window we advertise:
  // from an answer that moves the edge on until the data reaches that edge.
  // Zero until measured; the smallest sample counts.
  Duration rtt;
  std::optional<Instant> rtt_started;
  SeqNumber rtt_edge;
  // Bytes the application took in the last round trip, and where the
  // current round trip's count began.
  std::size_t space = 0;
  Instant space_at;
  SeqNumber space_base;
  bool space_started = false;
  // Receive buffer these measurements call for (0: none yet).
  std::size_t target = 0;
};

using TcpEmit = qv::FunctionRef<std::expected<void, DispatchError>(const IpRepr&, const TcpRepr&)>;

class TcpSocket {
 public:
  static constexpr std::uint16_t kDefaultMss = 536;
  static constexpr Duration kDefaultAckDelay = Duration::from_millis(10);
  static constexpr Duration kCloseDelay = Duration::from_secs(10);
  static constexpr Duration kChallengeAckInterval = Duration::from_secs(1);
  static constexpr Duration kMaxProbeDelay = Duration::from_secs(60);
  static constexpr std::size_t kAutoTuneMin = 65536;
  static constexpr std::size_t kAutoTuneMax = 2'097'152;
  static constexpr std::uint8_t kDefaultHopLimit = 64;
  // Most lateness a paced sender may make up for with back-to-back segments.
  static constexpr Duration kPacingCatchUp = Duration::from_millis(1);

  TcpSocket(RingBuffer<std::uint8_t> rx_buffer, RingBuffer<std::uint8_t> tx_buffer);

  // --- settings ---
  void set_timeout(std::optional<Duration> d) { timeout_ = d; }
  void set_keep_alive(std::optional<Duration> d);
  void set_ack_delay(std::optional<Duration> d) { ack_delay_ = d; }
  void set_nagle_enabled(bool on) { nagle_ = on; }
  void set_hop_limit(std::optional<std::uint8_t> h) { hop_limit_ = h; }
  void set_tsval_generator(std::function<std::uint32_t()> g) { tsval_generator_ = std::move(g); }
  void set_congestion_control(CongestionControl c) { congestion_ = std::move(c); }
  void set_syn_ack_hold(bool hold) { syn_ack_hold_ = hold; }

  std::optional<Duration> timeout() const { return timeout_; }
  std::optional<Duration> keep_alive() const { return keep_alive_; }
  std::optional<Duration> ack_delay() const { return ack_delay_; }
  bool nagle_enabled() const { return nagle_; }
  std::optional<std::uint8_t> hop_limit() const { return hop_limit_; }
  bool syn_ack_hold() const { return syn_ack_hold_; }
  CongestionControl& congestion_control() { return congestion_; }
  const CongestionControl& congestion_control() const { return congestion_; }

  // --- application side ---
  std::expected<void, TcpListenError> tcp_listen(IpListenEndpoint local);
  // Active open (SYN from `local` to `remote`); the SYN leaves at the next dispatch.
  std::expected<void, TcpConnectError> tcp_connect(const SocketContext& cx, IpEndpoint remote,
                                                   IpEndpoint local);
  std::expected<std::size_t, TcpSendError> send_slice(std::span<const std::uint8_t> data);
  std::expected<std::size_t, TcpRecvError> recv_slice(std::span<std::uint8_t> out);
  // The first up to n received bytes as one contiguous piece, not removed.
  std::expected<std::span<const std::uint8_t>, TcpRecvError> recv_peek(std::size_t n) const;
  // Removes up to n received bytes (after a peek).
  std::expected<std::size_t, TcpRecvError> recv_discard(std::size_t n);
  void tcp_close();
  void force_tcp_closed() { set_tcp_state(TcpState::Closed); }

  bool may_send() const { return state_ == TcpState::Established || state_ == TcpState::CloseWait; }
  bool may_recv() const;
  bool can_send() const { return may_send() && !tx_buffer_.is_full(); }
  bool can_recv() const { return may_recv() && !rx_buffer_.is_empty(); }
  bool is_open() const { return state_ != TcpState::Closed && state_ != TcpState::TimeWait; }

  // --- read-outs ---
  TcpState state() const { return state_; }
  const std::optional<TcpTuple>& tuple() const { return tuple_; }
  const std::optional<IpListenEndpoint>& listen_endpoint() const { return listen_endpoint_; }
  std::size_t recv_queue() const { return rx_buffer_.len(); }
  std::size_t recv_capacity() const { return rx_buffer_.capacity(); }
  std::size_t send_queue() const { return tx_buffer_.len(); }
  std::size_t send_capacity() const { return tx_buffer_.capacity(); }
  std::size_t send_window() const { return tx_buffer_.window(); }
  std::size_t peer_window() const { return snd_.window; }
  std::optional<std::uint8_t> peer_window_scale() const { return snd_.window_scale; }
  std::uint16_t peer_mss() const { return snd_.mss; }
  bool peer_sack() const { return snd_.sack_permitted; }
  std::uint8_t local_window_shift() const { return rcv_.window_shift; }
  const SendSequence& send_sequence() const { return snd_; }
  const ReceiveSequence& receive_sequence() const { return rcv_; }
  SeqNumber send_unacked() const { return snd_.unacked; }
  SeqNumber send_next() const { return snd_.next; }
  SeqNumber recv_base() const { return rcv_.base; }
  // The next byte expected from the peer.
  SeqNumber recv_next() const { return rcv_.base + rx_buffer_.len(); }
  std::size_t bytes_in_flight() const {
    return snd_.next > snd_.unacked ? std::size_t(snd_.next - snd_.unacked) : 0;
  }
  const RttEstimator& rtt() const { return rtte_; }
  Duration rto() const { return rtte_.rto_duration(); }
  TimerReadout timer() const { return TimerReadout{timer_.kind(), timer_.expires_at()}; }
  const AckDelayTimer& ack_delay_timer() const { return ack_delay_timer_; }
  Instant next_send_at() const { return next_send_at_; }
  std::uint8_t dup_ack_count() const { return snd_.dup_acks; }
  std::optional<Instant> remote_last_ts() const { return remote_last_ts_; }
  std::uint32_t last_remote_tsval() const { return rcv_.last_tsval; }
  bool rx_fin_received() const { return rx_fin_received_; }
  const Assembler& assembler() const { return assembler_; }
  const std::deque<SentPacketRecord>& sent_records() const { return sent_records_; }
  std::uint64_t delivered() const { return delivered_; }
  Instant delivered_time() const { return delivered_time_; }
  const ReceiveTuning& receive_tuning() const { return rx_tuning_; }

  // --- stack side ---
  // Whether this socket takes the segment.
  bool accepts(const IpRepr& ip, const TcpRepr& repr) const;
  std::optional<TcpReply> process_tcp_segment(const SocketContext& cx, const IpRepr& ip, const TcpRepr& repr);
  std::expected<void, DispatchError> tcp_dispatch(const SocketContext& cx, TcpEmit emit);
  PollAt socket_poll_at(const SocketContext& cx) const;

  // RST for a segment that no socket takes.
  static TcpReply rst_reply(const IpRepr& ip, const TcpRepr& repr);

 private:
  // Tests reach the members below through it (tcp_test_util.h).
  friend struct TcpSocketTestProbe;

  void reset_tcp_socket();
  void set_tcp_state(TcpState s);

  TcpReply ack_reply(const IpRepr& ip, const TcpRepr& repr);
  std::optional<TcpReply> challenge_ack_reply(Instant now, const IpRepr& ip, const TcpRepr& repr);

  bool tcp_can_send(std::size_t mtu) const;
  bool tcp_paced_can_send(std::size_t mtu, Instant now) const {
    return now >= next_send_at_ && tcp_can_send(mtu);
  }
  bool window_to_update() const;
  bool ack_to_transmit() const;
  bool immediate_ack_to_transmit() const;
  // Receive room advertised in the window field (after scaling).
  std::uint16_t scaled_window() const;

  // Delivery-rate sample for an ACK of new data; pops the covered send records.
  AckSample rate_sample(Instant now, SeqNumber ack, const TcpRepr& repr);
  // Resizes the buffers toward 2 x the controller's BDP, the receive buffer
  // also toward twice what the application takes per round trip; true when
  // the receive buffer grew.
  bool auto_tune_buffers(Instant now);
  // The right edge of the receive window last advertised.
  std::optional<SeqNumber> advertised_edge() const;
  // After a window went out: times how long the peer takes to fill it.
  void note_window_sent(Instant now, std::optional<SeqNumber> old_edge);
  // After in-order data arrived: ends that timing once the edge is reached.
  void measure_receive_rtt(Instant now);
  // Once per measured round trip: what the application took in it.
  void measure_receive_space(Instant now);

  // One incoming segment on its way through the steps of process_tcp_segment.
  struct Segment {
    const IpRepr& ip;
    const TcpRepr& repr;
    Instant now;
    bool sent_syn = false;  // our SYN is unacknowledged
    bool sent_fin = false;  // our FIN is sent
    bool is_rst = false;
    std::size_t control_len = 0;
    SeqNumber window_start{};
    SeqNumber segment_start{};
    // The part of the payload inside the receive window, at this offset from
    // the first held byte; cut when the window ended before the segment.
    std::span<const std::uint8_t> payload{};
    std::size_t payload_offset = 0;
    bool payload_cut = false;
    std::size_t ack_len = 0;  // newly acknowledged data bytes
    bool ack_of_fin = false;
    bool ack_all = false;
    TcpControl control = TcpControl::None;
    bool answer_now = false;  // an ACK is due whatever else happens
    std::size_t old_peer_window = 0;
  };
  // A step either lets processing go on or ends it, with or without a reply.
  using Step = std::expected<void, std::optional<TcpReply>>;
  static Step stop(std::optional<TcpReply> reply = std::nullopt) { return std::unexpected(std::move(reply)); }

  Step check_acknowledgement(const Segment& seg);
  Step check_receive_window(Segment& seg);
  void note_acknowledgement(Segment& seg);
  void take_control(Segment& seg);
  Step transition_state(const SocketContext& cx, Segment& seg);
  bool take_syn_options(const TcpRepr& repr);
  void note_peer_window(Segment& seg);
  void process_acknowledged(Segment& seg);
  void update_timers(const Segment& seg);
  bool store_payload(const Segment& seg);
  void update_delayed_ack(Instant now);

  std::size_t ip_header_len() const;
  std::size_t local_mss(std::size_t mtu) const;
  void set_timer_idle(Instant now) { timer_.set_for_idle(now, keep_alive_); }
  void set_timer_retransmit(Instant now) { timer_.set_for_retransmit(now, rtte_.rto_duration()); }
  void set_timer_close(Instant now) { timer_.set_for_close(now, kCloseDelay); }
  // Shift for the largest receive buffer auto-tuning may reach: fixed for the
  // whole connection once the SYN is answered.
  std::uint8_t connection_window_shift() const;
  // Bytes of receive room already promised to the peer, counted from the
  // first held byte.
  std::size_t advertised_rx_extent() const;
  void update_pacing(Instant now, std::uint64_t len, std::uint64_t cwnd);
  void account_record(const SentPacketRecord& r, Instant now, std::optional<std::uint64_t>& rtt,
                      std::optional<SentPacketRecord>& prior, bool with_rtt);

  // estimator
  RttEstimator rtte_;
  // buffers
  RingBuffer<std::uint8_t> rx_buffer_;
  RingBuffer<std::uint8_t> tx_buffer_;
  Assembler assembler_;
  // settings
  std::optional<Duration> timeout_;
  std::optional<Duration> keep_alive_;
  std::optional<Duration> ack_delay_ = kDefaultAckDelay;
  bool nagle_ = true;
  std::optional<std::uint8_t> hop_limit_;
  std::function<std::uint32_t()> tsval_generator_;
  // liveness
  std::optional<Instant> remote_last_ts_;
  // timers
  Timer timer_;
  AckDelayTimer ack_delay_timer_;
  Instant challenge_ack_timer_;
  // control
  CongestionControl congestion_;
  // rate sampling
  std::deque<SentPacketRecord> sent_records_;
  std::uint64_t delivered_ = 0;
  Instant delivered_time_;
  Instant next_send_at_;
  ReceiveTuning rx_tuning_;
  // endpoints
  std::optional<TcpTuple> tuple_;
  std::optional<IpListenEndpoint> listen_endpoint_;
  SendSequence snd_;
  ReceiveSequence rcv_;
  // flags
  TcpState state_ = TcpState::Closed;
  bool syn_ack_hold_ = false;
  bool rx_fin_received_ = false;
};

// Window shift that lets a 16-bit window field describe `capacity` bytes.
std::uint8_t window_shift_for(std::size_t capacity);

}  // namespace vastrel
