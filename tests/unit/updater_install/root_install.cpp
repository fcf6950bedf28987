#include "root_install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/minisign.hpp"

extern char** environ;

namespace kavuno::testing {

namespace fs = std::filesystem;

namespace {

std::string shq(const fs::path& p) { return "'" + p.native() + "'"; }

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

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
  EXPECT_EQ(chown(to.c_str(), 0, 0), 0);
  fs::permissions(to, fs::perms(0755));
}

HelperRun run_program(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& input, const std::vector<std::string>& env) {
  HelperRun result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  int in = input.empty() ? open("/dev/null", O_RDONLY | O_CLOEXEC)
                         : open(input.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::string> all = {program.native()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in);
  close(out[1]);
  close(err[1]);
  if (rc == 0) {
    // Small outputs: stdout first is fine, the helper writes at most a line to it.
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out[0]);
  close(err[0]);
  return result;
}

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
