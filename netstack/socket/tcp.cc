/*
 * Drives one TCP connection between an application, incoming segments and a polling loop.
 * Application calls change buffers and state but send nothing; process_tcp_segment takes each
 * arriving segment through numbered steps and may return an immediate reply. tcp_dispatch then
 * builds at most one segment per call from the same state, and socket_poll_at says when to call it
 * next. Once the SYN is acknowledged, the first byte of tx_buffer_ has sequence number
 * snd_.unacked, so acknowledging, dequeuing and moving snd_.unacked have to stay in step. tuple_
 * marks a live connection: without it dispatch does nothing.
 */
#include "netstack/socket/tcp.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "tools/log/log.h"

namespace vastrel {

namespace {

constexpr std::string_view kTarget = "vastrel::socket::tcp";
constexpr std::uint8_t kKeepAliveByte[1] = {0};

// Multiplies in 128 bits and clamps to the 64-bit maximum. The pacing and tuning sums scale byte
// counts by up to a million, and a wrapped product would turn a long delay or a large target into
// a tiny one.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : std::uint64_t(p);
}

std::uint64_t double_to_u64(double v) {
  // The negated comparison also catches NaN, which compares false with everything. Converting a
  // NaN, negative or too large double to an integer would be undefined behaviour.
  if (!(v > 0)) return 0;
  // The literal rounds to 2^64 as a double, the first value that no longer fits, so >= is the
  // right test here.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(v);
}

// tcp_dispatch removes the acknowledgement number in SYN-SENT alone, so FIN, PSH and plain
// segments from there carry one; the other texts mark combinations it does not build.
std::string_view control_text(const TcpRepr& r) {
  const bool ack = r.ack_number.has_value();
  switch (r.control) {
    case TcpControl::Syn: return ack ? "SYN|ACK" : "SYN";
    case TcpControl::Fin: return ack ? "FIN|ACK" : "<unreachable>";
    case TcpControl::Rst: return ack ? "RST|ACK" : "RST";
    case TcpControl::Psh: return ack ? "PSH|ACK" : "<unreachable>";
    case TcpControl::None: return ack ? "ACK" : "<unreachable>";
  }
  return "<unreachable>";
}

}  // namespace

std::string_view to_string(TcpState s) {
  switch (s) {
    case TcpState::Closed: return "CLOSED";
    case TcpState::Listen: return "LISTEN";
    case TcpState::SynSent: return "SYN-SENT";
    case TcpState::SynReceived: return "SYN-RECEIVED";
    case TcpState::Established: return "ESTABLISHED";
    case TcpState::FinWait1: return "FIN-WAIT-1";
    case TcpState::FinWait2: return "FIN-WAIT-2";
    case TcpState::CloseWait: return "CLOSE-WAIT";
    case TcpState::Closing: return "CLOSING";
    case TcpState::LastAck: return "LAST-ACK";
    case TcpState::TimeWait: return "TIME-WAIT";
  }
  return "?";
}

std::string_view debug_name(TcpState s) {
  switch (s) {
    case TcpState::Closed: return "Closed";
    case TcpState::Listen: return "Listen";
    case TcpState::SynSent: return "SynSent";
    case TcpState::SynReceived: return "SynReceived";
    case TcpState::Established: return "Established";
    case TcpState::FinWait1: return "FinWait1";
    case TcpState::FinWait2: return "FinWait2";
    case TcpState::CloseWait: return "CloseWait";
    case TcpState::Closing: return "Closing";
    case TcpState::LastAck: return "LastAck";
    case TcpState::TimeWait: return "TimeWait";
  }
  return "?";
}

std::string_view to_string(Timer::Kind k) {
  switch (k) {
    case Timer::Kind::Idle: return "Idle";
    case Timer::Kind::Retransmit: return "Retransmit";
    case Timer::Kind::FastRetransmit: return "FastRetransmit";
    case Timer::Kind::ZeroWindowProbe: return "ZeroWindowProbe";
    case Timer::Kind::Close: return "Close";
  }
  return "?";
}

// reset_tcp_socket puts snd_.mss back to kDefaultMss, while a new socket takes the default of
// SendSequence. The assertion keeps both starting points equal.
static_assert(SendSequence{}.mss == TcpSocket::kDefaultMss);

// Finds the smallest shift that brings the capacity into the 16-bit window field. 65535 has bit
// width 16 and gives 0, 65536 has 17 and gives 1, and 1 MiB has 21 and gives 5, which leaves 32768
// after shifting. The result is capped at kTcpMaxWindowScale.
std::uint8_t window_shift_for(std::size_t capacity) {
  const int bits = std::bit_width(capacity);
  return std::uint8_t(std::clamp(bits - 16, 0, int(kTcpMaxWindowScale)));
}

// ---------------------------------------------------------------- timer

Instant Timer::expires_at() const {
  if (auto* r = std::get_if<Retransmit>(&state_)) return r->expires_at;
  if (auto* z = std::get_if<ZeroWindowProbe>(&state_)) return z->expires_at;
  if (auto* c = std::get_if<Close>(&state_)) return c->expires_at;
  // Idle and FastRetransmit hold no deadline; callers that need to tell them from a real expiry
  // check the kind first, as poll_at does.
  return Instant::zero();
}

bool Timer::should_retransmit(Instant now) const {
  // A fast retransmit has no deadline to wait for: it is due from the moment it is set until
  // another state replaces it.
  if (std::holds_alternative<FastRetransmit>(state_)) return true;
  auto* r = std::get_if<Retransmit>(&state_);
  return r && now >= r->expires_at;
}

bool Timer::should_keep_alive(Instant now) const {
  auto* i = std::get_if<Idle>(&state_);
  return i && i->keep_alive_at && *i->keep_alive_at <= now;
}

bool Timer::should_close(Instant now) const {
  auto* c = std::get_if<Close>(&state_);
  return c && c->expires_at <= now;
}

bool Timer::should_probe_zero_window(Instant now) const {
  auto* z = std::get_if<ZeroWindowProbe>(&state_);
  return z && z->expires_at <= now;
}

PollAt Timer::poll_at() const {
  switch (kind()) {
    case Kind::Idle: {
      const auto& at = std::get<Idle>(state_).keep_alive_at;
      // An idle timer without keep-alive has nothing to wake for, so the socket waits for incoming
      // traffic.
      return at ? PollAt::at(*at) : PollAt::ingress();
    }
    case Kind::Retransmit:
    case Kind::ZeroWindowProbe:
    case Kind::Close: return PollAt::at(expires_at());
    case Kind::FastRetransmit: return PollAt::now();
  }
  return PollAt::ingress();
}

void Timer::set_for_idle(Instant now, std::optional<Duration> keep_alive) {
  state_ = Idle{keep_alive ? std::optional<Instant>(now + *keep_alive) : std::nullopt};
}

void Timer::set_keep_alive_due() {
  auto* i = std::get_if<Idle>(&state_);
  // Time zero compares as already past in should_keep_alive. A deadline that is already running
  // stays as it is, and in the other timer states this does nothing.
  if (i && !i->keep_alive_at) i->keep_alive_at = Instant::zero();
}

void Timer::set_for_retransmit(Instant now, Duration rto) { state_ = Retransmit{now + rto}; }

void Timer::back_off_zero_window_probe(Instant now, Duration max) {
  auto* z = std::get_if<ZeroWindowProbe>(&state_);
  if (!z) return;
  // Each unanswered probe doubles the wait up to max: 1000 ms becomes 2000, then 4000. The doubled
  // delay is stored, so the next call continues from it.
  z->delay = std::min(z->delay * 2, max);
  z->expires_at = now + z->delay;
}

TcpSocket::TcpSocket(RingBuffer<std::uint8_t> rx_buffer, RingBuffer<std::uint8_t> tx_buffer)
    : rx_buffer_(std::move(rx_buffer)), tx_buffer_(std::move(tx_buffer)) {
  rcv_.window_shift = window_shift_for(rx_buffer_.capacity());
}

// ---------------------------------------------------------------- settings

void TcpSocket::set_keep_alive(std::optional<Duration> d) {
  keep_alive_ = d;
  // Arm it so that the first keep-alive goes out at the next poll.
  if (d) timer_.set_keep_alive_due();
}

// The shift is agreed once, in the SYN, but auto-tuning may enlarge the buffer later. It is
// therefore computed for the largest size the buffer can be tuned to. The price is coarser steps:
// free space below 1 << shift is announced as zero.
std::uint8_t TcpSocket::connection_window_shift() const {
  return window_shift_for(std::max(rx_buffer_.capacity(), kAutoTuneMax));
}

// Changes and traces the state alone. Timers, buffers and tuple_ are left to the caller, and
// Closed with tuple_ still set has a meaning of its own: tcp_dispatch then sends a RST.
void TcpSocket::set_tcp_state(TcpState s) {
  if (s != state_) QV_TRACE(kTarget, fmt::format("state={}=>{}", to_string(state_), to_string(s)));
  state_ = s;
}

// Returns the socket to Closed with empty buffers and no peer. Settings such as keep_alive_,
// timeout_, ack_delay_ and nagle_ survive, so they need not be set again for the next connection.
void TcpSocket::reset_tcp_socket() {
  set_tcp_state(TcpState::Closed);
  timer_ = Timer{};
  rtte_ = RttEstimator{};
  assembler_.clear();
  rx_buffer_.clear();
  tx_buffer_.clear();
  rx_fin_received_ = false;
  listen_endpoint_.reset();
  tuple_.reset();
  snd_.unacked = rcv_.base = snd_.next = SeqNumber(0);
  rcv_.last_ack_sent.reset();
  rcv_.last_window_sent = 0;
  snd_.window = 0;
  snd_.window_scale.reset();
  // Recomputed from the present capacity, because auto-tuning may have resized the buffer. Callers
  // that open a connection have to set their own shift after this reset, not before.
  rcv_.window_shift = window_shift_for(rx_buffer_.capacity());
  snd_.mss = kDefaultMss;
  remote_last_ts_.reset();
  ack_delay_timer_ = AckDelayTimer{};
  challenge_ack_timer_ = Instant::zero();
  sent_records_.clear();
  delivered_ = 0;
  delivered_time_ = Instant::zero();
  next_send_at_ = Instant::zero();
  rx_tuning_ = ReceiveTuning{};
}

// ---------------------------------------------------------------- application side

std::expected<void, TcpListenError> TcpSocket::tcp_listen(IpListenEndpoint local) {
  if (local.port == 0) return std::unexpected(TcpListenError::Unaddressable);
  if (state_ != TcpState::Closed && state_ != TcpState::TimeWait)
    return std::unexpected(TcpListenError::InvalidState);
  // Runs after the checks, so a refused call leaves the socket as it was. TIME-WAIT is accepted
  // above, and the reset drops what is left of the old connection.
  reset_tcp_socket();
  listen_endpoint_ = local;
  set_tcp_state(TcpState::Listen);
  return {};
}

std::expected<void, TcpConnectError> TcpSocket::tcp_connect(const SocketContext& cx, IpEndpoint remote,
                                                            IpEndpoint local) {
  // Both endpoints must be complete because accepts compares the tuple exactly, and the address
  // families must agree because one IP header carries both addresses.
  if (remote.port == 0 || local.port == 0 || remote.addr.is_unspecified() || local.addr.is_unspecified() ||
      remote.addr.version() != local.addr.version())
    return std::unexpected(TcpConnectError::Unaddressable);
  if (state_ != TcpState::Closed && state_ != TcpState::TimeWait)
    return std::unexpected(TcpConnectError::InvalidState);
  reset_tcp_socket();
  tuple_ = TcpTuple{local, remote};
  const SeqNumber isn(cx.rand ? cx.rand->rand_u32() : 0);
  // Equal values tell tcp_can_send that the SYN has not gone out yet. The SYN itself is sent by
  // the next tcp_dispatch, which moves snd_.next to isn + 1, the value the peer must acknowledge.
  snd_.unacked = snd_.next = isn;
  rcv_.window_shift = connection_window_shift();
  set_tcp_state(TcpState::SynSent);
  set_timer_idle(cx.now);
  return {};
}

std::expected<std::size_t, TcpSendError> TcpSocket::send_slice(std::span<const std::uint8_t> data) {
  if (!may_send()) return std::unexpected(TcpSendError::InvalidState);
  const bool was_empty = tx_buffer_.is_empty();
  const std::size_t n = tx_buffer_.enqueue_slice(data);
  // A quiet period ends: the time-out counts from this first transmission.
  if (was_empty && n > 0) remote_last_ts_.reset();
  // With the peer's window closed and the timer idle, nothing else would wake the connection, and
  // a lost window update could stall it for good. update_timers does the same when the window
  // closes while data is already queued.
  if (snd_.window == 0 && timer_.is_idle()) {
    const Duration delay = rtte_.rto_duration();
    QV_TRACE(kTarget, fmt::format("starting zero-window-probe timer for t+{}", delay.total_micros()));
    // Expiry counted from time zero: the first probe goes out at the next poll.
    timer_.set_for_zero_window_probe(Instant::zero() + delay, delay);
  }
  // May be less than the caller offered when the buffer fills up; the rest has to be offered again
  // later.
  return n;
}

// Bytes already buffered stay readable in every state, even after the peer's FIN or a reset. The
// readers therefore report Finished or InvalidState once the buffer is drained and the state takes
// no more data.
bool TcpSocket::may_recv() const {
  return state_ == TcpState::Established || state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2 ||
         !rx_buffer_.is_empty();
}

std::expected<std::size_t, TcpRecvError> TcpSocket::recv_slice(std::span<std::uint8_t> out) {
  if (!may_recv()) return std::unexpected(rx_fin_received_ ? TcpRecvError::Finished : TcpRecvError::InvalidState);
  const std::size_t n = rx_buffer_.dequeue_slice(out);
  // The base moves by exactly the bytes taken out of the buffer. measure_receive_space reads the
  // application's consumption from this movement, so any new way of removing bytes must advance it
  // too.
  rcv_.base += n;
  return n;
}

std::expected<std::span<const std::uint8_t>, TcpRecvError> TcpSocket::recv_peek(std::size_t n) const {
  if (!may_recv()) return std::unexpected(rx_fin_received_ ? TcpRecvError::Finished : TcpRecvError::InvalidState);
  // rcv_.base and the buffer stay unchanged, so a later read sees the same bytes again.
  return rx_buffer_.read_allocated(0, n);
}

std::expected<std::size_t, TcpRecvError> TcpSocket::recv_discard(std::size_t n) {
  if (!may_recv()) return std::unexpected(rx_fin_received_ ? TcpRecvError::Finished : TcpRecvError::InvalidState);
  const std::size_t k = rx_buffer_.dequeue_allocated(n);
  rcv_.base += k;
  return k;
}

// Queues the close rather than sending it. In FIN-WAIT-1 and LAST-ACK tcp_dispatch first sends the
// remaining data and sets FIN on the segment that reaches its end. States that are already closing
// ignore a repeated call.
void TcpSocket::tcp_close() {
  switch (state_) {
    case TcpState::Listen:
    // From SYN-SENT tuple_ is still set, so the next tcp_dispatch tells the peer with a RST and
    // then drops the tuple.
    case TcpState::SynSent: set_tcp_state(TcpState::Closed); break;
    case TcpState::SynReceived:
    case TcpState::Established: set_tcp_state(TcpState::FinWait1); break;
    case TcpState::CloseWait: set_tcp_state(TcpState::LastAck); break;
    default: break;
  }
}

// ---------------------------------------------------------------- windows and tests

std::size_t TcpSocket::ip_header_len() const {
  return tuple_ && tuple_->local.addr.is_v6() ? kIpv6HeaderLen : kIpv4HeaderLen;
}

std::size_t TcpSocket::local_mss(std::size_t mtu) const {
  const std::size_t overhead = ip_header_len() + kTcpHeaderLen;
  // For an MTU of 1500 over IPv4 this is 1500 - 20 - 20 = 1460. The comparison keeps the unsigned
  // subtraction from wrapping when the MTU cannot even hold the headers.
  return mtu > overhead ? mtu - overhead : 0;
}

std::uint16_t TcpSocket::scaled_window() const {
  // Shifting rounds down, so the peer is not promised more than is free: with a shift of 5, 100
  // free bytes are sent as 3, which the peer reads as 96.
  return std::uint16_t(std::min<std::size_t>(rx_buffer_.window() >> rcv_.window_shift, 65535));
}

// Before the first acknowledgement has gone out there is nothing to compare with, and the
// handshake segments take care of it.
bool TcpSocket::ack_to_transmit() const { return rcv_.last_ack_sent && *rcv_.last_ack_sent < recv_next(); }

// True once more than one full segment is unacknowledged: with an MSS of 1460, 1460 pending bytes
// may still wait for the delayed ACK, 1461 may not.
bool TcpSocket::immediate_ack_to_transmit() const {
  return rcv_.last_ack_sent && *rcv_.last_ack_sent + snd_.mss < recv_next();
}

// Decides whether the window has opened enough to be worth a segment of its own. It compares the
// present window with what the peer still has left of the last one announced.
bool TcpSocket::window_to_update() const {
  switch (state_) {
    case TcpState::SynSent:
    case TcpState::SynReceived:
    case TcpState::Established:
    case TcpState::FinWait1:
    case TcpState::FinWait2: break;
    // In the remaining states the peer has sent its FIN or there is no connection, so more receive
    // space is of no use to it.
    default: return false;
  }
  if (!rcv_.last_ack_sent) return false;
  const SeqNumber edge = *rcv_.last_ack_sent + (std::size_t(rcv_.last_window_sent) << rcv_.window_shift);
  // Data received since the last ACK has used up part of the promise, so the remainder counts from
  // recv_next() and not from last_ack_sent.
  const std::int64_t ahead = std::max<std::int64_t>(0, edge - recv_next());
  const std::uint64_t last = std::uint64_t(ahead) >> rcv_.window_shift;
  if (last > 65535) return false;
  const std::uint16_t win = scaled_window();
  // The window must have at least doubled: with 100 units left, 200 triggers an update and 199
  // does not. With nothing left, any non-zero window does, which reopens a closed one at once.
  return win != 0 && win / 2 >= last;
}

bool TcpSocket::tcp_can_send(std::size_t mtu) const {
  const std::size_t effective_mss = std::min<std::size_t>(local_mss(mtu), snd_.mss);
  const bool syn_state = state_ == TcpState::SynSent || state_ == TcpState::SynReceived;
  // An unsent or rewound SYN may go without regard to window or data; the peer's window is not
  // known before it answers.
  if (snd_.next == snd_.unacked && syn_state) return true;
  const std::int64_t reach = std::int64_t(std::min(snd_.window, tx_buffer_.len()));
  // Bytes still sendable past snd_.next. With 3000 in flight, a window of 8000 and 5000 bytes
  // queued, reach is 5000 and 2000 remain. The result can go negative when the peer shrinks its
  // window, hence the floor at zero.
  const std::int64_t raw = std::max<std::int64_t>(0, std::int64_t(snd_.unacked - snd_.next) + reach);
  const std::uint64_t allowed = std::min<std::uint64_t>(std::uint64_t(raw),
                                                        congestion_.active_controller().congestion_window());
  switch (state_) {
    case TcpState::FinWait1:
    case TcpState::Closing:
    // The FIN must go out even with no data left. snd_.next at the end of the data means it has
    // not been sent; after sending, snd_.next is one further and this turns false.
    case TcpState::LastAck: return allowed > 0 || snd_.next == snd_.unacked + tx_buffer_.len();
    // With Nagle on, less than a full segment waits until everything sent has been acknowledged:
    // 1000 bytes at an MSS of 1460 are held while data is in flight.
    default: return allowed > 0 && (!nagle_ || snd_.next == snd_.unacked || allowed >= effective_mss);
  }
}

// One past the last sequence number the peer has been allowed to send, or nothing before the first
// announcement.
std::optional<SeqNumber> TcpSocket::advertised_edge() const {
  if (!rcv_.last_ack_sent) return std::nullopt;
  return *rcv_.last_ack_sent + (std::size_t(rcv_.last_window_sent) << rcv_.window_shift);
}

// Bytes held plus bytes the peer may still send under the last window. auto_tune_buffers does not
// shrink the receive buffer below this, or data sent within the promise would find no room.
std::size_t TcpSocket::advertised_rx_extent() const {
  const std::optional<SeqNumber> edge = advertised_edge();
  if (!edge) return rx_buffer_.len();
  const std::int64_t ahead = std::max<std::int64_t>(0, *edge - recv_next());
  return rx_buffer_.len() + std::size_t(ahead);
}

// ---------------------------------------------------------------- replies

bool TcpSocket::accepts(const IpRepr& ip, const TcpRepr& repr) const {
  if (state_ == TcpState::Closed) return false;
  if (state_ == TcpState::Listen && (repr.ack_number || repr.control == TcpControl::Rst)) return false;
  // Tested before the listen endpoint: after a SYN a listening socket holds both, and from then on
  // it belongs to that one peer.
  if (tuple_) {
    return ip.dst_addr() == tuple_->local.addr && repr.dst_port == tuple_->local.port &&
           ip.src_addr() == tuple_->remote.addr && repr.src_port == tuple_->remote.port;
  }
  if (!listen_endpoint_) return false;
  // A listen endpoint without an address takes segments for any local address.
  if (listen_endpoint_->addr && *listen_endpoint_->addr != ip.dst_addr()) return false;
  return repr.dst_port != 0 && repr.dst_port == listen_endpoint_->port;
}

TcpReply TcpSocket::rst_reply(const IpRepr& ip, const TcpRepr& repr) {
  TcpRepr t;
  t.src_port = repr.dst_port;
  t.dst_port = repr.src_port;
  t.control = TcpControl::Rst;
  // The peer accepts a RST by its sequence number, so it takes the number the peer itself
  // acknowledged.
  t.seq_number = repr.ack_number.value_or(SeqNumber(0));
  t.window_len = 0;
  // A SYN without ACK offers no such number, so the RST identifies itself by acknowledging the
  // SYN: for sequence number 1000 and no data it carries 1001.
  if (repr.control == TcpControl::Syn && !repr.ack_number) t.ack_number = repr.seq_number + repr.segment_len();
  return TcpReply{IpRepr::make(ip.dst_addr(), ip.src_addr(), IpProtocol::Tcp, t.buffer_len(), kDefaultHopLimit), t};
}

// Builds an ACK outside tcp_dispatch. Since it leaves as a reply, it must record the acknowledged
// number and window here, or ack_to_transmit and window_to_update would ask for the same ACK
// again.
TcpReply TcpSocket::ack_reply(const IpRepr& ip, const TcpRepr& repr) {
  TcpRepr t;
  t.src_port = repr.dst_port;
  t.dst_port = repr.src_port;
  t.control = TcpControl::None;
  t.seq_number = snd_.next;
  const SeqNumber ack = recv_next();
  t.ack_number = ack;
  t.window_len = scaled_window();
  rcv_.last_ack_sent = ack;
  rcv_.last_window_sent = t.window_len;
  if (repr.timestamp && tsval_generator_) t.timestamp = TcpTimestampRepr{tsval_generator_(), repr.timestamp->tsval};
  if (snd_.sack_permitted) {
    QV_DEBUG(kTarget, "sending sACK option with current assembler ranges");
    const auto ranges = assembler_.ranges(ack);
    const std::pair<SeqNumber, SeqNumber>* pick = nullptr;
    for (const auto& r : ranges) {
      // One SACK block is sent, preferably the held range that contains the latest segment, so
      // that the peer learns what its newest packet achieved. Failing that, the first range is
      // used.
      if (rcv_.last_segment_seq && r.first <= *rcv_.last_segment_seq && *rcv_.last_segment_seq < r.second) {
        pick = &r;
        break;
      }
    }
    if (!pick && ranges.size() > 0) pick = ranges.begin();
    if (pick) t.sack_ranges[0] = TcpSackRange{pick->first.value, pick->second.value};
  }
  const std::uint8_t hop = hop_limit_.value_or(kDefaultHopLimit);
  return TcpReply{IpRepr::make(ip.dst_addr(), ip.src_addr(), IpProtocol::Tcp, t.buffer_len(), hop), t};
}

std::optional<TcpReply> TcpSocket::challenge_ack_reply(Instant now, const IpRepr& ip, const TcpRepr& repr) {
  // At most one challenge ACK leaves per kChallengeAckInterval; within it the segment is dropped
  // silently. Otherwise two ends that disagree about sequence numbers could answer each other's
  // ACKs without end.
  if (now < challenge_ack_timer_) return std::nullopt;
  challenge_ack_timer_ = now + kChallengeAckInterval;
  return ack_reply(ip, repr);
}

// ---------------------------------------------------------------- segment processing

std::optional<TcpReply> TcpSocket::process_tcp_segment(const SocketContext& cx, const IpRepr& ip,
                                                       const TcpRepr& repr) {
  Segment seg{ip, repr, cx.now};
  // These flags are taken before step 5 changes state_, since the acknowledgement refers to what
  // was outstanding when the segment arrived. SYN and FIN each use a sequence number but no place
  // in tx_buffer_, and control_len accounts for them.
  seg.sent_syn = state_ == TcpState::SynSent || state_ == TcpState::SynReceived;
  seg.sent_fin = state_ == TcpState::FinWait1 || state_ == TcpState::Closing || state_ == TcpState::LastAck;
  seg.control_len = (seg.sent_syn ? 1 : 0) + (seg.sent_fin ? 1 : 0);
  seg.is_rst = repr.control == TcpControl::Rst;

  // A failed step carries its optional reply in the error: stop() with nothing means a silent
  // drop. Both checks come before the send state moves, so an unacceptable segment cannot
  // acknowledge data or change the connection state.
  if (auto r = check_acknowledgement(seg); !r) return std::move(r.error());
  if (auto r = check_receive_window(seg); !r) return std::move(r.error());
  // Must precede the state machine, which needs ack_of_fin and ack_len to choose between
  // FIN-WAIT-2, CLOSING and TIME-WAIT.
  note_acknowledgement(seg);
  take_control(seg);
  if (auto r = transition_state(cx, seg); !r) return std::move(r.error());
  // Goes before process_acknowledged, which compares the old and new peer window to tell a
  // duplicate ACK from a window update.
  note_peer_window(seg);
  process_acknowledged(seg);
  // Step 9: timestamps.
  if (repr.timestamp) rcv_.last_tsval = repr.timestamp->tsval;
  // Runs after acknowledged bytes have left tx_buffer_, because the probe decision depends on
  // whether data is still waiting.
  update_timers(seg);

  // Step 11: buffer auto-tuning.
  const bool grown = auto_tune_buffers(seg.now);

  // Step 12: nothing to store.
  if (seg.payload.empty()) {
    // A grown buffer has a larger window to announce, and answer_now completes the handshake. A
    // plain ACK otherwise gets no reply, which keeps the two sides from acknowledging ACKs.
    if (grown || seg.answer_now) return ack_reply(ip, repr);
    return std::nullopt;
  }
  // Remembered before storing: a segment that fills the last hole leaves the assembler empty, yet
  // the peer should hear at once that its repair arrived.
  const bool had_ranges = !assembler_.is_empty();
  if (!store_payload(seg)) return std::nullopt;
  measure_receive_rtt(seg.now);
  update_delayed_ack(seg.now);

  // Step 15: out-of-order data (or a grown buffer) is acknowledged at once.
  if (had_ranges || !assembler_.is_empty() || grown || seg.answer_now) {
    QV_TRACE(kTarget, "ACKing incoming segment");
    return ack_reply(ip, repr);
  }
  return std::nullopt;
}


// Step 1: is the acknowledgement (or its absence) acceptable in this state?
TcpSocket::Step TcpSocket::check_acknowledgement(const Segment& seg) {
  const IpRepr& ip = seg.ip;
  const TcpRepr& repr = seg.repr;
  const Instant now = seg.now;
  if (seg.is_rst) {
    // A reset of our SYN counts only when it acknowledges it (RFC 793).
    if (state_ == TcpState::SynSent && repr.ack_number != snd_.unacked + 1) return stop();
  } else if (state_ == TcpState::Listen) {
  } else if (repr.ack_number) {
    const SeqNumber ack = *repr.ack_number;
    if (state_ == TcpState::SynReceived) {
      if (ack != snd_.unacked + 1) {
        QV_DEBUG(kTarget, "unacceptable ACK in response to SYN|ACK");
        return stop(rst_reply(ip, repr));
      }
    } else if (state_ == TcpState::SynSent) {
      // Our SYN is the only thing that can be acknowledged (RFC 793).
      if (ack != snd_.unacked + 1) {
        QV_DEBUG(kTarget, "unacceptable ACK in response to SYN");
        return stop(rst_reply(ip, repr));
      }
    } else {
      // The SYN states were handled above. tx_buffer_ holds sent and unsent bytes, so ack_max does
      // not depend on snd_.next, which a retransmission rewinds while ACKs for earlier sends are
      // still on their way. With unacked at 1000, 500 bytes queued and a FIN, 1000 through 1501
      // are accepted.
      const SeqNumber ack_min = snd_.unacked + (seg.sent_syn ? 1 : 0);
      const SeqNumber ack_max = snd_.unacked + tx_buffer_.len() + seg.control_len;
      if (ack < ack_min) {
        QV_DEBUG(kTarget, fmt::format("duplicate ACK ({} not in {}...{})", ack.value, ack_min.value, ack_max.value));
        return stop();
      }
      if (ack > ack_max) {
        QV_DEBUG(kTarget,
                 fmt::format("unacceptable ACK ({} not in {}...{})", ack.value, ack_min.value, ack_max.value));
        // An acknowledgement beyond our data is answered with our true position, where an old one
        // above is dropped without a reply.
        return stop(challenge_ack_reply(now, ip, repr));
      }
    }
  } else {
    QV_DEBUG(kTarget, "expecting an ACK");
    return stop();
  }
  return {};
}

// Step 2: the part of the segment's payload that falls in the receive window.
TcpSocket::Step TcpSocket::check_receive_window(Segment& seg) {
  const IpRepr& ip = seg.ip;
  const TcpRepr& repr = seg.repr;
  const Instant now = seg.now;
  seg.window_start = recv_next();
  const SeqNumber window_start = seg.window_start;
  // The window is what the last ACK promised, not what the buffer could take now. Before any ACK
  // has gone out it is empty.
  const SeqNumber window_end = rcv_.last_ack_sent
                                   ? *rcv_.last_ack_sent + (std::size_t(rcv_.last_window_sent) << rcv_.window_shift)
                                   : window_start;
  const SeqNumber segment_start = repr.seq_number;
  seg.segment_start = segment_start;
  const SeqNumber segment_end = segment_start + repr.payload.size();
  // Until the peer's SYN has been processed its sequence numbers mean nothing here. Skipping the
  // checks also leaves seg.payload unset, so data carried on a SYN is not stored.
  if (state_ != TcpState::Listen && state_ != TcpState::SynSent) {
    bool acceptable = false;
    if (!repr.payload.empty()) {
      if (window_start == window_end) {
        QV_DEBUG(kTarget, "non-zero-length segment with zero receive window, will only send an ACK");
      } else if ((window_start <= segment_start && segment_start < window_end) ||
                 (window_start < segment_end && segment_end <= window_end)) {
        acceptable = true;
      } else {
        QV_DEBUG(kTarget, fmt::format("segment not in receive window ({}..{} not intersecting {}..{}), will send "
                                      "challenge ACK",
                                      segment_start.value, segment_end.value, window_start.value, window_end.value));
      }
    } else if (segment_start == window_start - 1) {
      // acceptable stays false on purpose: the common exit below sends the ACK the peer is asking
      // for and keeps the segment out of the state machine.
      QV_DEBUG(kTarget, "received a keep-alive or window probe packet, will send an ACK");
    } else if (window_start == window_end) {
      // With our buffer full, pure ACKs at exactly the expected number still pass, so that our own
      // sending goes on.
      acceptable = segment_start == window_start;
      if (!acceptable) QV_DEBUG(kTarget, "zero-length segment not inside zero-length window, will send an ACK.");
    } else if (window_start <= segment_start && segment_start < window_end) {
      acceptable = true;
    } else {
      QV_DEBUG(kTarget, "zero-length segment not inside window, will send an ACK.");
    }
    if (!acceptable) {
      // A peer that missed our last ACK repeats its FIN, which now lies just below the window and
      // arrives here. The wait starts again so that the new ACK can be lost and repeated too.
      if (state_ == TcpState::TimeWait) set_timer_close(now);
      return stop(challenge_ack_reply(now, ip, repr));
    }
    rcv_.last_segment_seq = segment_start;
    const SeqNumber usable_start = SeqNumber::max(window_start, segment_start);
    // Never take more than the buffer can hold, whatever the window promised.
    const SeqNumber room_end = window_start + rx_buffer_.window();
    const SeqNumber usable_end = SeqNumber::min(SeqNumber::min(window_end, segment_end), room_end);
    seg.payload_cut = usable_end < segment_end;
    // Keeps the part that is both new and inside the window. With window_start 1000, a segment
    // 800..1400 gives offset 0 and its bytes 200 to 399 past the start skip become 400 usable
    // bytes from position 200; a segment 1200..1600 gives offset 200 and is stored behind a hole.
    if (usable_end > usable_start) {
      seg.payload_offset = std::size_t(usable_start - window_start);
      seg.payload =
          repr.payload.subspan(std::size_t(usable_start - segment_start), std::size_t(usable_end - usable_start));
    }
  }
  return {};
}

// Step 3: how much of our data (and whether our FIN) the segment acknowledges.
void TcpSocket::note_acknowledgement(Segment& seg) {
  if (seg.repr.ack_number && !seg.is_rst) {
    const SeqNumber ack = *seg.repr.ack_number;
    // The SYN's number is not data. With unacked at 1000, the peer's 1001 acknowledges the SYN and
    // gives n = 0.
    const std::int64_t n = std::int64_t(ack - snd_.unacked) - (seg.sent_syn ? 1 : 0);
    if (n < 0) {
      seg.ack_len = 0;
    } else if (seg.sent_fin && std::size_t(n) == tx_buffer_.len() + 1) {
      // One number past all queued data can only be the FIN: with 500 bytes queued, an
      // acknowledgement 501 above snd_.unacked covers 500 bytes and the FIN, and the extra one
      // must not be counted as data.
      seg.ack_of_fin = true;
      seg.ack_len = std::size_t(n) - 1;
      QV_TRACE(kTarget, "received ACK of FIN");
    } else {
      seg.ack_len = std::size_t(n);
    }
    seg.ack_all = ack >= snd_.next;
    rtte_.on_ack(seg.now, ack);
    // An ACK without new data reaches the controller here; one with data goes through
    // process_acknowledged together with its rate sample.
    if (seg.ack_len == 0) congestion_.active_controller().on_ack(seg.now, 0, rtte_);
  }
}

// Step 4: the control flag that counts (a FIN only once all data before it is here).
void TcpSocket::take_control(Segment& seg) {
  // PSH changes no state, so it is treated as a plain segment and the state machine needs no case
  // for it.
  seg.control = seg.repr.control == TcpControl::Psh ? TcpControl::None : seg.repr.control;
  // The FIN's number follows the last payload byte, so a hole before the segment or a cut tail
  // means that it is not next in order. It stays unacknowledged, and the peer will send it again.
  if (seg.control == TcpControl::Fin && (seg.window_start < seg.segment_start || seg.payload_cut)) {
    QV_TRACE(kTarget, fmt::format("ignoring FIN because we don't have full data yet. window_start={} segment_start={}",
                                  seg.window_start.value, seg.segment_start.value));
    seg.control = TcpControl::None;
  }
}

// Step 5: the state machine (RFC 793), RST first.
TcpSocket::Step TcpSocket::transition_state(const SocketContext& cx, Segment& seg) {
  const IpRepr& ip = seg.ip;
  const TcpRepr& repr = seg.repr;
  const Instant now = seg.now;
  auto drop_unexpected = [&] {
    QV_DEBUG(kTarget, fmt::format("unexpected packet {}", repr.to_string()));
    return stop();
  };
  if (seg.control == TcpControl::Rst) {
    switch (state_) {
      case TcpState::Listen: return drop_unexpected();
      case TcpState::SynReceived:
        // A connection that came from listening goes back to LISTEN and can take another peer.
        // tuple_ must go, or accepts would still match the old one.
        if (listen_endpoint_ && listen_endpoint_->port != 0) {
          QV_TRACE(kTarget, "received RST");
          tuple_.reset();
          set_tcp_state(TcpState::Listen);
          return stop();
        }
        [[fallthrough]];
      default:
        QV_TRACE(kTarget, "received RST");
        set_tcp_state(TcpState::Closed);
        // Dropping the tuple along with the state keeps tcp_dispatch from answering the peer's RST
        // with one of ours.
        tuple_.reset();
        return stop();
    }
  }
  switch (state_) {
    case TcpState::Listen:
      if (seg.control != TcpControl::Syn) return drop_unexpected();
      QV_TRACE(kTarget, "received SYN");
      // Checked before tuple_ is set, so an unusable SYN leaves the listener free. The SYN|ACK is
      // not returned from here; tcp_dispatch sends it, and may hold it back while syn_ack_hold_ is
      // set.
      if (!take_syn_options(repr)) return stop();
      tuple_ = TcpTuple{IpEndpoint{ip.dst_addr(), repr.dst_port}, IpEndpoint{ip.src_addr(), repr.src_port}};
      snd_.unacked = snd_.next = SeqNumber(cx.rand ? cx.rand->rand_u32() : 0);
      set_tcp_state(TcpState::SynReceived);
      set_timer_idle(now);
      break;
    case TcpState::SynSent:
      // Step 1 has already required the acknowledgement of our SYN, so a SYN arriving here
      // completes the handshake.
      if (seg.control != TcpControl::Syn) return drop_unexpected();
      if (!take_syn_options(repr)) return stop();
      set_tcp_state(TcpState::Established);
      seg.answer_now = true;  // our ACK of their SYN
      break;
    case TcpState::SynReceived:
      if (seg.control == TcpControl::None) {
        set_tcp_state(TcpState::Established);
      } else if (seg.control == TcpControl::Fin) {
        rcv_.base += 1;
        rx_fin_received_ = true;
        set_tcp_state(TcpState::CloseWait);
      } else {
        return drop_unexpected();
      }
      break;
    case TcpState::Established:
      if (seg.control == TcpControl::Fin) {
        // The FIN takes one sequence number, and the step makes the next ACK cover it. Payload in
        // the same segment is stored later but still lands in the right place, because its offset
        // was fixed in step 2.
        rcv_.base += 1;
        rx_fin_received_ = true;
        set_tcp_state(TcpState::CloseWait);
      } else if (seg.control != TcpControl::None) {
        return drop_unexpected();
      }
      break;
    case TcpState::FinWait1:
      if (seg.control == TcpControl::None) {
        if (seg.ack_of_fin) set_tcp_state(TcpState::FinWait2);
      } else if (seg.control == TcpControl::Fin) {
        rcv_.base += 1;
        rx_fin_received_ = true;
        // When the FIN also acknowledges ours, both directions are finished. Otherwise the two
        // FINs crossed, and CLOSING waits for the missing acknowledgement.
        if (seg.ack_of_fin) {
          set_tcp_state(TcpState::TimeWait);
          set_timer_close(now);
        } else {
          set_tcp_state(TcpState::Closing);
        }
      } else {
        return drop_unexpected();
      }
      break;
    case TcpState::FinWait2:
      if (seg.control == TcpControl::Fin) {
        rcv_.base += 1;
        rx_fin_received_ = true;
        set_tcp_state(TcpState::TimeWait);
        set_timer_close(now);
      } else if (seg.control != TcpControl::None) {
        return drop_unexpected();
      }
      break;
    case TcpState::CloseWait:
      if (seg.control != TcpControl::None) return drop_unexpected();
      break;
    case TcpState::Closing:
      if (seg.control != TcpControl::None) return drop_unexpected();
      if (seg.ack_of_fin) {
        set_tcp_state(TcpState::TimeWait);
        set_timer_close(now);
      }
      break;
    case TcpState::LastAck:
      if (seg.control != TcpControl::None) return drop_unexpected();
      if (seg.ack_of_fin) {
        set_tcp_state(TcpState::Closed);
        // Closed with a tuple would make tcp_dispatch send a RST; after an orderly close there is
        // nothing more to send.
        tuple_.reset();
      } else if (seg.ack_len == 0) {
        return stop(challenge_ack_reply(now, ip, repr));
      }
      break;
    default: return drop_unexpected();
  }
  return {};
}

// The options of the peer's SYN; false when they make it unusable.
bool TcpSocket::take_syn_options(const TcpRepr& repr) {
  // Without this option snd_.mss keeps its present value. Zero is refused before anything is
  // written, since segments could then carry no data.
  if (repr.max_seg_size) {
    if (*repr.max_seg_size == 0) {
      QV_TRACE(kTarget, "received SYNACK with zero MSS, ignoring");
      return false;
    }
    snd_.mss = *repr.max_seg_size;
    congestion_.active_controller().set_mss(*repr.max_seg_size);
  }
  // The SYN itself uses one number, so the first data byte is expected one after it.
  rcv_.base = repr.seq_number + 1;
  snd_.sack_permitted = repr.sack_permitted;
  snd_.window_scale = repr.window_scale;
  // Fixed for the whole connection: later buffer growth must not change how
  // the peer reads our window fields.
  rcv_.window_shift = repr.window_scale ? connection_window_shift() : 0;
  // A peer that did not offer timestamps gets none: both ack_reply and tcp_dispatch add the option
  // when the generator is set.
  if (!repr.timestamp) tsval_generator_ = nullptr;
  return true;
}

// Step 6: the peer is alive; take its window.
void TcpSocket::note_peer_window(Segment& seg) {
  remote_last_ts_ = seg.now;
  seg.old_peer_window = snd_.window;
  // The window in a SYN is unscaled by the TCP rules, since the scale is still being agreed. Later
  // fields are shifted: 512 with a scale of 7 means 65536 bytes.
  const std::uint8_t scale = seg.repr.control == TcpControl::Syn ? 0 : snd_.window_scale.value_or(0);
  snd_.window = std::size_t(seg.repr.window_len) << scale;
  congestion_.active_controller().note_remote_window(snd_.window);
}

// Steps 7 and 8: drop acknowledged data with a rate sample, count duplicate
// ACKs (three start a fast retransmit) and move the send sequence on.
void TcpSocket::process_acknowledged(Segment& seg) {
  if (seg.ack_len > 0) {
    const AckSample sample = rate_sample(seg.now, *seg.repr.ack_number, seg.repr);
    const std::size_t drop = std::min(seg.ack_len, tx_buffer_.len());
    QV_TRACE(kTarget, fmt::format("tx buffer: dequeueing {} octets (now {})", seg.ack_len, tx_buffer_.len() - drop));
    tx_buffer_.dequeue_allocated(drop);
    congestion_.active_controller().on_ack_with_sample(seg.now, seg.ack_len, rtte_, sample);
  }

  if (seg.repr.ack_number) {
    const SeqNumber ack = *seg.repr.ack_number;
    // A duplicate carries no data, repeats the last number, leaves the window unchanged and comes
    // while something is outstanding. Data segments and window updates repeat the number too, but
    // do not hint at loss.
    if (seg.repr.payload.empty() && snd_.last_ack_received == ack && snd_.window == seg.old_peer_window &&
        ack < snd_.next) {
      if (snd_.dup_acks < 255) ++snd_.dup_acks;
      congestion_.active_controller().on_duplicate_ack(seg.now);
      QV_DEBUG(kTarget, fmt::format("received duplicate ACK for seq {} (duplicate nr {}{})", ack.value, snd_.dup_acks,
                                    snd_.dup_acks == 255 ? "+" : ""));
      // Testing for exactly 3 starts one fast retransmit per run of duplicates. The ceiling of 255
      // above keeps a wrapped count from reaching 3 a second time.
      if (snd_.dup_acks == 3) {
        timer_.set_for_fast_retransmit();
        QV_DEBUG(kTarget, "started fast retransmit");
      }
    } else {
      if (snd_.dup_acks != 0) {
        snd_.dup_acks = 0;
        QV_DEBUG(kTarget, "reset duplicate ACK count");
      }
      snd_.last_ack_received = ack;
    }
    snd_.unacked = ack;
    // After a retransmission has rewound snd_.next, an ACK for the earlier sending can lie beyond
    // it. Moving it forward skips bytes the peer already has.
    snd_.next = SeqNumber::max(snd_.next, ack);
  }
}

// Step 10: the retransmission timer follows the acknowledgement; a zero
// window with data waiting starts the probes, an open one stops them.
void TcpSocket::update_timers(const Segment& seg) {
  switch (timer_.kind()) {
    case Timer::Kind::Retransmit:
    case Timer::Kind::FastRetransmit:
      // With everything acknowledged there is nothing left to time. Partial progress restarts the
      // full RTO for the rest, and a duplicate ACK leaves the deadline, or the fast retransmit
      // just set, alone.
      if (seg.ack_all)
        set_timer_idle(seg.now);
      else if (seg.ack_len > 0)
        set_timer_retransmit(seg.now);
      break;
    case Timer::Kind::Idle: set_timer_idle(seg.now); break;
    default: break;
  }
  // Data is waiting but none may go. An ACK that makes progress starts the probe interval afresh
  // even when another timer was running, so earlier back-off is forgotten.
  if (snd_.window == 0 && !tx_buffer_.is_empty() && (timer_.is_idle() || seg.ack_len > 0)) {
    const Duration delay = rtte_.rto_duration();
    QV_TRACE(kTarget, fmt::format("starting zero-window-probe timer for t+{}", delay.total_micros()));
    timer_.set_for_zero_window_probe(seg.now + delay, delay);
  }
  if (snd_.window != 0 && timer_.is_zero_window_probe()) {
    QV_TRACE(kTarget, "stopping zero-window-probe timer");
    set_timer_idle(seg.now);
  }
}

// Step 13: the payload into the receive buffer, in order or as a held range;
// false when the assembler has no room for another range.
bool TcpSocket::store_payload(const Segment& seg) {
  // The assembler is asked first, so a refused segment leaves the buffer untouched and the peer
  // has to resend it. The result counts the bytes now in order from the front.
  const auto contiguous = assembler_.add_then_remove_front(seg.payload_offset, seg.payload.size());
  if (!contiguous) {
    QV_DEBUG(kTarget, fmt::format("assembler: too many holes to add {} octets at offset {}", seg.payload.size(),
                                  seg.payload_offset));
    return false;
  }
  rx_buffer_.write_unallocated(seg.payload_offset, seg.payload);
  // Makes just the contiguous bytes readable. If offsets 200 to 399 arrive first, they are written
  // but the count is 0; when 0 to 199 follow, all 400 become readable together.
  rx_buffer_.enqueue_unallocated(*contiguous);
  if (!assembler_.is_empty()) QV_TRACE(kTarget, fmt::format("assembler: {}", assembler_.to_string()));

  return true;
}

// Step 14: start, keep or force the delayed ACK.
void TcpSocket::update_delayed_ack(Instant now) {
  // The first unacknowledged data starts the wait. Later data forces the ACK once more than one
  // MSS is pending, as two full segments are. Immediate needs no real deadline, since tcp_dispatch
  // holds an ACK back in the Waiting state alone.
  if (ack_delay_ && ack_to_transmit()) {
    switch (ack_delay_timer_.kind) {
      case AckDelayTimer::Kind::Idle:
        QV_TRACE(kTarget, "starting delayed ack timer");
        ack_delay_timer_ = AckDelayTimer{AckDelayTimer::Kind::Waiting, now + *ack_delay_};
        break;
      case AckDelayTimer::Kind::Waiting:
        if (immediate_ack_to_transmit()) {
          QV_TRACE(kTarget, "delayed ack timer already started, forcing expiry");
          ack_delay_timer_ = AckDelayTimer{AckDelayTimer::Kind::Immediate, Instant::zero()};
        } else {
          QV_TRACE(kTarget, "waiting until delayed ack timer expires");
        }
        break;
      case AckDelayTimer::Kind::Immediate: QV_TRACE(kTarget, "delayed ack timer already force-expired"); break;
    }
  }
}

// ---------------------------------------------------------------- rate samples

void TcpSocket::account_record(const SentPacketRecord& r, Instant now, std::optional<std::uint64_t>& rtt,
                               std::optional<SentPacketRecord>& prior, bool with_rtt) {
  // delivered_ is a running total. Each record keeps its value at the time of sending, so the
  // difference later gives the bytes delivered while that packet was under way.
  delivered_ += r.length;
  delivered_time_ = now;
  if (with_rtt) {
    // With several records acknowledged at once the shortest time is kept, which belongs to the
    // packet sent last and contains the least waiting for the ACK.
    const std::uint64_t candidate = std::uint64_t(distance(now, r.sent_at).total_micros());
    if (!rtt || candidate < *rtt) rtt = candidate;
  }
  // Keeping the earliest delivery time gives the longest interval, so the rate covers everything
  // this ACK reports.
  if (!prior || r.delivered_time_at_send < prior->delivered_time_at_send) prior = r;
}

AckSample TcpSocket::rate_sample(Instant now, SeqNumber ack, const TcpRepr& repr) {
  std::optional<std::uint64_t> rtt;
  std::optional<SentPacketRecord> prior;
  // A record counts when the ACK covers it entirely; a partly acknowledged one stays at the front
  // for a later ACK.
  while (!sent_records_.empty() && sent_records_.front().seq + sent_records_.front().length <= ack) {
    const SentPacketRecord r = sent_records_.front();
    sent_records_.pop_front();
    account_record(r, now, rtt, prior, true);
  }
  if (repr.has_sack_ranges()) {
    auto covered = [&](const SentPacketRecord& r) {
      for (const auto& block : repr.sack_ranges) {
        if (!block) continue;
        if (SeqNumber(block->left) <= r.seq && r.seq + r.length <= SeqNumber(block->right)) return true;
      }
      return false;
    };
    for (auto it = sent_records_.begin(); it != sent_records_.end();) {
      if (covered(*it)) {
        account_record(*it, now, rtt, prior, false);
        // Removed once counted, so that the cumulative ACK that follows later does not add the
        // same bytes again. SACKed records add to the rate but give no round-trip sample.
        it = sent_records_.erase(it);
      } else {
        ++it;
      }
    }
  }
  AckSample sample;
  if (!prior) return sample;
  sample.rtt = rtt;
  if (prior->delivered_time_at_send == now) return sample;
  // The floor of 20 microseconds keeps a nearly simultaneous ACK from producing an absurd rate.
  const std::uint64_t interval = std::max<std::uint64_t>(std::uint64_t(distance(now, prior->delivered_time_at_send).total_micros()), 20);
  sample.interval = interval;
  const double delta = double(delivered_) - double(prior->delivered_at_send);
  // Bytes per second: 14600 bytes over 10000 microseconds give 1460000. A difference of zero or
  // less comes out as 0.
  sample.delivery_rate = double_to_u64(delta / double(interval) * 1'000'000.0);
  sample.app_limited = prior->app_limited;
  return sample;
}

// ---------------------------------------------------------------- auto-tuning

void TcpSocket::note_window_sent(Instant now, std::optional<SeqNumber> old_edge) {
  ReceiveTuning& t = rx_tuning_;
  // One measurement runs at a time. It needs an earlier edge, since without one it is unknown
  // which bytes the new window released.
  if (t.rtt_started || !old_edge || !rcv_.last_ack_sent || state_ != TcpState::Established) return;
  const SeqNumber edge = *rcv_.last_ack_sent + (std::size_t(rcv_.last_window_sent) << rcv_.window_shift);
  // Only bytes past the old edge wait for this answer: the peer reaches the
  // new edge a round trip after it went out, if it has that much to send.
  if (edge <= *old_edge) return;
  t.rtt_started = now;
  t.rtt_edge = edge;
}

void TcpSocket::measure_receive_rtt(Instant now) {
  ReceiveTuning& t = rx_tuning_;
  // The peer has filled the window whose announcement was timed, so one round trip has passed, or
  // more if it was slow to send. That is why the smallest sample is the one kept.
  if (!t.rtt_started || recv_next() < t.rtt_edge) return;
  // Zero stands for no estimate yet, so a sample within the same instant is raised to one
  // microsecond.
  const Duration sample = std::max(now - *t.rtt_started, Duration::from_micros(1));
  if (t.rtt == Duration::zero() || sample < t.rtt) t.rtt = sample;
  t.rtt_started.reset();
}

void TcpSocket::measure_receive_space(Instant now) {
  ReceiveTuning& t = rx_tuning_;
  // Measures how much the application reads per round trip, which has no meaning until a
  // round-trip time is known. The first call after that just sets the starting point.
  if (t.rtt == Duration::zero()) return;
  if (!t.space_started) {
    t.space_started = true;
    t.space_at = now;
    t.space_base = rcv_.base;
    return;
  }
  if (now - t.space_at < t.rtt) return;
  const std::size_t taken = rcv_.base > t.space_base ? std::size_t(rcv_.base - t.space_base) : 0;
  if (taken > t.space) {
    // Twice a round trip's worth, and while the rate still climbs the
    // buffer stays ahead of it, so that a sender in slow start is not
    // held by the window (the margin of a few segments covers bursts).
    std::uint64_t want = sat_mul(taken, 2) + 16 * std::uint64_t(snd_.mss);
    // Adds the growth seen since the previous best. With 200000 bytes after 100000 and an MSS of
    // 1460, want is 423360 and doubles to 846720. The test for zero protects the division on the
    // first round.
    if (t.space > 0) want += sat_mul(want, taken - t.space) / t.space;
    // The target does not fall during a connection, and neither does t.space, so a quiet round
    // trip does not shrink the buffer below what a busy one needed.
    t.target = std::max(t.target, std::size_t(std::min<std::uint64_t>(want, kAutoTuneMax)));
    t.space = taken;
  }
  t.space_at = now;
  t.space_base = rcv_.base;
}

bool TcpSocket::auto_tune_buffers(Instant now) {
  const std::uint64_t bdp = congestion_.active_controller().bdp_estimate();
  // Without a bandwidth estimate there is nothing to size by, and both buffers stay as they are.
  if (bdp == 0) return false;
  measure_receive_space(now);
  const std::size_t target =
      std::size_t(std::clamp<std::uint64_t>(sat_mul(bdp, 2), kAutoTuneMin, kAutoTuneMax));
  const std::size_t rx_target = std::max(target, rx_tuning_.target);
  bool grown = false;
  // Out-of-order bytes beyond the held ones move with the buffer.
  const std::size_t carry = assembler_.end_offset();
  const std::size_t rx_cap = rx_buffer_.capacity();
  // A buffer more than half full grows toward the BDP; one that the
  // application drains as fast as it fills grows as its round trips ask.
  if ((rx_cap < 2 * rx_buffer_.len() && rx_cap < target) || rx_cap < rx_tuning_.target) {
    QV_TRACE(kTarget, fmt::format("BBR Scaling: RX {} -> {}", rx_cap, rx_target));
    ring_buffer_resize(rx_buffer_, rx_target, carry);
    grown = true;
  } else if (rx_target < rx_cap / 4) {
    // Never below the held and out-of-order bytes, nor below the window
    // already promised to the peer.
    const std::size_t floor = std::max({rx_target, rx_buffer_.len() + carry, advertised_rx_extent()});
    // Shrinking waits until the target is below a quarter of the capacity, which keeps small
    // changes of the estimate from resizing back and forth.
    if (floor < rx_cap) ring_buffer_resize(rx_buffer_, floor, carry);
  }
  const std::size_t tx_cap = tx_buffer_.capacity();
  // The send buffer grows when more than half full and is not shrunk here. It has no influence on
  // grown, which asks for an ACK to announce a larger receive window.
  if (tx_cap < 2 * tx_buffer_.len() && tx_cap < target) {
    QV_TRACE(kTarget, fmt::format("BBR Scaling: TX {} -> {}", tx_cap, target));
    ring_buffer_resize(tx_buffer_, target);
  }
  return grown;
}

// ---------------------------------------------------------------- emission

void TcpSocket::update_pacing(Instant now, std::uint64_t len, std::uint64_t cwnd) {
  const std::uint64_t rate = congestion_.active_controller().pacing_rate();
  if (rate == 0) {
    next_send_at_ = now;
    return;
  }
  // A very low rate is raised to 1460 bytes per second, which bounds the quotients below.
  const std::uint64_t r = std::max<std::uint64_t>(rate, 1460);
  // Up to kPacingCatchUp of lateness is credited: a sender polled late (a
  // loop's wake-up is rarely exact) may catch up with its schedule instead of
  // losing that time for every segment and measuring its own slowness.
  const Instant base = std::max(now - kPacingCatchUp, next_send_at_);
  // Spaces segments by their size: 1460 bytes at 1460000 bytes per second move the next send time
  // by 1000 microseconds.
  const Instant spaced = base + Duration::from_micros(std::int64_t(sat_mul(len, 1'000'000) / r));
  const Instant cap =
      now + Duration::from_micros(std::int64_t(std::clamp<std::uint64_t>(sat_mul(cwnd, 1'000'000) / r, 10'000, 100'000)));
  // The cap lies 10 to 100 ms ahead, so however low the rate, a later and better estimate takes
  // effect soon.
  next_send_at_ = std::min(spaced, cap);
}

std::expected<void, DispatchError> TcpSocket::tcp_dispatch(const SocketContext& cx, TcpEmit emit) {
  // Covers a listening socket without a peer and a closed one whose RST has already gone out.
  if (!tuple_) return {};
  const Instant now = cx.now;
  CongestionController& cc = congestion_.active_controller();

  if (!cx.has_ip_addr(tuple_->local.addr)) {
    QV_DEBUG(kTarget, "source IP address no longer available, closing socket");
    // No RST is sent: the connection's own source address is gone, so the peer could not match it.
    reset_tcp_socket();
    return {};
  }
  // The time-out needs a starting point; send_slice clears it so that idle time before new data
  // does not count.
  if (!remote_last_ts_) remote_last_ts_ = now;
  cc.before_transmit(now);

  if (timeout_ && now >= *remote_last_ts_ + *timeout_) {
    QV_DEBUG(kTarget, "timeout exceeded");
    // Keeps tuple_, so the same call goes on to build a RST for the peer.
    set_tcp_state(TcpState::Closed);
  } else if (!tcp_paced_can_send(cx.mtu, now) && timer_.should_retransmit(now)) {
    QV_DEBUG(kTarget, "retransmitting");
    // Read before set_timer_idle overwrites the kind, because the two cases treat the RTO
    // differently below.
    const bool fast = timer_.kind() == Timer::Kind::FastRetransmit;
    // Goes back to the oldest unacknowledged byte; the normal sending path below then repeats the
    // data from there.
    snd_.next = snd_.unacked;
    set_timer_idle(now);
    // Only an expired timer backs the RTO off: fast retransmits in a long
    // transfer would otherwise hold it at the cap, and a lost tail would then
    // wait as long as the idle time-out.
    if (fast)
      rtte_.on_fast_retransmit();
    else
      rtte_.on_retransmit();
    cc.on_retransmit_timeout(now);
    // The same bytes will be sent again, and an ACK could not be matched to one of the two
    // sendings.
    sent_records_.clear();
    delivered_time_ = now;
  }

  if (state_ == TcpState::SynReceived && syn_ack_hold_) return {};

  const bool ack_expired =
      ack_delay_timer_.kind != AckDelayTimer::Kind::Waiting || ack_delay_timer_.expires_at <= now;
  const bool keep_alive_due = timer_.should_keep_alive(now);
  const bool probe_due = timer_.should_probe_zero_window(now);
  const bool due = tcp_paced_can_send(cx.mtu, now) || (ack_to_transmit() && ack_expired) || window_to_update() ||
                   state_ == TcpState::Closed || keep_alive_due || probe_due || timer_.should_close(now);
  // Each condition above has its counterpart in socket_poll_at. A new reason to send has to be
  // added to both, or the loop will not wake for it or will spin.
  if (!due) return {};

  if (timer_.should_close(now)) {
    QV_TRACE(kTarget, "TIME-WAIT timer expired");
    reset_tcp_socket();
    return {};
  }

  TcpRepr repr;
  repr.src_port = tuple_->local.port;
  repr.dst_port = tuple_->remote.port;
  repr.seq_number = snd_.next;
  repr.ack_number = recv_next();
  repr.window_len = scaled_window();
  if (tsval_generator_) repr.timestamp = TcpTimestampRepr{tsval_generator_(), rcv_.last_tsval};
  const std::size_t mss_room = local_mss(cx.mtu);
  bool is_probe = false;

  switch (state_) {
    case TcpState::Closed: repr.control = TcpControl::Rst; break;
    case TcpState::Listen: return {};
    case TcpState::SynSent:
    case TcpState::SynReceived:
      repr.control = TcpControl::Syn;
      // The SYN uses snd_.unacked, so a repeat carries the same initial number even after
      // snd_.next has moved past it.
      repr.seq_number = snd_.unacked;
      repr.window_len = std::uint16_t(std::min<std::size_t>(rx_buffer_.window(), 65535));
      if (state_ == TcpState::SynSent) {
        repr.ack_number.reset();
        repr.window_scale = rcv_.window_shift;
        repr.sack_permitted = true;
      } else {
        // Window scaling may be confirmed just when the peer offered it, and the same holds for
        // SACK on the next line.
        if (snd_.window_scale) repr.window_scale = rcv_.window_shift;
        repr.sack_permitted = snd_.sack_permitted;
      }
      repr.max_seg_size = std::uint16_t(std::min<std::size_t>(mss_room, 65535));
      break;
    case TcpState::Established:
    case TcpState::FinWait1:
    case TcpState::CloseWait:
    case TcpState::Closing:
    case TcpState::LastAck: {
      // Window left beyond what is in flight: with unacked at 1000, next at 4000 and a window of
      // 5000, 2000 bytes remain.
      std::int64_t win = std::int64_t(snd_.unacked - snd_.next) + std::int64_t(snd_.window);
      if (win <= 0) {
        is_probe = probe_due;
        // A probe puts one byte beyond the closed window, which makes the peer answer with its
        // current window.
        win = is_probe ? 1 : 0;
      }
      const std::size_t size = std::min({std::size_t(win), std::size_t(snd_.mss), mss_room});
      const std::int64_t off = snd_.next - snd_.unacked;
      const std::size_t offset = off > 0 ? std::size_t(off) : 0;
      if (offset < tx_buffer_.len()) repr.payload = tx_buffer_.read_allocated(offset, size);
      // This segment reaches the end of the queued data, so a pending FIN belongs here. Once the
      // FIN is sent, snd_.next lies one past the data and the comparison fails, so later ACKs do
      // not repeat it.
      if (offset + repr.payload.size() == tx_buffer_.len()) {
        if (state_ == TcpState::FinWait1 || state_ == TcpState::Closing || state_ == TcpState::LastAck)
          repr.control = TcpControl::Fin;
        else if (!repr.payload.empty())
          repr.control = TcpControl::Psh;
      }
      break;
    }
    case TcpState::FinWait2:
    case TcpState::TimeWait: break;
  }

  const bool is_keep_alive = keep_alive_due && repr.payload.empty() &&
                             (repr.control == TcpControl::None || repr.control == TcpControl::Psh);
  if (is_keep_alive) {
    // The byte sits on a number the peer has already received. It falls outside the peer's window
    // and is answered with an ACK, without adding to the stream.
    repr.seq_number = snd_.next - 1;
    repr.payload = std::span<const std::uint8_t>(kKeepAliveByte, 1);
    QV_TRACE(kTarget, "sending a keep-alive");
  }

  if (!repr.payload.empty() && !is_keep_alive) {
    QV_TRACE(kTarget, fmt::format("tx buffer: sending {} octets at offset {}", repr.payload.size(),
                                  std::size_t(std::max<std::int64_t>(0, snd_.next - snd_.unacked))));
  }
  if (repr.control != TcpControl::None || repr.payload.empty())
    QV_TRACE(kTarget, fmt::format("sending {}", control_text(repr)));

  const IpRepr ip = IpRepr::make(tuple_->local.addr, tuple_->remote.addr, IpProtocol::Tcp, repr.buffer_len(),
                                 hop_limit_.value_or(kDefaultHopLimit));
  // A failed emit returns before the sequence numbers, records and timers below change, so the
  // next poll can build the segment again.
  if (auto r = emit(ip, repr); !r) return r;

  const std::size_t len = repr.segment_len();
  // Keep-alives and probes do not advance snd_.next, so recording or pacing them would count bytes
  // that are sent again later.
  if (len > 0 && !is_keep_alive && !is_probe) {
    // After an idle stretch the delivery clock starts again here; otherwise the pause would count
    // as sending time and lower the measured rate.
    if (sent_records_.empty()) delivered_time_ = now;
    const std::uint64_t cwnd = cc.congestion_window();
    const std::int64_t in_flight = std::max<std::int64_t>(0, snd_.next - snd_.unacked);
    sent_records_.push_back(SentPacketRecord{
        len, now, delivered_, delivered_time_, repr.seq_number,
        tx_buffer_.is_empty() && std::uint64_t(len) + std::uint64_t(in_flight) < cwnd});
    update_pacing(now, len, cwnd);
    rtte_.on_send(now, repr.seq_number + len);
    cc.after_transmit(now, len);
  }

  if (timer_.is_idle()) set_timer_idle(now);
  if (ack_delay_timer_.kind == AckDelayTimer::Kind::Waiting) QV_TRACE(kTarget, "stop delayed ack timer");
  if (ack_delay_timer_.kind == AckDelayTimer::Kind::Immediate)
    QV_TRACE(kTarget, "stop delayed ack timer (was force-expired)");
  // The segment carried the current acknowledgement number, so a separate delayed ACK is no longer
  // needed.
  ack_delay_timer_ = AckDelayTimer{};

  if (is_probe) {
    // snd_.next stays put, so the probed byte still counts as unsent and goes out normally when
    // the window opens.
    timer_.back_off_zero_window_probe(now, kMaxProbeDelay);
  } else if (!is_keep_alive) {
    // Read before the two fields below are overwritten, since note_window_sent compares the old
    // edge with the new one.
    const std::optional<SeqNumber> old_edge = advertised_edge();
    snd_.next = repr.seq_number + len;
    rcv_.last_ack_sent = repr.ack_number;
    rcv_.last_window_sent = repr.window_len;
    note_window_sent(now, old_edge);
    // A retransmission timer that is already running is left alone, as it times older data;
    // restarting it on every send could put off its expiry indefinitely.
    if (len > 0 && (timer_.is_idle() || timer_.is_zero_window_probe()))
      set_timer_retransmit(now);
    // The RST has gone out. Without the tuple, later calls return early and socket_poll_at stops
    // asking to be polled.
    if (state_ == TcpState::Closed) tuple_.reset();
  }
  return {};
}

PollAt TcpSocket::socket_poll_at(const SocketContext& cx) const {
  if (!tuple_) return PollAt::ingress();
  // tcp_dispatch has to run once to set the time stamp, which the time-out calculation below
  // dereferences.
  if (!remote_last_ts_) return PollAt::now();
  if (state_ == TcpState::Closed) return PollAt::now();
  if (tcp_paced_can_send(cx.mtu, cx.now)) return PollAt::now();
  if (window_to_update()) return PollAt::now();

  const PollAt timer_at = timer_.poll_at();
  const PollAt timeout_at = timeout_ ? PollAt::at(*remote_last_ts_ + *timeout_) : PollAt::ingress();
  PollAt delayed_ack_at = PollAt::ingress();
  if (ack_to_transmit()) {
    // Outside the Waiting state an outstanding ACK has no reason to wait, for example when no ACK
    // delay is configured.
    delayed_ack_at = ack_delay_timer_.kind == AckDelayTimer::Kind::Waiting ? PollAt::at(ack_delay_timer_.expires_at)
                                                                           : PollAt::now();
  }
  // Data that could go but for pacing wakes the loop at the scheduled time. Without this the
  // socket might sleep until the retransmission timer or the next incoming segment.
  const PollAt pacing_at =
      next_send_at_ > cx.now && tcp_can_send(cx.mtu) ? PollAt::at(next_send_at_) : PollAt::ingress();
  return PollAt::earliest(PollAt::earliest(timer_at, timeout_at), PollAt::earliest(delayed_ack_at, pacing_at));
}

}  // namespace vastrel
