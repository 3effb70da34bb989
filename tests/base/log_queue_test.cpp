/*
 * Checks the queue between threads that log and the one that writes. Producers push without
 * waiting, and lines beyond the byte limit are dropped and counted. The writer takes everything
 * queued as one batch, then calls written(), which is what wait_written() waits for. After close()
 * the writer still gets what is left, and then take() returns false.
 */
#include "base/log_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tervald::log {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(LineQueue, DropsWhatDoesNotFitAndCountsTheGapBehindTheQueuedLines) {
  LineQueue queue(10);
  queue.push("aaaa");
  queue.push("bbbb");
  queue.push("ccc");  // 11 bytes: no room
  queue.push("d");    // would fit, but follows a dropped line
  LineQueue::Batch batch;
  ASSERT_TRUE(queue.take(batch));
  EXPECT_EQ(batch.lines, (Lines{"aaaa", "bbbb"}));
  EXPECT_EQ(batch.dropped, 2u);
  // Taken: the queue has room again and the count starts afresh.
  queue.push("eeee");
  queue.push("ffff");
  // The same batch is used again: take() must replace its lines and its count, not add to them.
  ASSERT_TRUE(queue.take(batch));
  EXPECT_EQ(batch.lines, (Lines{"eeee", "ffff"}));
  EXPECT_EQ(batch.dropped, 0u);
}

// A line above the limit could never fit, so an empty queue accepts it anyway; otherwise it would
// be lost however idle the writer was. The "y" behind it finds the queue over its limit.
TEST(LineQueue, TakesAnOversizeLineWhenNothingWaits) {
  LineQueue queue(4);
  const std::string long_line(100, 'x');
  queue.push(long_line);
  queue.push("y");
  LineQueue::Batch batch;
  ASSERT_TRUE(queue.take(batch));
  EXPECT_EQ(batch.lines, (Lines{long_line}));
  EXPECT_EQ(batch.dropped, 1u);
}

// Nobody takes: the threads that log still never wait, and every line is
// either queued or counted.
TEST(LineQueue, ProducersNeverWaitForAStalledWriter) {
  LineQueue queue(1000);
  constexpr int kThreads = 4;
  constexpr int kLines = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue] {
      for (int i = 0; i < kLines; ++i) queue.push("0123456789");
    });
  }
  for (auto& t : threads) t.join();
  LineQueue::Batch batch;
  ASSERT_TRUE(queue.take(batch));
  // Lines of 10 bytes fill the 1000 after 100 of them; the other 79,900 of the 80,000 must appear
  // in the count.
  EXPECT_EQ(batch.lines.size(), 100u);
  EXPECT_EQ(batch.lines.size() + batch.dropped, std::size_t{kThreads} * kLines);
}

TEST(LineQueue, WrittenOnlyOnceTheTakenBatchIsDone) {
  LineQueue queue(100);
  EXPECT_TRUE(queue.wait_written(0ms));
  queue.push("a");
  // Nobody writes in this test, so the wait has to run out.
  EXPECT_FALSE(queue.wait_written(20ms));
  LineQueue::Batch batch;
  ASSERT_TRUE(queue.take(batch));
  EXPECT_FALSE(queue.wait_written(20ms)) << "taken is not yet written";
  queue.written();
  EXPECT_TRUE(queue.wait_written(0ms));
}

TEST(LineQueue, CloseHandsOutWhatIsLeftThenEnds) {
  LineQueue queue(5);
  queue.push("abc");
  queue.push("def");
  queue.close();
  // A push after close is ignored altogether: the count of one below is for "def", which would
  // have made 6 bytes of 5.
  queue.push("late");
  LineQueue::Batch batch;
  ASSERT_TRUE(queue.take(batch));
  EXPECT_EQ(batch.lines, (Lines{"abc"}));
  EXPECT_EQ(batch.dropped, 1u);
  queue.written();
  EXPECT_FALSE(queue.take(batch));
}

// The writer sleeps until a line comes and sees every line in order.
TEST(LineQueue, WriterThreadGetsEveryLineInOrder) {
  // Large enough that nothing is dropped: the numbers 0 to 999 take 2,890 bytes together.
  LineQueue queue(1 << 20);
  Lines seen;
  std::thread writer([&] {
    LineQueue::Batch batch;
    while (queue.take(batch)) {
      seen.insert(seen.end(), batch.lines.begin(), batch.lines.end());
      queue.written();
    }
  });
  Lines sent;
  for (int i = 0; i < 1000; ++i) {
    sent.push_back(std::to_string(i));
    queue.push(sent.back());
  }
  ASSERT_TRUE(queue.wait_written(10s));
  queue.close();
  writer.join();
  // Reading seen without a lock is fine only because the writer has been joined.
  EXPECT_EQ(seen, sent);
}

}  // namespace
}  // namespace tervald::log
