#pragma once
// Runs the Python stand-in daemon (tests/support/karveld_standin.py) for one test: a private
// socket in a fresh temp dir, a JSON-lines log, and cleanup on destruction.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace karvel::testing {

class Standin {
 public:
  // args: stand-in options, e.g. {"--mode", "deny"}. abstract: listen on an abstract name.
  explicit Standin(std::vector<std::string> args = {}, bool abstract = false) {
    m_log = m_dir.path() / "standin.log";
    std::filesystem::path ready = m_dir.path() / "ready";
    if (abstract) {
      m_abstract_name =
          "karvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(s_counter++);
      m_socket_arg = "@" + m_abstract_name;
    } else {
      m_socket_arg = (m_dir.path() / "karveld.sock").string();
    }
    std::vector<std::string> argv = {
        "/usr/bin/python3", (source_dir() / "tests/support/karveld_standin.py").string(),
        m_socket_arg,       "--log",
        m_log.string(),     "--ready-file",
        ready.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    m_program.emplace(std::move(argv), /*quiet=*/false);
    // Generous: a loaded machine can take seconds to start Python.
    for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(ready)) throw std::runtime_error("stand-in daemon not ready");
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // The path to give connect(): a file path, or NUL + name for the abstract socket.
  std::string socket_path() const {
    if (!m_abstract_name.empty()) return std::string(1, '\0') + m_abstract_name;
    return m_socket_arg;
  }
  const std::filesystem::path& dir() const { return m_dir.path(); }

  // Every log line so far, parsed.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(m_log);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }
  // Log entries whose "event" is the given one (e.g. "frame", "close").
  std::vector<nlohmann::json> events(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& e : log()) {
      if (e.is_object() && e.value("event", "") == event) out.push_back(e);
    }
    return out;
  }
  // Whether a "close" event says the peer closed the connection: an orderly end, a reset when
  // the peer closed with bytes of ours still unread, or a broken pipe when we wrote after it.
  static bool closed_by_peer(const nlohmann::json& close) {
    const std::string by = close.value("by", "");
    return by == "peer" || by.find("Connection reset by peer") != std::string::npos ||
           by.find("Broken pipe") != std::string::npos;
  }

  // Waits up to timeout for an event; returns whether one arrived.
  bool wait_for(const std::string& event, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (!events(event).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  static inline int s_counter = 0;
  TempDir m_dir;
  std::filesystem::path m_log;
  std::string m_socket_arg;
  std::string m_abstract_name;
  std::optional<BackgroundProgram> m_program;  // stopped before m_dir goes
};

}  // namespace karvel::testing
