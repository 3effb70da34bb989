// A recorded stream as the capture's source (--sim), paced by --simdelay,
// and copied to the recording file when one is open.
#pragma once

#include <cstdint>
#include <optional>

#include "capture/byte_source.h"
#include "receiver/record_file.h"
#include "receiver/replay_source.h"

namespace tervald {

class ReplayInput final : public ByteSource {
 public:
  ReplayInput(ReplaySource replay, std::optional<RecordFile> record, std::uint64_t simdelay_ms)
      : replay_(std::move(replay)), record_(std::move(record)), simdelay_ms_(simdelay_ms) {}

  Chunk read(std::span<std::uint8_t> buf) override;
  void end() override;

 private:
  ReplaySource replay_;
  std::optional<RecordFile> record_;
  std::uint64_t simdelay_ms_ = 0;
  bool complete_ = false;
};

}  // namespace tervald
