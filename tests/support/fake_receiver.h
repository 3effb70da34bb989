// A scripted u-blox receiver on the master side of a pseudo-terminal. The code
// under test opens slave_path() as its serial device; the fake answers MON-VER
// polls and CFG messages as scripted, sends unasked output, and records every
// byte it was sent. It runs on a thread of its own; every method is safe to
// call from the test thread while it runs. It never logs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "gps/ubx.h"

namespace tervald::test {

using Bytes = std::vector<std::uint8_t>;

class FakeReceiver {
 public:
  enum class CfgReply { Ack, Nak, Silent };

  // Opens the pseudo-terminal (raw on both sides) and starts the thread.
  // Throws std::system_error when the system refuses.
  FakeReceiver();
  // Stops and joins the thread, then closes both sides.
  ~FakeReceiver();
  FakeReceiver(const FakeReceiver&) = delete;
  FakeReceiver& operator=(const FakeReceiver&) = delete;

  // The device path to open, e.g. "/dev/pts/7".
  const std::string& slave_path() const { return slave_path_; }

  // --- script (takes effect for the next message the fake receives) ---

  // Answer a MON-VER poll with this payload; nullopt (the default) answers
  // nothing.
  void answer_monver(std::optional<Bytes> payload);
  // Answer with a realistic payload whose extension slots carry `protver_text`
  // (a whole slot text, e.g. "PROTVER=18.00" or "PROTVER 16.00").
  void answer_monver_with(std::string_view protver_text);
  // Answer CFG message `id` (class 0x06) so; ids not named get the default
  // reply, which starts as Silent.
  void answer_cfg(std::uint8_t id, CfgReply reply);
  void answer_cfg_default(CfgReply reply);
  // Bytes sent in front of every reply, and a pause before each reply.
  void set_reply_prefix(Bytes bytes);
  void set_reply_delay(std::chrono::milliseconds delay);

  // Takes over every frame received from now on: the handler's bytes are
  // queued as the reply (with prefix and delay), nullopt answers nothing,
  // and the scripted answers above are no longer used. It runs on the fake's
  // thread with the fake's lock held, so it may call line_speed() and
  // exclusive_mode() but no other method of the fake.
  using FrameHandler = std::function<std::optional<Bytes>(const gps::UbxFrame&)>;
  void set_frame_handler(FrameHandler handler);

  // --- unasked output ---

  // Sends `bytes` as soon as the line takes them.
  void send(Bytes bytes);
  // Calls `next_block` on the fake's thread every `period` (0: whenever the
  // previous block has been taken by the line) and sends what it returns; an
  // empty block ends the stream. Replaces any running stream.
  void stream(std::chrono::milliseconds period, std::function<Bytes()> next_block);
  // The same, but an empty block sends nothing this time and nullopt ends
  // the stream: for a source that is idle between its messages.
  void stream_or_idle(std::chrono::milliseconds period,
                      std::function<std::optional<Bytes>()> next_block);
  // Sends `blocks` one per `period`, over and over when `repeat`.
  void stream_blocks(std::chrono::milliseconds period, std::vector<Bytes> blocks, bool repeat);
  void stop_stream();

  // Emulates a UART's output buffer of `bytes` (0: unbounded, the default):
  // stream output that does not fit beside what the reader has not taken
  // yet is dropped, as an overrun does, and counted.
  void set_uart_buffer(std::size_t bytes);
  std::uint64_t dropped_bytes() const;
  // Every byte put on the line, in order.
  Bytes sent() const;

  // Closes the master side: the slave sees a hang-up. Waits until done; the
  // fake then does nothing more.
  void hang_up();

  // --- what the code under test sent ---

  Bytes received() const;
  // The well-formed UBX frames among received(), in order.
  std::vector<gps::UbxFrame> received_frames() const;
  // Waits until at least `count` frames were received; false on time-out.
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_received();

  // Whether the terminal is in exclusive mode (TIOCGEXCL on the fake's own
  // slave descriptor), and the output speed its settings name.
  bool exclusive_mode() const;
  std::uint32_t line_speed() const;

  // A MON-VER payload: 30-byte software and 10-byte hardware version, then
  // one 30-byte slot per extension text, each padded with NULs.
  static Bytes monver_payload(const std::vector<std::string>& extensions);
  // An ACK-ACK (ack) or ACK-NAK frame for CFG message `id`.
  static Bytes ack_frame(std::uint8_t id, bool ack);

 private:
  using Clock = std::chrono::steady_clock;
  struct Timed {
    Clock::time_point due;
    Bytes bytes;
  };

  void run();
  void wake();
  // Called with mu_ held: queues the reply to one received frame.
  void react(const gps::UbxFrame& frame);
  void queue_reply(Bytes reply);
  // Called with mu_ held: moves due output to out_, returns the poll time-out.
  int collect_due(Clock::time_point now);

  std::string slave_path_;
  UniqueFd master_;
  UniqueFd slave_;  // held so the slave stays configured and the master never sees POLLHUP
  UniqueFd wake_;   // eventfd

  mutable std::mutex mu_;
  mutable std::condition_variable received_cv_;
  bool stop_ = false;
  std::optional<Bytes> monver_reply_;
  std::map<std::uint8_t, CfgReply> cfg_replies_;
  FrameHandler frame_handler_;
  CfgReply cfg_default_ = CfgReply::Silent;
  Bytes reply_prefix_;
  std::chrono::milliseconds reply_delay_{0};
  std::deque<Timed> timed_;  // replies waiting for their delay, in due order
  std::function<std::optional<Bytes>()> stream_next_;
  std::chrono::milliseconds stream_period_{0};
  Clock::time_point stream_due_{};
  Bytes received_;
  std::size_t scanned_ = 0;  // received_ bytes already searched for frames
  std::size_t frame_count_ = 0;

  std::size_t uart_bytes_ = 0;
  std::uint64_t dropped_bytes_ = 0;
  Bytes sent_;
  Bytes out_;  // thread only: bytes waiting for the line
  std::thread thread_;
};

}  // namespace tervald::test
