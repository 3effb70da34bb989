#include "capture/replay_input.h"

#include "base/log.h"
#include "base/stop_flag.h"

namespace tervald {

using log::Target;

ByteSource::Chunk ReplayInput::read(std::span<std::uint8_t> buf) {
  Chunk chunk;
  auto step = replay_.next_chunk(buf);
  if (!step) {
    log::warn(Target::Core, "reading sim file failed: {}", step.error().chain_text());
    chunk.ended = true;
    return chunk;
  }
  if (step->ended) {
    complete_ = true;
    chunk.ended = true;
    return chunk;
  }
  chunk.bytes = step->bytes;
  // Recorded before the pause: a replay cut short there still keeps them.
  if (record_ && chunk.bytes > 0) record_->append_logged(buf.first(chunk.bytes));
  // A FIFO with nothing yet gives no bytes and no pause.
  if (chunk.bytes > 0 && simdelay_ms_ > 0 && stop_flag().sleep_for(simdelay_ms_)) chunk.bytes = 0;
  return chunk;
}

void ReplayInput::end() {
  // Said once the frames held at the end are handled.
  if (complete_) log::info(Target::Core, "simulation file complete");
  // A replay cut short: what it read ahead is gone from a FIFO but for this.
  if (record_) record_->append_logged(replay_.take_unread());
}

}  // namespace tervald
