// A check's captured output within its bound: the first and the last half
// kept, the cut marked, whatever the sizes of the writes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "capture.hpp"
#include "files.hpp"

namespace {

using qor::check::detail::bound_text;
using qor::check::detail::Capture;

TEST(Capture, KeepsTheFirstAndLastHalfAndMarksTheCut) {
  struct Row {
    const char* what;
    std::size_t limit;
    std::vector<std::string> writes;
    std::string kept;
  };
  const std::vector<Row> rows{
      {"no limit", 0, {"abc", std::string(100, 'x')}, "abc" + std::string(100, 'x')},
      {"within the limit", 8, {"abcd", "efgh"}, "abcdefgh"},
      {"one write across the limit", 8, {"abcdefghijkl"}, "abcd\n[... 4 bytes not kept ...]\nijkl"},
      {"a write across the limit after others",
       8,
       {"ab", "cdefghijkl"},
       "abcd\n[... 4 bytes not kept ...]\nijkl"},
      {"small writes around the ring",
       8,
       {"ab", "cd", "ef", "gh", "ij", "kl", "mn"},
       "abcd\n[... 6 bytes not kept ...]\nklmn"},
      {"a write larger than the ring",
       8,
       {"abcdefgh", "0123456789"},
       "abcd\n[... 10 bytes not kept ...]\n6789"},
      {"an odd limit", 5, {"abcdefgh"}, "abc\n[... 3 bytes not kept ...]\ngh"},
      {"a limit of one byte", 1, {"abc", "def"}, "a\n[... 5 bytes not kept ...]\n"},
      {"a cut after a full line",
       8,
       {"abc\n", "defghijk"},
       "abc\n[... 4 bytes not kept ...]\nhijk"},
  };
  for (const Row& row : rows) {
    Capture capture(row.limit);
    for (const std::string& text : row.writes)
      capture.append(text);
    EXPECT_EQ(capture.take(), row.kept) << row.what;
    EXPECT_EQ(capture.take(), "") << row.what << ": take() leaves it empty";
  }
}

// Written out as it stands, a capture reads as what take() gives, also when
// the ring of its last half has wrapped round to any place.
TEST(Capture, WrittenOutAsTakeGivesItWhereverTheRingStands) {
  for (std::size_t writes = 4; writes <= 9; ++writes) {
    Capture capture(8);
    for (std::size_t i = 0; i < writes; ++i)
      capture.append(std::string(1, static_cast<char>('a' + i)) + static_cast<char>('0' + i));
    const qor::check::testing::Memory file;
    capture.write_to(file.fd());
    EXPECT_EQ(file.text(), capture.take()) << writes << " writes";
  }
}

// Every way of writing the same text in pieces keeps what one write of it
// would: its first half, the cut, the last half of what followed; and
// written out, it reads as take() gives it.
TEST(Capture, EverySplitOfTheWritesKeepsTheSame) {
  const std::string text = "abcdefghijklm";
  const std::size_t n = text.size();
  for (std::size_t limit = 1; limit <= n + 1; ++limit) {
    const std::size_t half = limit - limit / 2;
    const std::size_t capacity = limit / 2;
    const std::string kept = n <= limit ? text
                                        : text.substr(0, half) + "\n[... " +
                                              std::to_string(n - half - capacity) +
                                              " bytes not kept ...]\n" + text.substr(n - capacity);
    // Bit i of `cuts` set: a write ends after byte i + 1.
    for (std::size_t cuts = 0; cuts < (std::size_t{1} << (n - 1)); ++cuts) {
      Capture capture(limit);
      std::size_t from = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 == n || ((cuts >> i) & 1U) != 0) {
          capture.append(std::string_view(text).substr(from, i + 1 - from));
          from = i + 1;
        }
      }
      const qor::check::testing::Memory file;
      capture.write_to(file.fd());
      const std::string taken = capture.take();
      ASSERT_EQ(taken, kept) << "limit " << limit << ", cuts " << cuts;
      ASSERT_EQ(file.text(), taken) << "limit " << limit << ", cuts " << cuts;
    }
  }
}

TEST(Capture, BoundTextKeepsTheStart) {
  std::string text = "hello world";
  bound_text(text, 0);
  EXPECT_EQ(text, "hello world");
  bound_text(text, 11);
  EXPECT_EQ(text, "hello world");
  bound_text(text, 5);
  EXPECT_EQ(text, "hello\n[... 6 bytes not kept ...]\n");
}

}  // namespace
