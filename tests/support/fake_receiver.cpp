/*
 * Plays a GPS receiver on a pseudo-terminal: the code under test opens the slave path while a
 * thread in run() reads and writes the master. Public methods mostly change settings or queues
 * under mu_ and, where the thread must act at once, wake it through an eventfd. Incoming bytes are
 * split into frames, react() chooses an answer and queue_reply() files it in timed_ by due time.
 * collect_due() moves due entries to out_, where stream blocks also go, and run() writes out_ as
 * the terminal accepts it.
 */
#include "support/fake_receiver.h"

// Kernel termios2 for the speed read-back; it clashes with <termios.h>, so
// the terminal is configured through ioctl only.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace tervald::test {
namespace {

// Reads errno, so nothing that may change it can come between the failed call and this one.
[[noreturn]] void throw_os(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Turns off echo, line editing, signals and byte translation, any of which would alter binary
// frames. The speed is left as it was read.
void make_raw(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) throw_os("TCGETS2");
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &t) != 0) throw_os("TCSETS2");
}

// Finds the frames in `bytes` from `pos` on. The code under test writes whole
// frames, so this only splits by the length field and keeps frames that
// build_frame reproduces byte for byte (which checks the checksum). `pos` is
// left at the start of an incomplete frame, if any.
std::vector<gps::UbxFrame> split_frames(const Bytes& bytes, std::size_t& pos) {
  std::vector<gps::UbxFrame> frames;
  while (pos < bytes.size()) {
    if (bytes[pos] != 0xB5) {
      ++pos;
      continue;
    }
    // The length field ends at byte 6. Leaving `pos` on the sync byte lets the next call resume
    // here when more has arrived.
    if (bytes.size() - pos < 6) break;
    if (bytes[pos + 1] != 0x62) {
      ++pos;
      continue;
    }
    const std::size_t len = bytes[pos + 4] | (bytes[pos + 5] << 8);
    // 8 is the 6-byte header plus the 2-byte checksum. Length bytes 24 00 give 36, so the frame
    // needs 44 bytes.
    if (bytes.size() - pos < 8 + len) break;
    gps::UbxFrame frame{bytes[pos + 2], bytes[pos + 3],
                        Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 6),
                              bytes.begin() + static_cast<std::ptrdiff_t>(pos + 6 + len))};
    const Bytes rebuilt = gps::build_frame(frame.cls, frame.id, frame.payload);
    if (std::equal(rebuilt.begin(), rebuilt.end(),
                   bytes.begin() + static_cast<std::ptrdiff_t>(pos))) {
      frames.push_back(std::move(frame));
      pos += rebuilt.size();
    } else {
      // Moves on by one byte and not by the claimed length, so a real frame that starts inside the
      // rejected bytes is still found.
      ++pos;
    }
  }
  return frames;
}

void append_slot(Bytes& out, std::string_view text, std::size_t size) {
  Bytes slot(size, 0);
  std::copy_n(text.begin(), std::min(text.size(), size), slot.begin());
  out.insert(out.end(), slot.begin(), slot.end());
}

}  // namespace

FakeReceiver::FakeReceiver() {
  // Non-blocking, so a full terminal can't hold the thread inside a write.
  master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master_.valid()) throw_os("posix_openpt");
  if (::grantpt(master_.get()) != 0) throw_os("grantpt");
  if (::unlockpt(master_.get()) != 0) throw_os("unlockpt");
  char name[128];
  if (::ptsname_r(master_.get(), name, sizeof name) != 0) throw_os("ptsname_r");
  slave_path_ = name;
  // Kept open for the life of the fake, so that the code under test can close and reopen its end
  // without a hang-up on the master. It also serves the speed, exclusive-mode and unread-byte
  // queries.
  slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!slave_.valid()) throw_os("open slave");
  // Raw before anything flows: a fresh slave echoes and translates.
  make_raw(slave_.get());
  make_raw(master_.get());
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) throw_os("eventfd");
  // Started last, because run() uses the descriptors without checking them.
  thread_ = std::thread([this] { run(); });
}

FakeReceiver::~FakeReceiver() {
  hang_up();
}

// The thread has to end before the descriptors are closed, since it polls them without a lock. A
// second call does no harm, which the destructor relies on after a test has hung up itself.
void FakeReceiver::hang_up() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  master_.reset();
  slave_.reset();
}

void FakeReceiver::wake() {
  const std::uint64_t one = 1;
  // A full counter still wakes the thread; nothing to handle.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void FakeReceiver::answer_monver(std::optional<Bytes> payload) {
  std::lock_guard lock(mu_);
  monver_reply_ = std::move(payload);
}

void FakeReceiver::answer_monver_with(std::string_view protver_text) {
  answer_monver(monver_payload(
      {"FWVER=SPG 3.01", std::string(protver_text), "GPS;GLO;GAL;BDS", "SBAS;IMES;QZSS"}));
}

void FakeReceiver::answer_cfg(std::uint8_t id, CfgReply reply) {
  std::lock_guard lock(mu_);
  cfg_replies_[id] = reply;
}

void FakeReceiver::answer_cfg_default(CfgReply reply) {
  std::lock_guard lock(mu_);
  cfg_default_ = reply;
}

void FakeReceiver::set_reply_prefix(Bytes bytes) {
  std::lock_guard lock(mu_);
  reply_prefix_ = std::move(bytes);
}

void FakeReceiver::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  reply_delay_ = delay;
}

void FakeReceiver::set_frame_handler(FrameHandler handler) {
  std::lock_guard lock(mu_);
  frame_handler_ = std::move(handler);
}

// Queues bytes without the reply prefix or delay. The wake-up is needed because the thread may be
// asleep with a timeout worked out before this entry existed.
void FakeReceiver::send(Bytes bytes) {
  {
    std::lock_guard lock(mu_);
    // Due now, so behind every earlier entry that is due already.
    const auto now = Clock::now();
    auto at =
        std::find_if(timed_.begin(), timed_.end(), [&](const Timed& t) { return t.due > now; });
    timed_.insert(at, Timed{now, std::move(bytes)});
  }
  wake();
}

// Here an empty block ends the stream. In stream_or_idle() only nullopt does, and an empty block
// just skips a turn.
void FakeReceiver::stream(std::chrono::milliseconds period, std::function<Bytes()> next_block) {
  stream_or_idle(period, [next = std::move(next_block)]() -> std::optional<Bytes> {
    Bytes block = next();
    if (block.empty()) return std::nullopt;
    return block;
  });
}

void FakeReceiver::stream_or_idle(std::chrono::milliseconds period,
                                  std::function<std::optional<Bytes>()> next_block) {
  {
    std::lock_guard lock(mu_);
    stream_next_ = std::move(next_block);
    stream_period_ = period;
    // Due now, so the first block doesn't wait for a period.
    stream_due_ = Clock::now();
  }
  wake();
}

void FakeReceiver::stream_blocks(std::chrono::milliseconds period, std::vector<Bytes> blocks,
                                 bool repeat) {
  // The generator is copied each time it runs, so its position lives in
  // shared state rather than in the closure.
  struct State {
    std::vector<Bytes> blocks;
    std::size_t next = 0;
  };
  auto state = std::make_shared<State>(State{std::move(blocks), 0});
  stream(period, [state, repeat]() -> Bytes {
    if (state->blocks.empty()) return {};
    // Blocks a, b go out as a, b, a and so on with `repeat`; without it, the empty result after b
    // ends the stream. An empty block in the list would end it as well.
    if (state->next == state->blocks.size()) {
      if (!repeat) return {};
      state->next = 0;
    }
    return state->blocks[state->next++];
  });
}

// Bytes already in out_ are still sent, and so is a block whose generator is running at this
// moment.
void FakeReceiver::stop_stream() {
  std::lock_guard lock(mu_);
  stream_next_ = nullptr;
}

Bytes FakeReceiver::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<gps::UbxFrame> FakeReceiver::received_frames() const {
  const Bytes bytes = received();
  std::size_t pos = 0;
  return split_frames(bytes, pos);
}

// Counts frames since the last clear_received() and returns false on timeout. A frame is counted
// after react() under the same lock, so its reply is already queued when this returns true.
bool FakeReceiver::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return received_cv_.wait_for(lock, timeout, [&] { return frame_count_ >= count; });
}

void FakeReceiver::clear_received() {
  std::lock_guard lock(mu_);
  received_.clear();
  // An index into received_, so it has to go back to 0 together with the buffer.
  scanned_ = 0;
  frame_count_ = 0;
}

// The flag belongs to the terminal and not to one descriptor, so the fake's own slave shows what
// the code under test has set. After hang_up() the answer is false.
bool FakeReceiver::exclusive_mode() const {
  int excl = 0;
  if (!slave_.valid() || ::ioctl(slave_.get(), TIOCGEXCL, &excl) != 0) return false;
  return excl != 0;
}

std::uint32_t FakeReceiver::line_speed() const {
  termios2 t{};
  if (!slave_.valid() || ::ioctl(slave_.get(), TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

// The two version fields take 30 + 10 bytes and each extension 30, so two extensions make 100
// bytes.
Bytes FakeReceiver::monver_payload(const std::vector<std::string>& extensions) {
  Bytes payload;
  append_slot(payload, "ROM CORE 3.01 (107888)", 30);
  append_slot(payload, "00080000", 10);
  for (const auto& text : extensions) append_slot(payload, text, 30);
  return payload;
}

Bytes FakeReceiver::ack_frame(std::uint8_t id, bool ack) {
  const std::uint8_t payload[] = {gps::kUbxClassCfg, id};
  return gps::build_frame(gps::kUbxClassAck, ack ? gps::kUbxIdAckAck : gps::kUbxIdAckNak, payload);
}

// Runs on the thread with mu_ held, so neither this nor a frame handler may call a method that
// locks mu_. A handler replaces the built-in answers completely; when it returns nothing, the
// frame stays unanswered.
void FakeReceiver::react(const gps::UbxFrame& frame) {
  if (frame_handler_) {
    if (auto reply = frame_handler_(frame)) queue_reply(std::move(*reply));
    return;
  }
  if (frame.cls == gps::kUbxClassMon && frame.id == gps::kUbxIdMonVer && frame.payload.empty()) {
    if (monver_reply_) queue_reply(gps::build_frame(gps::kUbxClassMon, gps::kUbxIdMonVer, *monver_reply_));
    return;
  }
  if (frame.cls != gps::kUbxClassCfg) return;
  const auto it = cfg_replies_.find(frame.id);
  const CfgReply reply = it == cfg_replies_.end() ? cfg_default_ : it->second;
  if (reply == CfgReply::Silent) return;
  queue_reply(ack_frame(frame.id, reply == CfgReply::Ack));
}

void FakeReceiver::queue_reply(Bytes reply) {
  Bytes bytes = reply_prefix_;
  bytes.insert(bytes.end(), reply.begin(), reply.end());
  const auto due = Clock::now() + reply_delay_;
  // Inserts before the first later entry, which keeps timed_ sorted and equal times in order of
  // arrival. With entries due at 5 and 20 ms, one due at 10 goes between them. No wake-up is
  // needed, since run() works out its timeout anew on each turn.
  auto at = std::find_if(timed_.begin(), timed_.end(), [&](const Timed& t) { return t.due > due; });
  timed_.insert(at, Timed{due, std::move(bytes)});
}

// Limits how many stream bytes may wait unread; 0 means no limit.
void FakeReceiver::set_uart_buffer(std::size_t bytes) {
  std::lock_guard lock(mu_);
  uart_bytes_ = bytes;
}

std::uint64_t FakeReceiver::dropped_bytes() const {
  std::lock_guard lock(mu_);
  return dropped_bytes_;
}

Bytes FakeReceiver::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

// Needs mu_ held. Returns the poll timeout in milliseconds, or -1 when nothing is scheduled and
// only a wake-up or terminal traffic can bring work.
int FakeReceiver::collect_due(Clock::time_point now) {
  while (!timed_.empty() && timed_.front().due <= now) {
    out_.insert(out_.end(), timed_.front().bytes.begin(), timed_.front().bytes.end());
    timed_.pop_front();
  }
  std::optional<Clock::time_point> next;
  if (!timed_.empty()) next = timed_.front().due;
  // A stream with period 0 sends as fast as the reader takes it: its next block is due only when
  // out_ is empty.
  if (stream_next_ && (stream_period_.count() > 0 || out_.empty())) {
    next = next ? std::min(*next, stream_due_) : stream_due_;
  }
  if (!next) return -1;
  // Rounded up: 0.4 ms left would otherwise become 0, and the loop would spin until the entry is
  // due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::max<std::int64_t>(0, ms));
}

void FakeReceiver::run() {
  std::uint8_t buf[4096];
  while (true) {
    int timeout_ms = -1;
    std::function<std::optional<Bytes>()> generator;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      const auto now = Clock::now();
      timeout_ms = collect_due(now);
      const bool may_emit = stream_period_.count() > 0 || out_.empty();
      if (stream_next_ && may_emit && now >= stream_due_) {
        // Called outside the lock below, so a generator may use the fake.
        generator = stream_next_;
        // After a delay the missed turns are not all made up. With a due time of 100 ms, a period
        // of 5 and now at 120, the next is 120 and not 105: one block follows at once, then the
        // normal pace returns.
        stream_due_ =
            stream_period_.count() > 0 ? std::max(stream_due_ + stream_period_, now) : now;
      }
    }
    if (generator) {
      std::optional<Bytes> next = generator();
      std::lock_guard lock(mu_);
      if (!next) stream_next_ = nullptr;
      Bytes block = next ? std::move(*next) : Bytes{};
      if (uart_bytes_ > 0) {
        int unread = 0;
        ::ioctl(slave_.get(), FIONREAD, &unread);
        // Unread bytes in the terminal and those still in out_ share the limit. With a limit of
        // 100, 60 unread and 20 in out_, 20 fit, so a 50-byte block loses its last 30. The
        // comparison below keeps the unsigned subtraction from wrapping. Replies from timed_ don't
        // pass through here and are not cut.
        const std::size_t held = static_cast<std::size_t>(std::max(unread, 0)) + out_.size();
        const std::size_t room = held >= uart_bytes_ ? 0 : uart_bytes_ - held;
        if (block.size() > room) {
          dropped_bytes_ += block.size() - room;
          block.resize(room);
        }
      }
      out_.insert(out_.end(), block.begin(), block.end());
      // out_ and the next due time have changed, so the timeout has to be worked out again before
      // polling.
      continue;
    }

    // POLLOUT is asked for only with data at hand; an idle terminal is writable, and poll would
    // return at once every time.
    pollfd fds[2] = {{master_.get(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0},
                     {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      // Reading resets the counter. Left unread, it would make each later poll return immediately.
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        received_.insert(received_.end(), buf, buf + n);
        // scanned_ stops at an incomplete frame, so one that arrives in two reads is answered
        // once, after the second.
        for (const auto& frame : split_frames(received_, scanned_)) {
          react(frame);
          ++frame_count_;
        }
        received_cv_.notify_all();
      }
    }
    if ((fds[0].revents & POLLOUT) && !out_.empty()) {
      const ssize_t n = ::write(master_.get(), out_.data(), out_.size());
      if (n > 0) {
        std::lock_guard lock(mu_);
        // The terminal may take only part of out_. sent_ records just that part, and the rest
        // stays in front for the next turn.
        sent_.insert(sent_.end(), out_.begin(), out_.begin() + n);
        out_.erase(out_.begin(), out_.begin() + n);
      }
    }
    // The fake holds the slave open, so a hang-up here means the system
    // took the terminal away: nothing more can happen.
    if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) return;
  }
}

}  // namespace tervald::test
