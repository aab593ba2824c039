#include "platform/posix/shared_directory.h"

#include <gtest/gtest.h>

namespace {

constexpr uid_t kCaller = 1000;
constexpr uid_t kDirectoryOwner = 0;
constexpr uid_t kThirdUser = 2000;

struct Case {
  const char* name;
  mode_t directory_mode;
  uid_t entry_owner;
  bool allowed;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    // /tmp: sticky and writable by everyone.
    {"tmp_own_entry", 01777, kCaller, true},
    {"tmp_directory_owners_entry", 01777, kDirectoryOwner, true},
    {"tmp_third_users_entry", 01777, kThirdUser, false},
    // Writable by a group is as shared as writable by everyone.
    {"group_sticky_third_users_entry", 01770, kThirdUser, false},
    {"group_sticky_own_entry", 01770, kCaller, true},
    // Not sticky: whoever may write the directory may replace its entries
    // anyway, so the system guards nothing there.
    {"world_writable_not_sticky", 0777, kThirdUser, true},
    // Sticky, but only its owner writes it: nobody else can plant anything.
    {"sticky_owner_only", 01755, kThirdUser, true},
    {"plain_directory", 0755, kThirdUser, true},
};

class MayFollowOrReplace : public testing::TestWithParam<Case> {};

TEST_P(MayFollowOrReplace, FollowsTheSystemsRuleForSharedDirectories) {
  const Case& c = GetParam();
  struct stat directory {};
  directory.st_mode = S_IFDIR | c.directory_mode;
  directory.st_uid = kDirectoryOwner;
  struct stat entry {};
  entry.st_mode = S_IFLNK | 0777;
  entry.st_uid = c.entry_owner;
  EXPECT_EQ(may_follow_or_replace(directory, entry, kCaller), c.allowed);
  entry.st_mode = S_IFREG | 0666;
  EXPECT_EQ(may_follow_or_replace(directory, entry, kCaller), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(Cases, MayFollowOrReplace, testing::ValuesIn(kCases),
                         [](const auto& test) { return test.param.name; });

}  // namespace
