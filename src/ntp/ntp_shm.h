// The NTP shared-memory reference clock: one System V segment per unit that
// an NTP daemon (chrony, ntpd) reads, fed with the receiver's UTC time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace tervald::ntp {

// Key of unit 0 ("NTP0" in ASCII); unit N uses NTP_SHM_KEY_BASE + N.
inline constexpr key_t NTP_SHM_KEY_BASE = 0x4E545030;
// Size of the published segment layout on 64-bit Linux.
inline constexpr std::size_t kNtpShmBytes = 96;

// Permission bits for a segment this process creates: units 0 and 1 are for
// privileged NTP daemons and stay private to the owner, units 2 and 3 are
// open to every local user, as NTP daemons do it.
constexpr int create_permissions(std::uint8_t unit) { return unit < 2 ? 0600 : 0666; }

// The segment's published layout, defined where it is used.
struct ShmTime;

// One attached unit. Move-only; the segment is detached exactly once, by
// detach() or by the destructor.
class NtpShm {
 public:
  // Attaches to the segment of `unit` (0 ... 3), creating it when missing,
  // and wipes it (all zero, precision -10). Logs the created or attached line
  // under tervald_ng::ntp. Fails with one message: a unit above 3, or shmget
  // or shmat refused (existing segment too small, no permission, no memory).
  static Result<NtpShm> attach(std::uint8_t unit);

  NtpShm(NtpShm&& other) noexcept;
  NtpShm& operator=(NtpShm&& other) noexcept;
  NtpShm(const NtpShm&) = delete;
  NtpShm& operator=(const NtpShm&) = delete;
  ~NtpShm();

  // Publishes one sample: the receiver's UTC time (`seconds` since 1970,
  // `micros` 0 ... 999999) with the system clock read now as the receive
  // time, framed by `valid` 0 ... 1 and full fences (mode 0). Overwrites a
  // sample the reader has not taken. Does nothing once detached.
  void write_sample(std::int64_t seconds, std::int32_t micros);

  // Clears `valid` so the reader does not take the last sample, detaches,
  // and logs the detached line. The segment stays in the system. Only the
  // first call does anything.
  void detach();

  std::uint8_t unit() const { return unit_; }

 private:
  NtpShm(ShmTime* segment, std::uint8_t unit) : segment_(segment), unit_(unit) {}

  ShmTime* segment_ = nullptr;  // null once detached or moved from
  std::uint8_t unit_ = 0;
};

}  // namespace tervald::ntp
