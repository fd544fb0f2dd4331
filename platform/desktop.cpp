/*
 * Implements the process services: the runtime folder, the single-instance flock, and starting,
 * reading, reaping and killing child programs. StartProcess hands back a ChildProcess whose pipe
 * ReadChildOutput drains until it reports -1; ChildEnded then reaps the pid. RunCaptured drives
 * that loop in rounds of at most 50 ms, caps the output it keeps, and on timeout or stop kills the
 * child with SIGKILL and waits for it.
 */
#include "platform/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

// The current environment, passed unchanged to every program StartProcess spawns.
extern char** environ;

namespace keldrin::platform {

std::string RuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset or empty variable, or one naming no existing folder, falls back to the data folder.
  if (runtime != nullptr && runtime[0] != '\0' && IsDirectory(runtime)) {
    std::string folder = runtime;
    if (folder.back() != '/') folder += '/';
    return folder;
  }
  std::string folder = UserDataFolder();
  // Its status is ignored: the folder name is returned even when it could not be made.
  CreateDirectories(folder);
  // An empty data folder stays empty rather than becoming "/".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

SingleInstanceLock::SingleInstanceLock(const std::string& lock_path) {
  // O_CLOEXEC keeps spawned children from inheriting the descriptor; a child holding a copy would
  // keep the flock alive after this process ends.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    status_ = errno;
    // An unopenable lock file counts as acquired, so the program still runs; status_ keeps the
    // reason.
    acquired_ = true;
    return;
  }
  fd_ = UniqueFd(fd);
  int result;
  do {
    // LOCK_NB returns at once instead of waiting for the other instance to exit.
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    acquired_ = true;
  } else if (errno != EWOULDBLOCK) {
    status_ = errno;
    acquired_ = true;
  }
}

int32_t EndProcess(int64_t pid) {
  if (pid <= 0) return EINVAL;
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return errno;
  // Reap our own child so it does not linger as a zombie; not our child: nothing to wait for.
  ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
  return 0;
}

int32_t StartProcess(const std::vector<std::string>& argv, ChildProcess& out) {
  if (argv.empty()) return EINVAL;
  int fds[2];
  // Both ends are close-on-exec: the child gets the write end only through the dup2 onto 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  // Its own session: no terminal to grab, and its signals are not ours.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  sigset_t all;
  sigfillset(&all);
  // With SETSIGDEF and a full set, every signal this process ignores is back to its default in the
  // child.
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error rather than setting errno; the c_str pointers in args stay
  // valid because argv outlives the call.
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // On failure both pipe ends close with their UniqueFd and out is left untouched.
  if (rc != 0) return rc;
  out.pid = pid;
  // write_end closes on return, so the parent holds no write copy and the read end sees EOF once
  // the child and its heirs exit.
  out.output = std::move(read_end);
  return 0;
}

int ReadChildOutput(ChildProcess& child, std::string& out, int wait_ms) {
  if (!child.output.valid()) return -1;
  struct pollfd p {};
  p.fd = child.output.get();
  p.events = POLLIN;
  int ready;
  do {
    ready = ::poll(&p, 1, wait_ms);
  } while (ready < 0 && errno == EINTR);
  // A timeout and a poll error both count as nothing yet; a hang-up makes poll ready and the read
  // below returns 0.
  if (ready <= 0) return 0;
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(child.output.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  // EOF and read errors both close the pipe, so every later call returns -1 at once.
  if (n <= 0) {
    child.output.reset();
    return -1;
  }
  out.append(buffer, static_cast<std::size_t>(n));
  return 1;
}

bool ChildEnded(int64_t pid, int* exit_code) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // r < 0 (such as ECHILD, nothing left to reap) still counts as ended, with exit code -1.
  if (r == 0) return false;
  if (exit_code != nullptr) {
    // A child killed by SIGKILL (9) gets 128 + 9 = 137.
    if (r < 0)
      *exit_code = -1;
    else
      *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return true;
}

int32_t RunCaptured(const std::vector<std::string>& argv, int timeout_ms, std::size_t max_bytes,
                    std::string& output, int* exit_code, const std::function<bool()>& stop) {
  ChildProcess child;
  if (int32_t s = StartProcess(argv, child); s != 0) return s;
  auto start = std::chrono::steady_clock::now();
  std::string chunk;
  int32_t result = 0;
  bool ended = false;
  int code = -1;
  while (!ended) {
    chunk.clear();
    int got = ReadChildOutput(child, chunk, 50);
    // Output past the cap is still read and dropped, so the child never blocks on a full pipe;
    // with max 100, 90 kept and 30 arriving, 10 are appended.
    if (output.size() < max_bytes) output.append(chunk, 0, max_bytes - output.size());
    // A closed pipe does not mean the program is gone: it may still be finishing.
    if (got < 0) ended = ChildEnded(child.pid, &code);
    if (ended) break;
    // Once the pipe is closed ReadChildOutput returns without waiting, so this pause keeps the
    // loop from spinning.
    if (got < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool late = std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms);
    if (late || (stop && stop())) {
      result = late ? ETIMEDOUT : ECANCELED;
      ::kill(static_cast<pid_t>(child.pid), SIGKILL);
      int status = 0;
      // The blocking wait reaps the killed child so no zombie remains.
      while (::waitpid(static_cast<pid_t>(child.pid), &status, 0) < 0 && errno == EINTR) {
      }
      code = 128 + SIGKILL;
      break;
    }
  }
  if (exit_code != nullptr) *exit_code = code;
  return result;
}

}  // namespace keldrin::platform
