#include "ntp/ntp_shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace tervald::ntp {

// The published NTP shared-memory record (ntpd's refclock_shm, chrony's SHM
// driver) for 64-bit Linux: native byte order, natural alignment. The field
// names are the published ones.
struct ShmTime {
  std::int32_t mode;  // 0: the reader takes a sample when valid is set and clears valid
  std::int32_t count;
  std::int64_t clockTimeStampSec;  // receiver time
  std::int32_t clockTimeStampUSec;
  std::int64_t receiveTimeStampSec;  // system clock when the sample was written
  std::int32_t receiveTimeStampUSec;
  std::int32_t leap;
  std::int32_t precision;  // log2 seconds
  std::int32_t nsamples;
  std::int32_t valid;
  std::uint32_t clockTimeStampNSec;
  std::uint32_t receiveTimeStampNSec;
  std::int32_t dummy[8];
};

static_assert(std::is_standard_layout_v<ShmTime>);
static_assert(offsetof(ShmTime, mode) == 0);
static_assert(offsetof(ShmTime, count) == 4);
static_assert(offsetof(ShmTime, clockTimeStampSec) == 8);
static_assert(offsetof(ShmTime, clockTimeStampUSec) == 16);
static_assert(offsetof(ShmTime, receiveTimeStampSec) == 24);
static_assert(offsetof(ShmTime, receiveTimeStampUSec) == 32);
static_assert(offsetof(ShmTime, leap) == 36);
static_assert(offsetof(ShmTime, precision) == 40);
static_assert(offsetof(ShmTime, nsamples) == 44);
static_assert(offsetof(ShmTime, valid) == 48);
static_assert(offsetof(ShmTime, clockTimeStampNSec) == 52);
static_assert(offsetof(ShmTime, receiveTimeStampNSec) == 56);
static_assert(offsetof(ShmTime, dummy) == 60);
static_assert(sizeof(ShmTime) == kNtpShmBytes);
static_assert(alignof(ShmTime) == 8);

namespace {

constexpr std::int32_t kPrecisionLog2 = -10;  // about a millisecond

// `valid` is the only field the reader writes; it is stored through an atomic
// reference so the compiler keeps each store where the fences put it.
void set_valid(std::int32_t& valid, std::int32_t value) {
  std::atomic_ref<std::int32_t>(valid).store(value, std::memory_order_relaxed);
}

}  // namespace

Result<NtpShm> NtpShm::attach(std::uint8_t unit) {
  const unsigned unit_no = unit;
  if (unit > 3) return Error(fmt::format("NTP SHM unit must be 0-3, got {}", unit_no));
  const key_t key = NTP_SHM_KEY_BASE + unit;

  int id = ::shmget(key, kNtpShmBytes, 0666);
  if (id >= 0) {
    log::info(log::Target::Ntp, "attached to existing NTP SHM segment for unit {} (key 0x{:08X})",
              unit_no, key);
  } else {
    id = ::shmget(key, kNtpShmBytes, IPC_CREAT | create_permissions(unit));
    if (id < 0) {
      return Error(fmt::format("shmget failed for NTP unit {}: {}", unit_no, os_error_text(errno)));
    }
    log::info(log::Target::Ntp, "created NTP SHM segment for unit {} (key 0x{:08X})", unit_no,
              key);
  }

  void* address = ::shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    return Error(fmt::format("shmat failed for NTP unit {}: {}", unit_no, os_error_text(errno)));
  }
  // Whatever a previous writer left (its mode, count, a pending sample) goes.
  auto* segment = static_cast<ShmTime*>(std::memset(address, 0, kNtpShmBytes));
  segment->precision = kPrecisionLog2;
  return NtpShm(segment, unit);
}

NtpShm::NtpShm(NtpShm&& other) noexcept
    : segment_(std::exchange(other.segment_, nullptr)), unit_(other.unit_) {}

NtpShm& NtpShm::operator=(NtpShm&& other) noexcept {
  if (this != &other) {
    detach();
    segment_ = std::exchange(other.segment_, nullptr);
    unit_ = other.unit_;
  }
  return *this;
}

NtpShm::~NtpShm() { detach(); }

void NtpShm::write_sample(std::int64_t seconds, std::int32_t micros) {
  if (segment_ == nullptr) return;
  timeval now{};
  ::gettimeofday(&now, nullptr);

  // Mode 0 exchange: a reader that sees valid == 1 must see the whole sample,
  // so valid is cleared before and set after the fields, each behind a fence.
  set_valid(segment_->valid, 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  segment_->clockTimeStampSec = seconds;
  segment_->clockTimeStampUSec = micros;
  segment_->receiveTimeStampSec = now.tv_sec;
  segment_->receiveTimeStampUSec = static_cast<std::int32_t>(now.tv_usec);
  // Single writer: a plain read-modify-write, wrapping rather than overflowing.
  segment_->count = static_cast<std::int32_t>(static_cast<std::uint32_t>(segment_->count) + 1u);
  segment_->leap = 0;
  segment_->precision = kPrecisionLog2;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  set_valid(segment_->valid, 1);

  log::debug(log::Target::Ntp, "NTP SHM unit {}: gps={}s+{}us", static_cast<unsigned>(unit_),
             seconds, micros);
}

void NtpShm::detach() {
  if (segment_ == nullptr) return;
  set_valid(segment_->valid, 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // shmdt fails only for an address that is not attached, which the owner rules out.
  ::shmdt(std::exchange(segment_, nullptr));
  log::info(log::Target::Ntp, "detached NTP SHM unit {}", static_cast<unsigned>(unit_));
}

}  // namespace tervald::ntp
