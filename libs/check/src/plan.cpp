#include "plan.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <string_view>
#include <vector>

#include "environment.hpp"

namespace qor::check::detail {
namespace {

// Read with plain calls: a run reads these files as it starts.
std::optional<std::string> read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init): read into
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(by, at);
    parts.push_back(text.substr(at, end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

// Whether the comma-separated `list` holds `word`.
bool has_word(std::string_view list, std::string_view word) {
  const std::vector<std::string_view> words = split(list, ',');
  return std::ranges::find(words, word) != words.end();
}

std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A quota of `quota` per `period`, in whole CPUs.
std::optional<std::size_t> whole_cpus(std::optional<std::uint64_t> quota,
                                      std::optional<std::uint64_t> period) {
  if (!quota || !period || *period == 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>(*quota / *period));
}

// v2: "max 100000" (none) or "150000 100000".
std::optional<std::size_t> read_cpu_max(const std::string& dir) {
  const auto text = read_text(dir + "/cpu.max");
  if (!text) return std::nullopt;
  const std::vector<std::string_view> fields = split(*text, ' ');
  if (fields.size() != 2) return std::nullopt;
  return whole_cpus(number(fields[0]), number(fields[1]));
}

// v1: a quota of -1 is none.
std::optional<std::size_t> read_cfs(const std::string& dir) {
  const auto quota = read_text(dir + "/cpu.cfs_quota_us");
  const auto period = read_text(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return whole_cpus(number(*quota), number(*period));
}

// Where the hierarchy is mounted (under `root`) and the group path it shows
// as its own root: v2's cgroup2 mount, or v1's cgroup mount with `cpu`
// among its options.
struct Mount {
  std::string point;
  std::string root;
};

// Where a v2 hierarchy that holds `group` is mounted as the file-hierarchy
// convention has it (the unified one at /sys/fs/cgroup, or systemd's hybrid
// layout's at /sys/fs/cgroup/unified), its root the whole hierarchy: the
// group's folder there holds cgroup.controllers, which only v2 folders have.
// Looked at before /proc/self/mountinfo, whose text the kernel writes out
// afresh on each read.
std::optional<Mount> usual_v2_mount(const std::string& root, const std::string& group) {
  for (const std::string_view point : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    const std::string dir = root + std::string(point) + (group == "/" ? "" : group);
    if (::access((dir + "/cgroup.controllers").c_str(), F_OK) == 0)
      return Mount{std::string(point), "/"};
  }
  return std::nullopt;
}

std::optional<Mount> find_mount(const std::string& root, bool v2) {
  const auto text = read_text(root + "/proc/self/mountinfo");
  if (!text) return std::nullopt;
  for (const std::string_view line : split(*text, '\n')) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
    const std::vector<std::string_view> fields = split(line, ' ');
    const auto dash = std::ranges::find(fields, "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    if (v2 ? type != "cgroup2" : type != "cgroup") continue;
    if (!v2 && !has_word(dash[3], "cpu")) continue;
    return Mount{std::string(fields[4]), std::string(fields[3])};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_quota(const std::string& root) {
  const auto groups = read_text(root + "/proc/self/cgroup");
  if (!groups) return std::nullopt;
  // "0::/PATH" for v2; "N:cpu,cpuacct:/PATH" for v1's cpu controller.
  std::optional<std::string> path;
  bool v2 = false;
  for (const std::string_view line : split(*groups, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      path = group;
      v2 = true;
      break;
    }
    if (has_word(controllers, "cpu")) path = group;
  }
  if (!path) return std::nullopt;
  auto mount = v2 ? usual_v2_mount(root, *path) : std::nullopt;
  if (!mount) mount = find_mount(root, v2);
  if (!mount) return std::nullopt;
  // The group relative to the mount's own root.
  std::string relative = *path;
  if (mount->root != "/" && relative.starts_with(mount->root))
    relative.erase(0, mount->root.size());
  const std::string top = root + mount->point;
  std::string dir = top + (relative == "/" ? "" : relative);
  std::optional<std::size_t> quota;
  for (;;) {
    const auto here = v2 ? read_cpu_max(dir) : read_cfs(dir);
    if (here && (!quota || *here < *quota)) quota = here;
    if (dir.size() <= top.size()) break;
    dir.erase(dir.rfind('/'));
  }
  return quota;
}

std::size_t available_parallelism() {
  std::size_t count = 0;
  // Room for the largest kernels' masks.
  constexpr std::size_t CPUS = 8192;
  std::vector<unsigned long> mask(CPUS / (8 * sizeof(unsigned long)));
  if (::sched_getaffinity(0, mask.size() * sizeof(unsigned long),
                          reinterpret_cast<cpu_set_t*>(mask.data())) == 0) {
    for (const unsigned long word : mask)
      count += static_cast<std::size_t>(std::popcount(word));
  }
  if (count == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<std::size_t>(online) : 1;
  }
  if (const auto quota = cgroup_cpu_quota("")) count = std::min(count, *quota);
  return std::max<std::size_t>(count, 1);
}

Plan make_plan(const Options& options, std::size_t registry_size, std::size_t selected) {
  const std::size_t asked = options.test_threads ? *options.test_threads : available_parallelism();
  Plan plan;
  if (options.isolation == Isolation::Process) {
    plan.where = Where::KeeperProcesses;
  } else if (!options.in_process && !traced()) {
    plan.where = Where::WorkerProcess;
  }
  plan.workers = std::max<std::size_t>(1, std::min(asked, std::max<std::size_t>(selected, 1)));
  plan.notices = asked > 1;
  plan.seed = options.shuffle_seed;
  if (options.shuffle && !plan.seed) {
    plan.seed =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  plan.tries = options.retries == std::numeric_limits<std::size_t>::max() ? options.retries
                                                                          : options.retries + 1;
  plan.filtered_out = registry_size - selected;
  return plan;
}

}  // namespace qor::check::detail
