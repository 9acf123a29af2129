// Runs the built `tql` in a child process and collects what it wrote.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tql::testing {

struct Result {
  int status = -1;
  std::string out, err;
};

// A fresh temporary directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tql-test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// `env` entries replace the process's; an empty optional removes the variable. Variables
// that steer tql (TANDEMQUILL_LOG, NO_COLOR, QUIL_*) are removed unless given.
// A server run is stopped with SIGINT once `stop_when` shows on standard output or standard
// error ("" = wait for the process to end by itself); `during` runs just before the signal,
// with what was written so far.
inline Result run_tql(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      const std::string& stop_when = {},
                      const std::function<void(const Result&)>& during = {}) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (k == "TANDEMQUILL_LOG" || k == "NO_COLOR" || k.starts_with("QUIL_")) continue;
    vars[k] = kv.substr(eq + 1);
  }
  vars["NO_COLOR"] = "1";
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{TQL_PATH};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  TempDir capture;
  auto out_path = capture.path() / "out", err_path = capture.path() / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  Result r;
  int status = 0;
  bool exited = false;
  if (!stop_when.empty()) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (slurp(out_path).find(stop_when) != std::string::npos ||
          slurp(err_path).find(stop_when) != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      if (during) during(Result{-1, slurp(out_path), slurp(err_path)});
      ::kill(pid, SIGINT);
      auto stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
      while (!exited && std::chrono::steady_clock::now() < stop_deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!exited) ::kill(pid, SIGKILL);
    }
  }
  if (!exited) ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace tql::testing
