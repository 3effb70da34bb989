#include "db/call_abandon.h"

#include <sys/socket.h>

#include <algorithm>

namespace tervald::db {

void CallAbandon::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  // A shut-down socket wakes the client's wait with an end of stream; the
  // descriptor itself stays open until its owner closes it.
  for (const int socket : in_calls_) shutdown(socket, SHUT_RDWR);
}

bool CallAbandon::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

bool CallAbandon::enter(int socket) {
  std::lock_guard lock(mu_);
  if (abandoned_) return false;
  if (socket >= 0) in_calls_.push_back(socket);
  return true;
}

void CallAbandon::leave(int socket) {
  if (socket < 0) return;
  std::lock_guard lock(mu_);
  if (const auto it = std::find(in_calls_.begin(), in_calls_.end(), socket);
      it != in_calls_.end()) {
    in_calls_.erase(it);
  }
}

}  // namespace tervald::db
