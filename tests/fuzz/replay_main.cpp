// The normal build's stand-in for libFuzzer's driver: runs the target's LLVMFuzzerTestOneInput
// once on each input given, so ctest replays the seeds through the target's own checks (under
// ASan and UBSan in the sanitizer build).
//   <target> <file or folder>...
// A folder stands for every regular file below it, in sorted order. The run fails when an
// argument cannot be read, and when it ran no input at all, so that a missing or empty seed
// folder is an error rather than a pass.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Defined by the sanitizer runtime when one is linked in (the sanitizer build), else null.
extern "C" [[gnu::weak]] void __sanitizer_set_death_callback(void (*callback)());

namespace {

namespace fs = std::filesystem;

// The input being run, named on stderr when the target aborts or a sanitizer stops it.
std::string g_running;

void name_running_input() {
  if (g_running.empty()) return;
  // One write(2): this runs in a signal handler or inside a sanitizer's report.
  if (::write(STDERR_FILENO, g_running.data(), g_running.size()) < 0) return;
}

void on_abort(int number) {
  name_running_input();
  std::signal(number, SIG_DFL);
  std::raise(number);
}

void fail(const std::string& message) {
  std::fprintf(stderr, "replay: %s\n", message.c_str());
}

// The regular files an argument stands for, or "{path}: {reason}" for the path that cannot
// be listed.
std::expected<std::vector<fs::path>, std::string> inputs_of(const fs::path& arg) {
  auto failure = [](const fs::path& path, const std::string& reason) {
    return std::unexpected(path.string() + ": " + reason);
  };
  std::error_code ec;
  const fs::file_status status = fs::status(arg, ec);
  if (ec) return failure(arg, ec.message());
  if (fs::is_regular_file(status)) return std::vector<fs::path>{arg};
  if (!fs::is_directory(status)) {
    return failure(
        arg, fs::exists(status) ? "neither a regular file nor a folder" : "no such file or folder");
  }
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(arg, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) files.push_back(it->path());
    if (entry_ec) return failure(it->path(), entry_ec.message());
  }
  if (ec) return failure(arg, ec.message());
  std::ranges::sort(files);
  return files;
}

// The whole file, or the system's reason.
std::expected<std::vector<std::uint8_t>, std::string> read_input(const fs::path& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rbe"),
                                                          &std::fclose);
  if (!file) return std::unexpected(std::strerror(errno));
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) return std::unexpected(std::strerror(errno));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file or folder>...\n", argv[0]);
    return 2;
  }
  std::signal(SIGABRT, on_abort);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(name_running_input);

  std::size_t ran = 0;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    args += (i > 1 ? " " : "") + arg.string();
    auto inputs = inputs_of(arg);
    if (!inputs) {
      fail(inputs.error());
      return 1;
    }
    for (const fs::path& path : *inputs) {
      auto bytes = read_input(path);
      if (!bytes) {
        fail(path.string() + ": " + bytes.error());
        return 1;
      }
      // A buffer of exactly the input's size, as libFuzzer passes it: a read past the end is a
      // sanitizer report, and an empty input still has a pointer that is not null.
      const std::size_t size = bytes->size();
      std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[size]);
      std::copy(bytes->begin(), bytes->end(), data.get());
      g_running = "replay: failed on " + path.string() + "\n";
      // -1 only asks libFuzzer to keep the input out of its corpus.
      static_cast<void>(LLVMFuzzerTestOneInput(data.get(), size));
      g_running.clear();
      ++ran;
    }
  }
  if (ran == 0) {
    fail("no input to replay in " + args);
    return 1;
  }
  std::printf("replay: %zu input%s from %s\n", ran, ran == 1 ? "" : "s", args.c_str());
  return 0;
}
