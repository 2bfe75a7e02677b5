// The records the runner's processes exchange: each decodes to what was
// encoded, and anything else (cut short, garbled, doubled, oversized)
// decodes to nothing rather than to a wrong value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "channel.hpp"
#include "isolation.hpp"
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

// Sample record shared by the tests below; it sets each of the six fields that same() compares.
Verdict failing_verdict() {
  Verdict verdict;
  verdict.failed = true;
  verdict.kind = FailureKind::Exception;
  // The explicit length of 37 (26 characters, the NUL, then 10 more) keeps the text after the NUL;
  // without it the string would stop at "buffer", and a codec that cuts text at a NUL would go
  // unnoticed.
  verdict.message = std::string("index 7 outside the buffer\0with a NUL", 37);
  verdict.place = "src/x.cpp:1:2";
  verdict.compared = Compared{"1", "2"};
  // 0.25 is exact in binary, so same() can compare seconds with == and needs no tolerance.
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
  // Nests one record in another, so the verdict has to be read from the middle of a longer byte
  // string.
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
  // Two tries rather than one: the second reads correctly only if decoding the first stopped
  // exactly at its end.
  outcome.failed_tries = {first, first};
  const auto relayed = wire::decode<Outcome>(wire::encode(outcome));
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->output, "out\n");
  // Has to be an ASSERT, since the lines below index element 1.
  ASSERT_EQ(relayed->failed_tries.size(), 2U);
  EXPECT_EQ(relayed->failed_tries[1].kind, FailureKind::Timeout);
  EXPECT_EQ(relayed->failed_tries[1].message, first.message);
  EXPECT_TRUE(relayed->failed_tries[1].note);
}

TEST(Wire, TruncatedRepeatedOrLongerRecordsReadAsNothing) {
  const std::string bytes = wire::encode(failing_verdict());
  // Starts at 0, so the empty string is tried too, and stops one byte short of the whole record.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(wire::decode<Verdict>(bytes.substr(0, cut))) << "cut to " << cut;
  // Starts with a complete valid record, so a decoder has to reject leftover bytes as well as
  // missing ones.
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

  // A verdict encoded straight into the slot: one that fits reads back as
  // written; one that does not is refused and leaves no record.
  slot.clear();
  EXPECT_TRUE(slot.put(failing_verdict()));
  ASSERT_TRUE(slot.get().has_value());
  EXPECT_EQ(*slot.get(), record);
  slot.clear();
  Verdict huge = failing_verdict();
  huge.message.assign(VerdictSlot::CAPACITY, 'x');
  EXPECT_FALSE(slot.put(huge)) << "larger than the slot";
  EXPECT_FALSE(slot.get());
  // One of exactly the slot's size fits.
  huge.message.clear();
  huge.message.resize(VerdictSlot::CAPACITY - wire::encode(huge).size(), 'x');
  ASSERT_EQ(wire::encode(huge).size(), VerdictSlot::CAPACITY);
  EXPECT_TRUE(slot.put(huge)) << "exactly the slot";
  ASSERT_TRUE(slot.get().has_value());
  EXPECT_EQ(slot.get()->size(), VerdictSlot::CAPACITY);
}

}  // namespace

// Every field of every record is on its field list: the list names as many
// fields as the record has, and a record whose every field differs from its
// default reads back equal, field by field.
namespace fields {

// Converts to any field's type, to count an aggregate's fields by how many
// of it brace-initialise one.
struct Any {
  template <class T>
  operator T() const;  // NOLINT(google-explicit-constructor): only in unevaluated contexts
};

template <class T, class... Given>
constexpr std::size_t count_of() {
  if constexpr (requires { T{Given{}..., Any{}}; }) {
    return count_of<T, Given..., Any>();
  } else {
    return sizeof...(Given);
  }
}

// How many fields a walk of `T` names.
struct Counter {
  std::size_t fields = 0;
  template <class... Fields>
  void operator()(Fields&... /*fields*/) {
    fields += sizeof...(Fields);
  }
};

// Sets every field, nested records and lists too, to a value that differs
// from its default and from every other field's.
struct Filler {
  int next = 1;
  template <class... Fields>
  void operator()(Fields&... fields) {
    (fill(fields), ...);
  }
  void fill(bool& value) { value = true; }
  void fill(std::string& text) { text = "text " + std::to_string(next++); }
  template <class T>
  requires std::is_arithmetic_v<T>
  void fill(T& value) { value = static_cast<T>(next++); }
  template <class E>
  requires std::is_enum_v<E>
  void fill(E& value) {
    // The last enumerator, which no default is.
    value = static_cast<E>(enumerators(E{}) - 1);
  }
  template <class T>
  void fill(std::optional<T>& value) {
    fill(value.emplace());
  }
  template <class T>
  void fill(std::vector<T>& items) {
    if (depth > 0) return;
    ++depth;
    fill(items.emplace_back());
    --depth;
  }
  template <class R>
  requires std::is_class_v<R>
  void fill(R& record) { walk(*this, record); }
  int depth = 0;
};

// Each field of a record, encoded alone.
struct EachField {
  std::vector<std::string> fields;
  template <class... Fields>
  void operator()(const Fields&... all) {
    (fields.push_back(one(all)), ...);
  }
  template <class F>
  static std::string one(const F& field) {
    wire::Writer writer;
    writer(field);
    return writer.take();
  }
};

template <class R>
std::vector<std::string> encoded_fields(const R& record) {
  EachField each;
  walk(each, record);
  return each.fields;
}

template <class R>
void walks_every_field(const char* name) {
  Counter counter;
  R record{};
  walk(counter, record);
  EXPECT_EQ(counter.fields, count_of<R>()) << name << ": a field is missing from its walk";
  Filler filler;
  walk(filler, record);
  const auto read = wire::decode<R>(wire::encode(record));
  ASSERT_TRUE(read.has_value()) << name;
  const std::vector<std::string> written = encoded_fields(record);
  const std::vector<std::string> back = encoded_fields(*read);
  const std::vector<std::string> fresh = encoded_fields(R{});
  ASSERT_EQ(written.size(), back.size()) << name;
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(back[i], written[i]) << name << ", field " << i;
    EXPECT_NE(written[i], fresh[i]) << name << ", field " << i << " kept its default";
  }
}

}  // namespace fields

TEST(Wire, EveryRecordWalksEveryField) {
  fields::walks_every_field<Compared>("Compared");
  fields::walks_every_field<Verdict>("Verdict");
  fields::walks_every_field<ProcessEnd>("ProcessEnd");
  fields::walks_every_field<Outcome>("Outcome");
  fields::walks_every_field<qor::check::detail::StartedEvent>("StartedEvent");
  fields::walks_every_field<qor::check::detail::SlowEvent>("SlowEvent");
  fields::walks_every_field<qor::check::detail::EndedEvent>("EndedEvent");
  fields::walks_every_field<qor::check::detail::DoneEvent>("DoneEvent");
  fields::walks_every_field<qor::check::detail::KeeperRequest>("KeeperRequest");
  fields::walks_every_field<qor::check::detail::StartRequest>("StartRequest");
  fields::walks_every_field<qor::check::detail::StartedKeeper>("StartedKeeper");
}

// A frame with a descriptor beside it, as the keeper starter answers: read
// back whole with a descriptor that works, and refused (its descriptor
// closed, none leaked) when the message is not the one frame of the size
// asked for.
TEST(Wire, AFrameAndItsDescriptorTravelTogether) {
  using namespace qor::check::detail;
  std::array<int, 2> sockets{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets.data()), 0);
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
  const std::string frame = record_frame(StarterFrame::Started, StartedKeeper{.pid = 4242});
  ASSERT_EQ(frame.size(), STARTED_KEEPER_FRAME);

  ASSERT_TRUE(send_with_descriptor(sockets[0], frame, pipe[1]));
  auto got = receive_with_descriptor(sockets[1], STARTED_KEEPER_FRAME);
  ASSERT_TRUE(got.has_value());
  const auto started = frame_record<StartedKeeper>(got->frame, StarterFrame::Started);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->pid, 4242);
  EXPECT_FALSE(frame_record<StartedKeeper>(got->frame, StarterFrame::Start).has_value())
      << "a frame of another type holds no such record";
  ASSERT_GE(got->fd, 0);
  ASSERT_EQ(::write(got->fd, "x", 1), 1) << "the descriptor that came is the pipe's writing end";
  char byte = 0;
  ASSERT_EQ(::read(pipe[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ::close(got->fd);

  // A frame whose length field disagrees with its size, with a descriptor.
  std::string wrong = frame;
  wrong[1] = static_cast<char>(wrong[1] + 1);
  ASSERT_TRUE(send_with_descriptor(sockets[0], wrong, pipe[1]));
  EXPECT_FALSE(receive_with_descriptor(sockets[1], STARTED_KEEPER_FRAME).has_value());
  // The peer gone before a whole message: nothing.
  ASSERT_TRUE(send_with_descriptor(sockets[0], frame.substr(0, 3), -1));
  ::close(sockets[0]);
  EXPECT_FALSE(receive_with_descriptor(sockets[1], STARTED_KEEPER_FRAME).has_value());
  // Nobody to take it: refused, with no SIGPIPE.
  EXPECT_FALSE(send_with_descriptor(sockets[1], frame, pipe[1]));
  ::close(sockets[1]);
  // No socket to read from: refused at once.
  EXPECT_FALSE(receive_with_descriptor(pipe[0], STARTED_KEEPER_FRAME).has_value());
  ::close(pipe[1]);
  // Every copy of the writing end is closed, the refused one too: the pipe
  // reads as ended (a copy left open would read as empty for now).
  ASSERT_EQ(::fcntl(pipe[0], F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(::read(pipe[0], &byte, 1), 0);
  ::close(pipe[0]);
}
