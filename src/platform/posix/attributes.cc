// copy_attributes with the extended-attribute calls, byte for byte (the
// access list is system.posix_acl_access), with no library beside the C
// library.

#include "platform/posix/attributes.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Dropped by every write, so never copied.
constexpr std::string_view CAPABILITIES = "security.capability";

// The names of the file open as `fd`, less those a write removes. A file
// system without attributes says so, and has none.
bool read_kept_names(SystemCalls& calls, int fd,
                     std::vector<std::string>& names) {
  std::string list;
  const int error = calls.attribute_names(fd, list);
  if (error != 0 && error != ENOTSUP) return false;
  names.clear();
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = list.find('\0', at);
    const std::size_t stop = end == std::string::npos ? list.size() : end;
    if (stop > at) names.emplace_back(list, at, stop - at);
    at = stop + 1;
  }
  std::erase(names, std::string(CAPABILITIES));
  return true;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

// Whether the two files have the same attributes, with the same values.
bool same_attributes(SystemCalls& calls, int old, int fd) {
  std::vector<std::string> old_names;
  std::vector<std::string> new_names;
  if (!read_kept_names(calls, old, old_names) ||
      !read_kept_names(calls, fd, new_names))
    return false;
  std::ranges::sort(old_names);
  std::ranges::sort(new_names);
  if (old_names != new_names) return false;
  std::string old_value;
  std::string new_value;
  return std::ranges::all_of(old_names, [&](const std::string& name) {
    return calls.attribute(old, name, old_value) == 0 &&
           calls.attribute(fd, name, new_value) == 0 && old_value == new_value;
  });
}

bool copy_attributes(SystemCalls& calls, int old, int fd) {
  std::vector<std::string> old_names;
  std::vector<std::string> new_names;
  if (!read_kept_names(calls, old, old_names) ||
      !read_kept_names(calls, fd, new_names))
    return false;
  std::string value;
  std::string present;
  for (const std::string& name : old_names) {
    if (calls.attribute(old, name, value) != 0) return false;
    const bool same = contains(new_names, name) &&
                      calls.attribute(fd, name, present) == 0 &&
                      present == value;
    if (!same && calls.set_attribute(fd, name, value) != 0) return false;
  }
  return std::ranges::all_of(new_names,
                             [&](const std::string& name) {
                               return contains(old_names, name) ||
                                      calls.remove_attribute(fd, name) == 0;
                             }) &&
         same_attributes(calls, old, fd);
}

bool can_copy_attributes(SystemCalls& calls, int fd) {
  std::string names;
  return calls.attribute_names(fd, names) != ENOSYS;
}
