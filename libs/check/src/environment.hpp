// The test protocol of build systems, read from the environment once at the
// start of a run: shards (TEST_TOTAL_SHARDS, TEST_SHARD_INDEX and the status
// file), the JUnit file (XML_OUTPUT_FILE) and the premature-exit marker
// (TEST_PREMATURE_EXIT_FILE), each file kept by a guard object; the
// variables the command-line readers take (the harness's own, RUST_TEST_*);
// and the process's own surroundings: its standard descriptors and a
// debugger.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qor/check/options.hpp"

namespace qor::check::detail {

struct Environment {
  std::optional<std::string> junit_file;
  std::optional<std::string> premature_exit_file;
};

// Reads the protocol's variables; a shard given there becomes `options`'
// partition unless the command line gave one: a time partition when
// `options` has timings, else a count partition. The error is the refusal.
[[nodiscard]] std::expected<Environment, std::string> read_environment(Options& options);

// This process's environment, for parse_options and read_run_variables;
// valid while the environment is not changed.
[[nodiscard]] std::vector<Variable> process_variables();

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no
// file the run opens takes their place; false when standard output was
// closed (then no report can reach anyone).
[[nodiscard]] bool open_standard_descriptors() noexcept;

// True when a debugger (a tracer) is attached to this process.
[[nodiscard]] bool traced() noexcept;

// True when this kernel has pidfds.
[[nodiscard]] bool have_pidfds() noexcept;

// Whether the report is coloured: --color always or never, or with auto on
// a terminal whose TERM is set and not "dumb", and without NO_COLOR.
[[nodiscard]] bool colour_wanted(Color color) noexcept;

// Whether standard output can show a status line: with --status-line auto
// (CI unset; parse_options makes it never otherwise), a terminal whose TERM
// is set and not "dumb"; with always, any terminal (NO_COLOR has no say).
[[nodiscard]] bool status_line_shown(StatusLine mode) noexcept;

// The premature-exit marker: made when the run starts, removed when it ends
// as it should. The path is resolved once, so a check's chdir changes
// nothing, and only a file this run made is removed.
class PrematureExitFile {
 public:
  explicit PrematureExitFile(const std::optional<std::string>& path);
  ~PrematureExitFile();
  PrematureExitFile(const PrematureExitFile&) = delete;
  PrematureExitFile& operator=(const PrematureExitFile&) = delete;

 private:
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool made_ = false;
};

// A file a report is written to (the JUnit file, the --logfile), created or
// emptied, open for the run's length.
class ReportFile {
 public:
  // Opens `path`; the error is the refusal.
  [[nodiscard]] static std::expected<ReportFile, std::string> open(const std::string& path);
  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ~ReportFile();
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit ReportFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qor::check::detail
