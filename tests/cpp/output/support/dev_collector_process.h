// Runs the development collector (tools/dev_collector.py) in a child process
// for one test, on 127.0.0.1 with its own throwaway CA, and reads back what it
// saw from its events file. Killed when destroyed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. The constructor walks the array to copy the
// parent's environment for the child.
extern char** environ;

namespace zelk::output::testing {

class DevCollectorProcess {
 public:
  static constexpr const char* kToken = "tok-c0ffee";
  static constexpr const char* kDomain = "collector.zelkagent.example";

  // One line of the events file: connection number, kind and optional detail, separated by single
  // spaces.
  struct Event {
    int connection = -1;
    std::string kind;    // opened, handshake-failed, token-accepted, document, closed, ...
    std::string detail;  // the document, or the handshake error
  };

  // `arguments` after the script: "--mode", "never-answer", "--expired", ...
  explicit DevCollectorProcess(std::vector<std::string> arguments = {}) {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/zelk-dev-collector-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    events_ = dir_ / "events.txt";

    std::vector<std::string> argv = {ZELK_TEST_PYTHON, ZELK_TEST_DEV_COLLECTOR,
                                     "--out",          (dir_ / "docs.jsonl").string(),
                                     "--ca-dir",       (dir_ / "ca").string(),
                                     "--events",       events_.string(),
                                     "--domain",       kDomain};
    // The caller's arguments come after the fixed ones.
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of `argv`, which must not change until the spawn is
    // done. The closing null marks the end of the list, as it does for `raw_env`.
    std::vector<char*> raw_argv;
    for (auto& arg : argv) raw_argv.push_back(arg.data());
    raw_argv.push_back(nullptr);

    std::vector<std::string> env = {std::string("ZELK_COLLECTOR_TOKEN=") + kToken};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      // An inherited token is left out so that the child sees a single definition, the one with
      // kToken.
      if (std::string_view(*entry).rfind("ZELK_COLLECTOR_TOKEN=", 0) != 0) env.push_back(*entry);
    }
    std::vector<char*> raw_env;
    for (auto& entry : env) raw_env.push_back(entry.data());
    raw_env.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both pipe ends out of the child, while the copy that dup2 makes on its
    // stdout lacks the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // posix_spawn does no PATH search, so the interpreter must be given as a path. It returns an
    // error number rather than setting errno.
    int spawned =
        posix_spawn(&pid_, raw_argv[0], &actions, nullptr, raw_argv.data(), raw_env.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a child that exits before printing gives end of file at
    // once; otherwise read_line would wait out its 60 seconds.
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      throw std::runtime_error("could not start the development collector");
    }
    std::string first_line = read_line(out[0], std::chrono::seconds(60));
    close(out[0]);
    // "listening on 127.0.0.1:PORT ca=PATH"
    std::istringstream words(first_line);
    std::string listening, on, ca;
    // Extraction splits at whitespace, so the CA path must not contain any.
    words >> listening >> on >> address_ >> ca;
    if (listening != "listening" || ca.rfind("ca=", 0) != 0) {
      throw std::runtime_error("development collector did not start: " + first_line);
    }
    ca_file_ = ca.substr(3);
    // The worker's TLS context reads this each time it loads the trust store.
    setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  }

  ~DevCollectorProcess() {
    // A pid of -1 passed to kill would signal every process it may, hence the guard. Waiting reaps
    // the child and ensures it has ended before its directory is removed.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  DevCollectorProcess(const DevCollectorProcess&) = delete;
  DevCollectorProcess& operator=(const DevCollectorProcess&) = delete;

  const std::string& address() const { return address_; }

  // Reads the whole file afresh on each call, so later calls see newer events; a file that does
  // not exist yet gives an empty list.
  std::vector<Event> events() const {
    std::vector<Event> all;
    std::ifstream in(events_);
    std::string line;
    while (std::getline(in, line)) {
      Event event;
      std::size_t first = line.find(' ');
      if (first == std::string::npos) continue;
      event.connection = std::stoi(line.substr(0, first));
      std::size_t second = line.find(' ', first + 1);
      // For "2 document abc" the spaces are at 1 and 10, so the kind is the 8 characters from 2.
      // For "2 closed" there is no second space, the rest of the line is the kind and the detail
      // stays empty.
      event.kind =
          line.substr(first + 1, second == std::string::npos ? second : second - first - 1);
      if (second != std::string::npos) event.detail = line.substr(second + 1);
      all.push_back(std::move(event));
    }
    return all;
  }

  // The documents each connection that accepted the token received, in the
  // order the connections were opened. Connections whose handshake failed
  // (a slow machine can make one time out) do not count.
  std::vector<std::vector<std::string>> documents() const {
    std::map<int, std::vector<std::string>> by_connection;
    for (const Event& event : events()) {
      // Indexing alone creates the list, so a connection that accepted the token but received
      // nothing still appears, as an empty entry. The map's key order gives the order of
      // connection numbers.
      if (event.kind == "token-accepted") by_connection[event.connection];
      if (event.kind == "document") by_connection[event.connection].push_back(event.detail);
    }
    std::vector<std::vector<std::string>> in_order;
    for (auto& [index, documents] : by_connection) in_order.push_back(std::move(documents));
    return in_order;
  }

  std::size_t count(std::string_view kind) const {
    std::size_t found = 0;
    for (const Event& event : events()) found += event.kind == kind;
    return found;
  }

 private:
  // Reads byte by byte up to a newline, end of file, a read error or the limit, and returns what
  // came without the newline, possibly nothing. The caller has to check the content.
  static std::string read_line(int fd, std::chrono::seconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop look at the deadline even when the child prints
      // nothing.
      if (poll(&entry, 1, 100) <= 0) continue;
      if (read(fd, &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

  std::filesystem::path dir_;
  std::filesystem::path events_;
  std::string address_;
  std::string ca_file_;
  pid_t pid_ = -1;
};

// Polls `done` until it holds or `limit` passes; whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is looked at only after `done` has failed, so the condition is tested at least
    // once, even with a limit of zero.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zelk::output::testing
