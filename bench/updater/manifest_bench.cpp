// Peak memory of parsing a hostile 16 MiB manifest body (the largest the check reads) with the
// check's depth-bounded parser, against nlohmann's plain parser. Each shape runs in a child of
// its own, whose peak resident size the kernel reports.
//   bench_updater_manifest [size in MiB, default 16]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugins/updater/updater.hpp"

namespace {

enum class Parser { None, Bounded, Plain };

std::string body_of(const std::string& shape, std::size_t size) {
  std::string body(size, ' ');
  if (shape == "nested") {
    std::fill_n(body.begin(), size / 2, '[');
    std::fill_n(body.begin() + static_cast<std::ptrdiff_t>(size / 2), size / 2, ']');
    return body;
  }
  // [{},{},...,{}] padded with spaces
  std::string_view unit = shape == "arrays" ? "[]," : "{},";
  body[0] = '[';
  std::size_t at = 1;
  for (; at + 2 * unit.size() < size; at += unit.size()) body.replace(at, unit.size(), unit);
  body.replace(at, 2, unit.substr(0, 2));
  body[at + 2] = ']';
  return body;
}

// The child's peak resident size in MiB, or -1 when it failed.
double peak_mib(const std::string& shape, std::size_t size, Parser parser) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string body = body_of(shape, size);
    if (parser == Parser::Bounded) (void)kavuno::plugins::updater::parse_json(body);
    if (parser == Parser::Plain) {
      // parse() warns on an unused result even through a (void) cast.
      [[maybe_unused]] auto parsed = nlohmann::json::parse(body, nullptr, false);
    }
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 16;
  std::size_t size = mib << 20;
  std::printf("%-8s %12s %12s %12s\n", "shape", "body only", "bounded", "plain");
  for (const char* shape : {"nested", "arrays", "objects"}) {
    std::printf("%-8s %9.0f MiB %9.0f MiB %9.0f MiB\n", shape, peak_mib(shape, size, Parser::None),
                peak_mib(shape, size, Parser::Bounded), peak_mib(shape, size, Parser::Plain));
  }
  return 0;
}
