// copy_attributes with Linux's extended-attribute calls, byte for byte (the
// access list is system.posix_acl_access), with no library beside the C
// library. Without the calls nothing can be told of the old file's
// attributes, and can_copy_attributes says no.

#include "platform/posix/attributes.h"

#if ROMLINK_HAVE_XATTR

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/xattr.h>

namespace {

// Dropped by every write, so never copied.
constexpr std::string_view CAPABILITIES = "security.capability";

enum class Read { done, unsupported, failed };

// Calls `get(buffer, size)`, which reads into `buffer` a value or a name
// list whose size it tells when given no buffer. A file system without
// attributes says so (`unsupported`), and the result is then empty.
template <typename Get>
Read read_sized(Get get, std::string& out) {
  for (;;) {
    out.clear();
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? Read::unsupported : Read::failed;
    out.resize(static_cast<std::size_t>(size));
    const ssize_t got = get(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return Read::done;
    }
    // ERANGE: it grew between the two calls, so ask again.
    if (errno != ERANGE) {
      out.clear();
      return errno == ENOTSUP ? Read::unsupported : Read::failed;
    }
  }
}

// The names in a list, or false when it cannot be read.
bool read_names(Read read, const std::string& list,
                std::vector<std::string>& names) {
  if (read == Read::failed) return false;
  names.clear();
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = list.find('\0', at);
    const std::size_t stop = end == std::string::npos ? list.size() : end;
    if (stop > at) names.emplace_back(list, at, stop - at);
    at = stop + 1;
  }
  return true;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

// The names of the file open as `fd`, less those a write removes.
bool read_kept_names(int fd, std::vector<std::string>& names) {
  std::string list;
  if (!read_names(read_sized(
                      [&](char* buffer, std::size_t size) {
                        return ::flistxattr(fd, buffer, size);
                      },
                      list),
                  list, names))
    return false;
  std::erase(names, std::string(CAPABILITIES));
  return true;
}

bool read_value(int fd, const std::string& name, std::string& value) {
  return read_sized(
             [&](char* buffer, std::size_t size) {
               return ::fgetxattr(fd, name.c_str(), buffer, size);
             },
             value) == Read::done;
}

// Whether the two files have the same attributes, with the same values.
bool same_attributes(int old, int fd) {
  std::vector<std::string> old_names;
  std::vector<std::string> new_names;
  if (!read_kept_names(old, old_names) || !read_kept_names(fd, new_names))
    return false;
  std::ranges::sort(old_names);
  std::ranges::sort(new_names);
  if (old_names != new_names) return false;
  std::string old_value;
  std::string new_value;
  return std::ranges::all_of(old_names, [&](const std::string& name) {
    return read_value(old, name, old_value) &&
           read_value(fd, name, new_value) && old_value == new_value;
  });
}

}  // namespace

bool copy_attributes(int old, int fd) {
  std::vector<std::string> old_names;
  std::vector<std::string> new_names;
  if (!read_kept_names(old, old_names) || !read_kept_names(fd, new_names))
    return false;
  std::string value;
  std::string present;
  for (const std::string& name : old_names) {
    if (!read_value(old, name, value)) return false;
    const bool same = contains(new_names, name) &&
                      read_value(fd, name, present) && present == value;
    if (!same &&
        ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
      return false;
  }
  return std::ranges::all_of(new_names,
                             [&](const std::string& name) {
                               return contains(old_names, name) ||
                                      ::fremovexattr(fd, name.c_str()) == 0;
                             }) &&
         same_attributes(old, fd);
}

bool can_copy_attributes() { return true; }

#else

bool copy_attributes(int /*old*/, int /*fd*/) { return false; }

bool can_copy_attributes() { return false; }

#endif
