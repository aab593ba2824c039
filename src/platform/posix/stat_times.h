#ifndef ROMLINK_PLATFORM_POSIX_STAT_TIMES_H_
#define ROMLINK_PLATFORM_POSIX_STAT_TIMES_H_

#include <ctime>

#include <sys/stat.h>

// A file's access, modification and change times, to the nanosecond where
// the system keeps them: under POSIX's names, under macOS's, or else to
// the second.

inline timespec accessed_at(const struct stat& info) {
#if ROMLINK_HAVE_ST_TIM
  return info.st_atim;
#elif ROMLINK_HAVE_ST_TIMESPEC
  return info.st_atimespec;
#else
  return {info.st_atime, 0};
#endif
}

inline timespec modified_at(const struct stat& info) {
#if ROMLINK_HAVE_ST_TIM
  return info.st_mtim;
#elif ROMLINK_HAVE_ST_TIMESPEC
  return info.st_mtimespec;
#else
  return {info.st_mtime, 0};
#endif
}

inline timespec changed_at(const struct stat& info) {
#if ROMLINK_HAVE_ST_TIM
  return info.st_ctim;
#elif ROMLINK_HAVE_ST_TIMESPEC
  return info.st_ctimespec;
#else
  return {info.st_ctime, 0};
#endif
}

inline bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

#endif  // ROMLINK_PLATFORM_POSIX_STAT_TIMES_H_
