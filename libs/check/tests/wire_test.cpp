// The records the runner's processes exchange: each decodes to what was
// encoded, and anything else (cut short, garbled, doubled, oversized)
// decodes to nothing rather than to a wrong value.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "verdict.hpp"
#include "wire.hpp"
#include "worker_process.hpp"

namespace {

using qor::check::Compared;
using qor::check::detail::FailureKind;
using qor::check::detail::Outcome;
using qor::check::detail::ProcessEnd;
using qor::check::detail::Status;
using qor::check::detail::Verdict;
using qor::check::detail::VerdictSlot;
namespace wire = qor::check::detail::wire;

Verdict failing_verdict() {
  Verdict verdict;
  verdict.failed = true;
  verdict.kind = FailureKind::Exception;
  verdict.message = std::string("index 7 outside the buffer\0with a NUL", 37);
  verdict.place = "src/x.cpp:1:2";
  verdict.compared = Compared{"1", "2"};
  verdict.seconds = 0.25;
  return verdict;
}

bool same(const Verdict& a, const Verdict& b) {
  return a.failed == b.failed && a.kind == b.kind && a.message == b.message && a.place == b.place &&
         a.compared == b.compared && a.seconds == b.seconds;
}

TEST(Wire, RecordsReadBackAsWritten) {
  const Verdict verdict = failing_verdict();
  const auto read = wire::decode<Verdict>(wire::encode(verdict));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(same(*read, verdict));

  ProcessEnd end;
  end.status = 0x0b;
  end.timed_out = true;
  end.stopped_by = 19;
  end.leftovers = 3;
  end.start_error = "fork: Resource temporarily unavailable";
  end.verdict = verdict;
  const auto back = wire::decode<ProcessEnd>(wire::encode(end));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->status, end.status);
  EXPECT_EQ(back->timed_out, end.timed_out);
  EXPECT_EQ(back->stopped_by, end.stopped_by);
  EXPECT_EQ(back->leftovers, end.leftovers);
  EXPECT_EQ(back->start_error, end.start_error);
  ASSERT_TRUE(back->verdict.has_value());
  EXPECT_TRUE(same(*back->verdict, verdict));
  // Absent optionals stay absent.
  const auto plain = wire::decode<ProcessEnd>(wire::encode(ProcessEnd{}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->stopped_by || plain->start_error || plain->verdict);

  // An outcome with the tries before it, as a worker process relays it.
  Outcome outcome;
  outcome.status = Status::Ok;
  outcome.output = "out\n";
  Outcome first;
  first.status = Status::Failed;
  first.kind = FailureKind::Timeout;
  first.message = "timed out after 1 s";
  first.note = true;
  outcome.failed_tries = {first, first};
  const auto relayed = wire::decode<Outcome>(wire::encode(outcome));
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->output, "out\n");
  ASSERT_EQ(relayed->failed_tries.size(), 2U);
  EXPECT_EQ(relayed->failed_tries[1].kind, FailureKind::Timeout);
  EXPECT_EQ(relayed->failed_tries[1].message, first.message);
  EXPECT_TRUE(relayed->failed_tries[1].note);
}

TEST(Wire, TruncatedRepeatedOrLongerRecordsReadAsNothing) {
  const std::string bytes = wire::encode(failing_verdict());
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(wire::decode<Verdict>(bytes.substr(0, cut))) << "cut to " << cut;
  EXPECT_FALSE(wire::decode<Verdict>(bytes + bytes)) << "repeated";
  EXPECT_FALSE(wire::decode<Verdict>(bytes + '\0')) << "a byte too many";
}

TEST(Wire, GarbledFieldsReadAsNothing) {
  const std::string bytes = wire::encode(failing_verdict());
  // Layout: failed (1), kind (1), message length (4) and bytes, ...
  struct Row {
    const char* what;
    std::size_t at;
    std::string with;
  };
  std::uint32_t huge = 0xFFFFFFF0U;
  const std::vector<Row> rows{
      {"a bool that is neither 0 nor 1", 0, std::string(1, '\2')},
      {"a failure kind past the last", 1,
       std::string(1, static_cast<char>(qor::check::detail::FAILURE_KIND_NAMES.size()))},
      {"a text longer than the record", 2, std::string(reinterpret_cast<const char*>(&huge), 4)},
  };
  for (const Row& row : rows) {
    std::string garbled = bytes;
    garbled.replace(row.at, row.with.size(), row.with);
    EXPECT_FALSE(wire::decode<Verdict>(garbled)) << row.what;
  }
  // The last kind itself reads.
  std::string last = bytes;
  last[1] = static_cast<char>(qor::check::detail::FAILURE_KIND_NAMES.size() - 1);
  ASSERT_TRUE(wire::decode<Verdict>(last).has_value());
  EXPECT_EQ(wire::decode<Verdict>(last)->kind, FailureKind::Interrupted);
  // A list whose count is larger than the bytes left is refused before any
  // element is made.
  Outcome outcome;
  std::string list = wire::encode(outcome);
  const std::size_t count_at = list.size() - sizeof(std::uint32_t);
  std::memcpy(list.data() + count_at, &huge, sizeof huge);
  EXPECT_FALSE(wire::decode<Outcome>(list));
}

TEST(VerdictSlot, HandsOneRecordFromAChildProcessOver) {
  VerdictSlot slot;
  ASSERT_TRUE(slot.usable());
  EXPECT_FALSE(slot.get()) << "nothing put yet";
  const std::string record = wire::encode(failing_verdict());
  const pid_t child = ::fork();
  if (child == 0) _exit(slot.put(record) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(slot.get().has_value());
  EXPECT_EQ(*slot.get(), record);
  slot.clear();
  EXPECT_FALSE(slot.get()) << "cleared";
  EXPECT_FALSE(slot.put(std::string(VerdictSlot::CAPACITY + 1, 'x'))) << "larger than the slot";
  EXPECT_FALSE(slot.get());
  EXPECT_TRUE(slot.put(std::string(VerdictSlot::CAPACITY, 'x'))) << "exactly the slot";
  ASSERT_TRUE(slot.get().has_value()) << "a record of exactly the slot is handed over";
  EXPECT_EQ(slot.get()->size(), VerdictSlot::CAPACITY);
}

}  // namespace
