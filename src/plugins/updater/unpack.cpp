/*
 * Unpacks a gzip-compressed tar held in memory into the folder open at a descriptor. unpack_at
 * builds an Unpacker, and its run walks the archive headers with libarchive, passing each one to
 * write_entry. write_entry checks the entry's path and link target with entry_rest and
 * symlink_stays_inside. It then opens the parent one component at a time from the root descriptor
 * through open_folder, and makes a folder, hard link, symbolic link or regular file there. Folder
 * modes and times are collected in fixups_ and applied by apply_fixups only after every entry is
 * written, because writing into a folder changes its times. The first failure returns at once.
 */
#include "plugins/updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/updater/install_folder.hpp"

namespace kavuno::plugins::updater {
namespace {

// Bounds on what a signed archive may still ask of the disk.
constexpr std::size_t kMaxDepth = 256;
constexpr std::size_t kMaxEntries = 1'000'000;
// 16 << 30 is 17,179,869,184 bytes, counted over all files together rather than per file.
constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{16} << 30;

// Every failure in this file is reported with kind Io.
UpdateError io_error(std::string text) {
  return UpdateError::make(UpdateError::Kind::Io, std::move(text));
}

using install_folder::errno_text;
using install_folder::Fd;

// Path components as the install sees them: empty and interior "." components dropped, a leading
// "." kept (it is the first component, which unpacking drops).
std::vector<std::string> components(std::string_view path) {
  // Example: "./pkg//bin/./x" gives ".", "pkg", "bin", "x", and "pkg/" gives just "pkg".
  std::vector<std::string> out;
  std::size_t i = 0;
  // The <= lets the last component, which has no '/' after it, be taken; then i becomes size + 1
  // and the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && !(c == "." && !out.empty())) out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

// The entry's path below the folder, or nullopt when it would leave it.
std::optional<std::vector<std::string>> entry_rest(std::string_view name) {
  // Any "..", even one that would stay inside, is refused. Dropping the first component maps
  // "pkg/bin/app" to {"bin", "app"}, and "pkg" or "." to {}, which is the folder itself.
  if (name.empty() || name.front() == '/') return std::nullopt;
  auto comps = components(name);
  for (const auto& c : comps) {
    if (c == "..") return std::nullopt;
  }
  if (!comps.empty()) comps.erase(comps.begin());
  return comps;
}

// A link at `rest` stays inside when its target is relative, climbs only at its start, and climbs
// no higher than the folder. Later components never climb, so chains of links cannot walk out
// either.
bool symlink_stays_inside(const std::vector<std::string>& rest, std::string_view target) {
  if (rest.empty()) return false;  // the folder itself cannot become a link
  if (target.empty() || target.front() == '/') return false;
  // Depth is the number of folders between the link's own folder and the root. For rest {"a", "b",
  // "l"}, depth is 2: "../../x" passes, "../../../x" fails, and "x/../y" fails because it climbs
  // after descending.
  std::size_t depth = rest.size() - 1;
  std::size_t climbs = 0;
  bool descended = false;
  for (const auto& c : components(target)) {
    // components already drops interior "." components, so only a leading one reaches this line.
    if (c == ".") continue;
    if (c == "..") {
      if (descended) return false;
      ++climbs;
    } else {
      descended = true;
    }
  }
  return climbs <= depth;
}

std::string archive_text(archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  // libarchive may have no message, so the caller's fallback text is used.
  return s ? std::string(s) : std::string(fallback);
}

std::string joined(const std::vector<std::string>& rest) {
  std::string out;
  for (const auto& c : rest) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// Owns the reader handle. Copying is deleted so that only one destructor frees it.
struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
  ReadArchive() = default;
  ReadArchive(const ReadArchive&) = delete;
  ReadArchive& operator=(const ReadArchive&) = delete;
};

// A folder's mode and times, applied once its contents are in.
struct FolderFixup {
  std::vector<std::string> rest;
  mode_t mode;
  // Index 0 is the access time and index 1 the modification time, the order futimens expects.
  timespec times[2];
};

class Unpacker {
 public:
  // root_ is borrowed and never closed here; open_folder works on duplicates of it.
  Unpacker(int root, const UnpackRules& rules) : root_(root), rules_(rules) {}

  std::expected<void, UpdateError> run(std::span<const std::byte> bytes) {
    ReadArchive in;
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
    if (archive_read_open_memory(in.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
      return std::unexpected(io_error(archive_text(in.a, "cannot read the update archive")));
    std::size_t count = 0;
    for (;;) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(in.a, &entry);
      if (r == ARCHIVE_EOF) break;
      // ARCHIVE_WARN is accepted; only worse results stop the unpack.
      if (r < ARCHIVE_WARN)
        return std::unexpected(io_error(archive_text(in.a, "cannot read the update archive")));
      // The count is checked before writing, so the 1,000,001st entry fails.
      if (++count > kMaxEntries)
        return std::unexpected(io_error("the update archive holds more than " +
                                        std::to_string(kMaxEntries) + " entries"));
      if (auto ok = write_entry(in.a, entry); !ok) return ok;
    }
    // Runs only after every entry is written.
    return apply_fixups();
  }

 private:
  std::expected<void, UpdateError> write_entry(archive* in, archive_entry* entry) {
    const char* name_c = archive_entry_pathname(entry);
    if (!name_c) return std::unexpected(io_error("an archive entry has no readable path"));
    const std::string name = name_c;
    auto rest = entry_rest(name);
    if (!rest)
      return std::unexpected(
          io_error("archive entry `" + name + "` lies outside the update folder"));
    if (rest->size() > kMaxDepth)
      return std::unexpected(io_error("archive entry `" + name + "` lies too deep"));

    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    // Permission and special bits only. For example, perm 04755 with refuse_special_bits false and
    // the default mask 0777 becomes 0755.
    mode_t mode = archive_entry_perm(entry) & 07777;
    if ((mode & 07000) != 0 && rules_.refuse_special_bits)
      return std::unexpected(
          io_error("archive entry `" + name + "` has a set-user-id, set-group-id or sticky bit"));
    mode &= rules_.mode_mask;
    timespec times[2];
    times[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    // The access time falls back to the modification time when the archive has none.
    times[0] = archive_entry_atime_is_set(entry)
                   ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
                   : times[1];

    std::vector<std::string> link_rest;
    // A hard-link name is checked before the file type, so any entry that carries one takes this
    // path. Its target may not be the folder itself.
    if (hardlink) {
      auto to = entry_rest(hardlink);
      if (!to || to->empty() || to->size() > kMaxDepth)
        return std::unexpected(
            io_error("archive entry `" + name + "` links to a path outside the update folder"));
      link_rest = std::move(*to);
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      if (!to || !symlink_stays_inside(*rest, to))
        return std::unexpected(
            io_error("archive entry `" + name + "` links to a path outside the update folder"));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(
          io_error("archive entry `" + name + "` is not a file, folder or link"));
    }

    // The entry for the folder itself creates nothing. Only its mode and times are queued, with an
    // empty rest.
    if (rest->empty()) {
      if (type != AE_IFDIR || hardlink)
        return std::unexpected(io_error("archive entry `" + name + "` is not a folder"));
      fixups_.push_back({{}, mode, {times[0], times[1]}});
      return {};
    }

    auto failed = [&](int err) {
      return std::unexpected(
          io_error("cannot write archive entry `" + name + "`: " + errno_text(err)));
    };
    // Missing parent folders are created here, before the folder's own entry appears.
    auto parent = open_folder(*rest, rest->size() - 1, true);
    if (!parent) return failed(parent.error());
    const int dir = parent->get();
    const char* leaf = rest->back().c_str();

    if (type == AE_IFDIR && !hardlink) {
      struct stat st {};
      // A file or link at the leaf is removed, but an existing folder is kept, together with what
      // was already unpacked into it. The new folder stays 0700 until the fixup.
      if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        if (unlinkat(dir, leaf, 0) != 0) return failed(errno);
      }
      if (mkdirat(dir, leaf, 0700) != 0 && errno != EEXIST) return failed(errno);
      fixups_.push_back({*rest, mode, {times[0], times[1]}});
      return {};
    }

    // Whatever is there is replaced by a new file of its own.
    if (unlinkat(dir, leaf, 0) != 0 && errno != ENOENT) return failed(errno);
    if (hardlink) {
      // The link's source is not created here; an earlier entry must already have written it.
      auto from = open_folder(link_rest, link_rest.size() - 1, false);
      if (!from) return failed(from.error());
      const char* from_leaf = link_rest.back().c_str();
      // A second name for a symbolic link is a link at another depth: its target is checked
      // again from there.
      struct stat st {};
      // If fstatat fails, the code goes on to linkat, which then reports the error.
      if (fstatat(from->get(), from_leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        std::string to(PATH_MAX, '\0');
        ssize_t n = readlinkat(from->get(), from_leaf, to.data(), to.size());
        if (n < 0) return failed(errno);
        to.resize(static_cast<std::size_t>(n));
        // A length equal to PATH_MAX may mean the target was cut off, so it is refused.
        if (static_cast<std::size_t>(n) >= PATH_MAX || !symlink_stays_inside(*rest, to))
          return std::unexpected(
              io_error("archive entry `" + name + "` links to a path outside the update folder"));
      }
      // Without AT_SYMLINK_FOLLOW the new name refers to the link itself, which is why the target
      // was checked again.
      if (linkat(from->get(), from_leaf, dir, leaf, 0) != 0) return failed(errno);
      return {};
    }
    if (type == AE_IFLNK) {
      // The target was checked before the parent was opened. Only the link's own times are set;
      // its mode is not applied.
      if (symlinkat(archive_entry_symlink(entry), dir, leaf) != 0) return failed(errno);
      if (utimensat(dir, leaf, times, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
      return {};
    }

    // O_EXCL after the unlink makes sure a new file is created. If something appeared in the
    // meantime, the open fails. The file stays 0600 until fchmod.
    Fd file(openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return failed(errno);
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int r = archive_read_data_block(in, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN)
        return std::unexpected(io_error(archive_text(in, "cannot read the update archive")));
      // Subtracting from the bound avoids overflow, since written_ never exceeds
      // kMaxUnpackedBytes.
      if (size > kMaxUnpackedBytes - written_)
        return std::unexpected(io_error("the update archive unpacks to more than " +
                                        std::to_string(kMaxUnpackedBytes) + " bytes"));
      written_ += size;
      const char* p = static_cast<const char*>(buf);
      while (size > 0) {
        // Writing at libarchive's offset leaves holes between sparse blocks. Short writes loop,
        // and EINTR retries.
        ssize_t n = pwrite(file.get(), p, size, offset);
        if (n < 0) {
          if (errno == EINTR) continue;
          return failed(errno);
        }
        p += n;
        offset += n;
        size -= static_cast<size_t>(n);
      }
    }
    // A sparse file's trailing hole.
    if (archive_entry_size_is_set(entry) &&
        ftruncate(file.get(), static_cast<off_t>(archive_entry_size(entry))) != 0)
      return failed(errno);
    // The times are set last, because the writes above change the modification time.
    if (fchmod(file.get(), mode) != 0 || futimens(file.get(), times) != 0) return failed(errno);
    return {};
  }

  // The folder at the first `n` components of `rest` below the root; missing ones are made (mode
  // 0777 less the umask) when `create`. Fails with an errno value; ELOOP or ENOTDIR for a link or
  // a file on the way.
  std::expected<Fd, int> open_folder(const std::vector<std::string>& rest, std::size_t n,
                                     bool create) const {
    // The duplicate lets Fd close each step without closing the caller's descriptor. With n == 0
    // the root's duplicate is returned.
    Fd cur(fcntl(root_, F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0) return std::unexpected(errno);
    for (std::size_t i = 0; i < n; ++i) {
      const char* c = rest[i].c_str();
      int fd = openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        // EEXIST is tolerated before the open is retried. O_NOFOLLOW makes a link fail with ELOOP,
        // and O_DIRECTORY makes a file fail with ENOTDIR.
        if (mkdirat(cur.get(), c, 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
        fd = openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) return std::unexpected(errno);
      cur = Fd(fd);
    }
    return cur;
  }

  std::expected<void, UpdateError> apply_fixups() {
    // Deepest first; among folders of one depth the later entry wins.
    std::stable_sort(fixups_.begin(), fixups_.end(),
                     [](const auto& a, const auto& b) { return a.rest.size() > b.rest.size(); });
    for (const auto& f : fixups_) {
      auto dir = open_folder(f.rest, f.rest.size(), false);
      if (!dir || fchmod(dir->get(), f.mode) != 0 || futimens(dir->get(), f.times) != 0) {
        // errno is read before anything else can overwrite it. When the open failed, its own errno
        // value is used instead.
        int err = dir ? errno : dir.error();
        return std::unexpected(
            io_error("cannot write archive entry `" + joined(f.rest) + "`: " + errno_text(err)));
      }
    }
    return {};
  }

  int root_;
  UnpackRules rules_;
  // One fixup for every folder entry, duplicates included.
  std::vector<FolderFixup> fixups_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::expected<void, UpdateError> unpack_at(std::span<const std::byte> archive, int dirfd,
                                           const UnpackRules& rules) {
  // A fresh Unpacker for each call, so the entry count, the byte count and the fixups never carry
  // over between calls.
  return Unpacker(dirfd, rules).run(archive);
}

}  // namespace kavuno::plugins::updater
