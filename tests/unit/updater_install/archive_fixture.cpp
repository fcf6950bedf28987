/*
 * Builds gzip-compressed pax tar archives in memory from TarEntry values, so that tests can also
 * write entries an extractor should refuse. Each tar_* factory fills a TarEntry through the shared
 * entry helper, with its type and either a fixed mode or the caller's mode. make_tgz then writes
 * each entry's header and data in order through libarchive, whose output callback append collects
 * every byte into one vector.
 */
#include "archive_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <stdexcept>

namespace kavuno::testing {

namespace {
TarEntry entry(std::string path, TarEntry::Type type, mode_t mode) {
  TarEntry e;
  e.path = std::move(path);
  e.type = type;
  e.mode = mode;
  return e;
}
}  // namespace

TarEntry tar_file(std::string path, std::string data, mode_t mode) {
  TarEntry e = entry(std::move(path), TarEntry::Type::File, mode);
  e.data = std::move(data);
  return e;
}
TarEntry tar_dir(std::string path, mode_t mode) {
  return entry(std::move(path), TarEntry::Type::Dir, mode);
}
TarEntry tar_symlink(std::string path, std::string target) {
  // A symlink's own permission bits are given as 0777, whatever its target's are.
  TarEntry e = entry(std::move(path), TarEntry::Type::Symlink, 0777);
  e.link = std::move(target);
  return e;
}
TarEntry tar_hardlink(std::string path, std::string target) {
  TarEntry e = entry(std::move(path), TarEntry::Type::Hardlink, 0644);
  e.link = std::move(target);
  return e;
}
TarEntry tar_fifo(std::string path) { return entry(std::move(path), TarEntry::Type::Fifo, 0644); }
TarEntry tar_char_device(std::string path) {
  return entry(std::move(path), TarEntry::Type::CharDevice, 0666);
}

namespace {
// Output callback: `out` is the vector passed to archive_write_open. Returning n tells libarchive
// that the whole buffer was taken.
la_ssize_t append(archive*, void* out, const void* buf, size_t n) {
  auto* v = static_cast<std::vector<std::byte>*>(out);
  auto* p = static_cast<const std::byte*>(buf);
  v->insert(v->end(), p, p + n);
  return static_cast<la_ssize_t>(n);
}
}  // namespace

std::vector<std::byte> make_tgz(const std::vector<TarEntry>& entries) {
  std::vector<std::byte> out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Without this, libarchive pads the last block to full block size. With 1, the archive ends
  // where its data does.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, e.mtime, 0);
    archive_entry_set_perm(entry, e.mode);
    // Every header starts by declaring no data. Only the File case below sets a real size, so
    // directories, links, FIFOs and devices carry none.
    archive_entry_set_size(entry, 0);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Type::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Type::Hardlink:
        // A hard link is written as a regular-file header naming the earlier path, with size 0.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::Type::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case TarEntry::Type::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
    }
    for (const auto& [name, value] : e.xattrs)
      archive_entry_xattr_add_entry(entry, name.c_str(), value.data(), value.size());
    if (archive_write_header(a, entry) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a));
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip trailer into `out`, so the vector is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace kavuno::testing
