/*
 * Helpers for tests that run the install helper as root. They copy the helper into an install
 * folder, sign files with the minisign program, and start child programs with posix_spawn, sending
 * standard output and error into memory files. start_program and finish work as a pair: start
 * returns a pid and descriptors, and finish waits, reads both memory files and closes every
 * descriptor, so each Started should be finished once. The shim helpers build environment lines
 * that preload a call-counting library; step_of reads its trace, and tree_state snapshots a tree
 * for before-and-after comparisons.
 */
#include "root_install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

#include "support/minisign.hpp"

extern char** environ;

namespace kavuno::testing {

namespace fs = std::filesystem;

namespace {

std::string shq(const fs::path& p) { return "'" + p.native() + "'"; }

// Reads with pread from offset zero upward, using the bytes gathered so far as the offset, so the
// child's write position on the shared memory file doesn't matter. It stops at end of file or on
// the first error.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

// Signs into a private temporary folder and returns the signature file base64-encoded. A nonzero
// minisign exit adds a test failure but does not stop the function.
std::string minisign_sign(const fs::path& file, const std::string& trusted, const fs::path& key) {
  TempDir dir;
  const fs::path sig = dir.path() / "sig";
  EXPECT_EQ(run("minisign -S -s " + shq(key) + " -m " + shq(file) + " -x " + shq(sig) + " -t " +
                shq(trusted) + " >/dev/null"),
            0);
  return b64(read_file(sig));
}

void put_helper(const fs::path& install_folder) {
  const fs::path to = install_folder / "libexec" / "kavuno-install-helper";
  fs::create_directories(to.parent_path());
  fs::copy_file(kTestHelper, to, fs::copy_options::overwrite_existing);
  // Owner and group 0 can be set only when the tests run as root; otherwise this expectation
  // fails, though the copy has already been made.
  EXPECT_EQ(chown(to.c_str(), 0, 0), 0);
  fs::permissions(to, fs::perms(0755));
}

Started start_program(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& input, const std::vector<std::string>& env, bool hold_input,
                      bool own_group) {
  Started started;
  // Outputs in memory files: nothing blocks on a full pipe, whatever the program writes.
  started.out = memfd_create("out", MFD_CLOEXEC);
  started.err = memfd_create("err", MFD_CLOEXEC);
  int in = -1;
  if (hold_input) {
    int p[2];
    // If the pipe can't be made, pid stays -1 while the memory files are open; finish then only
    // closes them.
    if (pipe2(p, O_CLOEXEC) != 0) return started;
    in = p[0];
    // The caller keeps the write end. Because finish closes it only after the child has ended, the
    // child sees end of input only when the caller closes it earlier.
    started.input = p[1];
  } else {
    in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY | O_CLOEXEC);
  }
  // argv[0] is the program path itself, since posix_spawn takes a path and does not search PATH.
  std::vector<std::string> all = {program.native()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // `env` overrides what this process has.
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    // The name keeps its trailing '=', e.g. "TMPDIR=", so overriding TMPDIR does not also drop a
    // variable named TMPDIR2. An entry without '=' makes find return npos, and npos + 1 wraps to
    // 0, giving an empty name. Every override starts with the empty string, so such an entry is
    // dropped whenever any override is given.
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const auto& v) { return v.starts_with(name); }))
      envs.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The originals were opened close-on-exec, so only these copies on 0, 1 and 2 survive into the
  // child.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, started.out, 1);
  posix_spawn_file_actions_adddup2(&actions, started.err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's process group id equal to its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // A pid of -1 tells finish to skip waiting and reading.
  if (posix_spawn(&started.pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0)
    started.pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the child's input is closed in every case; for a pipe, this leaves the
  // caller's write end as the only writer.
  close(in);
  return started;
}

HelperRun finish(Started& started) {
  HelperRun result;
  if (started.pid > 0) {
    int status = 0;
    waitpid(started.pid, &status, 0);
    // A death by signal maps as shells report it: killed by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_all(started.out);
    result.err = read_all(started.err);
  }
  // Every descriptor is closed and reset to -1, so a second finish on the same Started closes
  // nothing and returns status -1.
  for (int* fd : {&started.input, &started.out, &started.err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  started.pid = -1;
  return result;
}

HelperRun run_program(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& input, const std::vector<std::string>& env) {
  Started started = start_program(program, args, input, env);
  return finish(started);
}

std::vector<std::string> with_shim(std::vector<std::string> settings) {
  // A sanitized build would refuse a library loaded before its runtime.
  const char* given = std::getenv("ASAN_OPTIONS");
  settings.push_back("LD_PRELOAD=" KAVUNO_KILL_SHIM);
  // The caller's ASAN_OPTIONS are kept, with the link-order check turned off after them; when none
  // are set, the value starts with ':'.
  settings.push_back(std::string("ASAN_OPTIONS=") + (given ? given : "") +
                     ":verify_asan_link_order=0");
  return settings;
}

std::vector<std::string> shim_launcher(std::vector<std::string> settings) {
  std::vector<std::string> launcher = {"/usr/bin/env"};
  // /usr/bin/env runs the rest of the command line with these NAME=value entries added to its
  // environment.
  for (auto& e : with_shim(std::move(settings))) launcher.push_back(std::move(e));
  return launcher;
}

std::vector<std::string> stop_before(long step) {
  return with_shim({"KAVUNO_STOP_AT=" + std::to_string(step)});
}

bool wait_stopped(pid_t pid) {
  int status = 0;
  // WUNTRACED makes waitpid report a stop as well as an end; an exit or a kill gives false.
  return waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

// Each trace line is read as a number, then a call name. For example, "12 rename /a /b" with call
// "rename" and part "/b" gives 12. part defaults to empty, which every line contains, so then the
// first line naming the call wins.
long step_of(const std::string& trace, std::string_view call, std::string_view part) {
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    long n = 0;
    std::string name;
    words >> n >> name;
    if (name == call && line.find(part) != std::string::npos) return n;
  }
  ADD_FAILURE() << "no " << call << " in the trace:\n" << trace;
  return 0;
}

// Keys are paths relative to root, with "." for root itself. Each value holds st_mode, uid:gid and
// the inode, then the link target for a symlink or the full content for a regular file. A missing
// root gives "missing", and an error code ends the walk without throwing.
TreeState tree_state(const fs::path& root) {
  TreeState t;
  struct stat st {};
  auto describe = [&](const fs::path& p) {
    if (lstat(p.c_str(), &st) != 0) return std::string("missing");
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                    std::to_string(st.st_gid) + " ino " + std::to_string(st.st_ino) + " ";
    if (S_ISLNK(st.st_mode)) return d + "-> " + fs::read_symlink(p).native();
    if (S_ISREG(st.st_mode)) return d + read_file(p);
    return d;
  };
  t["."] = describe(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    t[fs::relative(it->path(), root).native()] = describe(it->path());
  return t;
}

}  // namespace kavuno::testing
