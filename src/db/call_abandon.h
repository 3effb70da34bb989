// A switch that cuts short, from another thread, the database calls made
// through one configuration: a stop must not wait for a server that has
// stopped answering, and no client time-out is short enough for that.
#pragma once

#include <mutex>
#include <vector>

namespace tervald::db {

class CallAbandon {
 public:
  // Any thread, any number of times. Every call that waits on a server now
  // returns at once as a lost connection (its socket is shut down), and
  // every later call fails without trying. What a cut statement did is
  // unknown: its fixes stay in the backlog, and their keys make sending
  // them again safe.
  void abandon();
  bool abandoned() const;

  // For the connection: a call on `socket` (none when negative) begins;
  // false when abandoned, and the call must not start. Each true is
  // followed by leave(socket) when the call returns. The socket stays open
  // meanwhile, except that the client closes it inside a call that finds
  // the connection lost: an abandon in the microseconds before leave()
  // could then shut down whatever reused that number, once, at a stop.
  bool enter(int socket);
  void leave(int socket);

 private:
  mutable std::mutex mu_;
  bool abandoned_ = false;
  std::vector<int> in_calls_;
};

}  // namespace tervald::db
