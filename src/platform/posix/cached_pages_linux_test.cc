#include "platform/posix/cached_pages.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/output_file.h"

namespace {

constexpr std::size_t kPages = 64;

std::size_t page_size() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The bytes of the files the tests cache.
std::string file_bytes() { return pattern_bytes(kPages * page_size(), 3); }

// How many of the pages of the file open as `fd` the system holds in its
// cache, or -1 when it cannot be told.
long cached_pages(int fd) {
  const std::size_t page = page_size();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size == 0) return -1;
  const auto size = static_cast<std::size_t>(info.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return -1;
  std::vector<unsigned char> resident((size + page - 1) / page);
  long count = -1;
  if (::mincore(map, size, resident.data()) == 0) {
    count = 0;
    for (unsigned char flags : resident) count += flags & 1U;
  }
  ::munmap(map, size);
  return count;
}

// A file of kPages pages, written to the disk and then read, so that every
// page is cached and none is waiting to be written. Gives a descriptor
// open for reading, which keeps the file even after its name goes.
int cached_file(const std::string& path) {
  write_file(path, file_bytes());
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::fdatasync(fd) != 0) return -1;
  read_file(path);
  return fd;
}

class ReleaseCachedPages : public testing::Test {
 protected:
  void SetUp() override {
    struct statfs where {};
    ASSERT_EQ(::statfs(dir.root.c_str(), &where), 0);
    // Memory-backed files have no copy on a disk to fall back on, so the
    // system never drops their pages.
    if (where.f_type == TMPFS_MAGIC || where.f_type == RAMFS_MAGIC)
      GTEST_SKIP() << "the temporary directory is in memory (tmpfs)";
  }

  TempDir dir;
};

TEST_F(ReleaseCachedPages, FreesThePagesOfTheFileDescribed) {
  const int fd = cached_file(dir.path("old"));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(cached_pages(fd), static_cast<long>(kPages));
  struct stat old {};
  ASSERT_EQ(::fstat(fd, &old), 0);
  errno = EDOM;
  release_cached_pages(dir.path("old"), old);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(cached_pages(fd), 0);
  // Only the cache: the file still reads the same.
  EXPECT_TRUE(read_file(dir.path("old")) == file_bytes());
  ::close(fd);
}

// Another file has taken the name since it was looked at: that one is not
// the file to be replaced, and its cache is left alone.
TEST_F(ReleaseCachedPages, LeavesAFileThatIsNotTheOneDescribed) {
  const int fd = cached_file(dir.path("new"));
  ASSERT_GE(fd, 0);
  write_file(dir.path("other"), "other");
  struct stat other {};
  ASSERT_EQ(::stat(dir.path("other").c_str(), &other), 0);
  release_cached_pages(dir.path("new"), other);
  EXPECT_EQ(cached_pages(fd), static_cast<long>(kPages));
  ::close(fd);
}

// The old output's pages are freed before the new file is written, not
// only once the rename has removed the old file.
TEST_F(ReleaseCachedPages, AReplacedOutputFreesTheOldFilesPagesFirst) {
  const int fd = cached_file(dir.path("game"));
  ASSERT_GE(fd, 0);
  OutputFile output;
  ASSERT_TRUE(open_output_file(dir.path("game"), output));
  ASSERT_FALSE(output.temporary_path.empty());
  EXPECT_EQ(cached_pages(fd), 0);
  ::close(fd);
}

}  // namespace
