/*
 * Checks how the reader cuts a byte stream into lines and how it stops: at end of file, on cancel,
 * and when a drain runs out. Most tests write into a pipe made here; the drain table runs a shell
 * instead, whose background children keep the pipe open after the shell has exited. Blocked reads
 * run in a future, where a short wait that times out shows the block and a longer one bounds the
 * release.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "service/command/command.h"

namespace quorin::command {
namespace {
using namespace std::chrono_literals;
using Clock = LineReader::Clock;

std::shared_ptr<LineReader> openReader(Fd pipe) {
  auto [reader, err] = LineReader::Open(std::move(pipe));
  EXPECT_EQ(err, nullptr);
  return reader;
}

std::vector<std::string> readToEnd(LineReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    auto [line, err] = reader.Next();
    EXPECT_EQ(err, nullptr);
    // Next gives no line on an error too, so a failed read ends the loop instead of repeating.
    if (!line) return lines;
    lines.push_back(std::move(*line));
  }
}

// Tells only that the number is in use: it is true again once another descriptor gets the same
// number.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct CutCase {
  std::string name;
  std::string output;
  std::vector<std::string> lines;
};

std::vector<std::string> numbered(int count) {
  std::vector<std::string> lines;
  for (int i = 1; i <= count; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

std::string joined(const std::vector<std::string>& lines, const std::string& end) {
  std::string out;
  for (const std::string& line : lines) out += line + end;
  return out;
}

TEST(LineReader, CutsLines) {
  const std::string x4095(4095, 'x'), x4096(4096, 'x');
  // The pieces follow a 4096-byte buffer: 10000 bytes come as 4096 + 4096 + 1808. With 4095 bytes
  // before "\r\n", the "\r" is the last byte of the full buffer, so the piece is cut at 4095 and
  // the "\r\n" left over counts as an empty line and is skipped.
  const CutCase cases[] = {
      {"line feeds", "a\nb\n", {"a", "b"}},
      {"carriage return and line feed", "a\r\nb\r\n", {"a", "b"}},
      {"carriage return alone ends no line", "a\rb\r\n", {"a\rb"}},
      {"empty lines are skipped", "\n\r\n\na\n\n\r\n", {"a"}},
      {"last line without line feed", "a\nlast", {"a", "last"}},
      {"long line in pieces of the buffer", std::string(10000, 'x') + "\n", {x4096, x4096, std::string(1808, 'x')}},
      {"line of exactly the buffer", x4096 + "\nb\n", {x4096, "b"}},
      {"line end across the cut", x4095 + "\r\nb\n", {x4095, "b"}},
      {"lines across refills of the buffer", joined(numbered(2000), "\r\n"), numbered(2000)},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pipe, err] = MakePipe();
    ASSERT_EQ(err, nullptr);
    // Nobody reads yet, so each output must fit in the pipe or this write blocks for good. The
    // largest, 2000 numbered lines, is 20893 bytes, below the usual 64 KiB of a Linux pipe.
    ASSERT_EQ(WriteAll(pipe.write.Get(), c.output), nullptr);
    pipe.write.Reset();
    auto reader = openReader(std::move(pipe.read));
    EXPECT_EQ(readToEnd(*reader), c.lines);
  }
}

// The writer keeps its end open, so only the cancel can end the read.
TEST(LineReader, CancelEndsABlockedReadAndClosesItsOwnDescriptor) {
  auto [pipe, err] = MakePipe();
  ASSERT_EQ(err, nullptr);
  const int number = pipe.read.Get();
  auto reader = openReader(std::move(pipe.read));
  ASSERT_EQ(WriteAll(pipe.write.Get(), "first\n"), nullptr);
  EXPECT_EQ(reader->Next().first, "first");
  std::future<std::pair<std::optional<std::string>, Err>> next =
      std::async(std::launch::async, [&] { return reader->Next(); });
  // A timeout here means that Next is waiting inside the reader, so the cancel below has to wake
  // it.
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  reader->Cancel();
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
  auto [line, readErr] = next.get();
  EXPECT_EQ(line, std::nullopt);
  EXPECT_EQ(readErr, nullptr);
  EXPECT_FALSE(isOpen(number));

  // The freed number goes to the next descriptor made; the stopped reader
  // must not take its data.
  auto [reused, reuseErr] = MakePipe();
  ASSERT_EQ(reuseErr, nullptr);
  // A new descriptor takes the lowest free number, which makes the read end land on the one just
  // closed.
  ASSERT_EQ(reused.read.Get(), number);
  ASSERT_EQ(WriteAll(reused.write.Get(), "stray\n"), nullptr);
  EXPECT_EQ(reader->Next().first, std::nullopt);
  char got[16] = {};
  // All 6 bytes of "stray\n" are still in the new pipe.
  EXPECT_EQ(::read(reused.read.Get(), got, sizeof got), 6);
}

TEST(LineReader, CancelDropsWhatIsBuffered) {
  auto [pipe, err] = MakePipe();
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(WriteAll(pipe.write.Get(), "a\nb\nc\n"), nullptr);
  auto reader = openReader(std::move(pipe.read));
  EXPECT_EQ(reader->Next().first, "a");
  // The first Next read all six bytes at once, so "b" and "c" are in the buffer, not in the pipe.
  reader->Cancel();
  EXPECT_EQ(reader->Next().first, std::nullopt);
}

struct DrainCase {
  std::string name;
  std::string script;
  std::chrono::milliseconds drainFor;
  std::vector<std::string> lines;
  std::string floodLine;  // any number of these may follow the lines
};

// The child has been reaped when the drain begins, as after an exit; the
// sleeping or flooding descendants keep the pipe open past the deadline.
TEST(LineReader, DrainAfterTheWriterEndedLosesNothingAndIsBounded) {
  std::vector<std::string> many = numbered(3000);
  // With 0ms the deadline has passed before the first read, so the 3000 lines, 28893 bytes, come
  // only from what the pipe held at that moment, over several reads.
  const DrainCase cases[] = {
      {"end of file comes first", "printf 'a\\nAUTH_FAILED'", 10s, {"a", "AUTH_FAILED"}, ""},
      {"a descendant holds the pipe", "echo a; sleep 5 & echo AUTH_FAILED", 200ms, {"a", "AUTH_FAILED"}, ""},
      {"read only after the deadline", "for i in $(seq 3000); do echo \"line $i\"; done; sleep 5 &", 0ms, many, ""},
      {"a descendant floods", "echo a; yes flood &", 200ms, {"a"}, "flood"},
  };
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd = Command("sh", {"-c", c.script});
    auto [out, pipeErr] = cmd.OpenStdoutPipe();
    ASSERT_EQ(pipeErr, nullptr);
    auto reader = openReader(std::move(out));
    ASSERT_EQ(cmd.Start(), nullptr);
    ASSERT_TRUE(cmd.Process()->Wait().Success());
    // Past the child's end the pipe is full (the flood) or waits for no one.
    std::this_thread::sleep_for(50ms);
    const auto drainStart = Clock::now();
    reader->DrainUntil(drainStart + c.drainFor);
    std::vector<std::string> lines = readToEnd(*reader);
    // The bound is 2s for the 10s case, so end of file must end the drain well before its
    // deadline, and 1.2s for a 200ms drain.
    EXPECT_LT(Clock::now() - drainStart, std::min<Clock::duration>(c.drainFor, 1s) + 1s);
    ASSERT_GE(lines.size(), c.lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.lines.size()), c.lines);
    // The drain may end inside a flood line: that piece comes last.
    for (auto it = lines.begin() + c.lines.size(); it != lines.end(); ++it) {
      ASSERT_EQ(*it, it + 1 == lines.end() ? c.floodLine.substr(0, it->size()) : c.floodLine);
    }
  }
}

TEST(LineReader, DrainEndsAWaitingRead) {
  auto [pipe, err] = MakePipe();
  ASSERT_EQ(err, nullptr);
  auto reader = openReader(std::move(pipe.read));
  std::future<std::vector<std::string>> lines = std::async(std::launch::async, [&] { return readToEnd(*reader); });
  // "last" has no line end, so the reader holds it back until the pipe is closed. The write end
  // stays open here, which leaves only the drain to do that.
  ASSERT_EQ(WriteAll(pipe.write.Get(), "AUTH_FAILED\nlast"), nullptr);
  EXPECT_EQ(lines.wait_for(50ms), std::future_status::timeout);
  reader->DrainUntil(Clock::now() + 100ms);
  ASSERT_EQ(lines.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(lines.get(), (std::vector<std::string>{"AUTH_FAILED", "last"}));
}

}  // namespace
}  // namespace quorin::command
