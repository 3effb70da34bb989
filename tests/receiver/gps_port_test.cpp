#include "receiver/gps_port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_receiver.h"

namespace tervald {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeReceiver;

bool chain_contains(const Error& err, const std::string& text) {
  for (const auto& m : err.chain()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(GpsPort, OpensAtExactBaudRates) {
  for (std::uint32_t baud : {115200U, 230400U, 250000U, 9600U}) {
    SCOPED_TRACE(baud);
    FakeReceiver fake;
    auto port = GpsPort::open(fake.slave_path(), baud);
    ASSERT_TRUE(port) << port.error().report();
    EXPECT_EQ(fake.line_speed(), baud);
    EXPECT_EQ(port->device_path(), fake.slave_path());
    EXPECT_TRUE(fake.exclusive_mode());
  }
}

TEST(GpsPort, OpenErrorsNameThePath) {
  struct Case {
    const char* name;
    std::string path;
    const char* cause;
  };
  const Case cases[] = {
      {"missing device", "/dev/tervald-no-such-tty", "No such file or directory"},
      {"NUL in the path", std::string("/dev/tty\0S0", 11), "Invalid argument"},
      {"not a terminal", "/dev/null", "Inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = GpsPort::open(c.path, 115200);
    ASSERT_FALSE(port);
    const auto chain = port.error().chain();
    ASSERT_EQ(chain.size(), 2U);
    EXPECT_EQ(chain[0], "could not open serial port " + c.path);
    EXPECT_NE(chain[1].find(c.cause), std::string::npos) << chain[1];
  }
}

// Exclusive mode belongs to the terminal: a refused second open must leave the
// first holder's exclusive mode in place. Run as the superuser, the second
// open gets past exclusive mode and is stopped by the lock; otherwise the
// system refuses it as busy.
TEST(GpsPort, SecondOpenIsRefusedAndFirstKeepsExclusiveMode) {
  FakeReceiver fake;
  auto first = GpsPort::open(fake.slave_path(), 115200);
  ASSERT_TRUE(first) << first.error().report();
  ASSERT_TRUE(fake.exclusive_mode());

  {
    auto second = GpsPort::open(fake.slave_path(), 115200);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain()[0], "could not open serial port " + fake.slave_path());
    const std::string why = ::geteuid() == 0 ? "Unable to acquire exclusive lock on serial port"
                                             : "Device or resource busy";
    EXPECT_EQ(second.error().chain().size(), 2U);
    EXPECT_TRUE(chain_contains(second.error(), why)) << second.error().report();
  }
  EXPECT_TRUE(fake.exclusive_mode());

  // The first port still works.
  fake.send({0x24, 0x47});
  std::uint8_t buf[16];
  auto n = first->read_chunk(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2U);

  // Moving keeps the mode; the last owner releases it on close.
  GpsPort moved = std::move(*first);
  EXPECT_TRUE(fake.exclusive_mode());
  { GpsPort gone = std::move(moved); }
  EXPECT_FALSE(fake.exclusive_mode());
  auto again = GpsPort::open(fake.slave_path(), 115200);
  EXPECT_TRUE(again) << again.error().report();
}

TEST(GpsPort, SilentReceiverReadsZeroAfterTimeout) {
  FakeReceiver fake;
  auto port = GpsPort::open(fake.slave_path(), 115200);
  ASSERT_TRUE(port);
  std::uint8_t buf[1024];
  const auto start = std::chrono::steady_clock::now();
  auto n = port->read_chunk(buf);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(n) << n.error().report();
  EXPECT_EQ(*n, 0U);
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 2s);
}

TEST(GpsPort, MovesBytesBothWaysUnchanged) {
  FakeReceiver fake;
  auto port = GpsPort::open(fake.slave_path(), 115200);
  ASSERT_TRUE(port);

  // Every byte value, including CR, LF, XON/XOFF and ^C, passes untouched.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(port->write_all(all));
  ASSERT_TRUE(port->flush());
  for (int i = 0; i < 100 && fake.received().size() < all.size(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fake.received(), all);

  fake.send(all);
  Bytes got;
  std::uint8_t buf[100];  // smaller than what is waiting: reads are capped
  for (int i = 0; i < 20 && got.size() < all.size(); ++i) {
    auto n = port->read_chunk(buf);
    ASSERT_TRUE(n) << n.error().report();
    EXPECT_LE(*n, sizeof buf);
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, all);
}

TEST(GpsPort, HangUpIsReadError) {
  FakeReceiver fake;
  auto port = GpsPort::open(fake.slave_path(), 115200);
  ASSERT_TRUE(port);
  fake.hang_up();
  std::uint8_t buf[64];
  // Every read fails at once, not after a time-out.
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto n = port->read_chunk(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "serial port read failed");
    EXPECT_EQ(n.error().depth(), 2U);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  }
  EXPECT_FALSE(port->write_all(Bytes{0xB5, 0x62}));
}

}  // namespace
}  // namespace tervald
