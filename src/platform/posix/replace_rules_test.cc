#include "platform/posix/replace_rules.h"

#include <gtest/gtest.h>

namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kCaller = 1000;
constexpr uid_t kDirectoryOwner = 1500;
constexpr uid_t kThirdUser = 2000;

struct LinkCase {
  const char* name;
  mode_t directory_mode;
  uid_t link_owner;
  bool followed;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const LinkCase kLinkCases[] = {
    // /tmp: sticky and writable by everyone.
    {"tmp_own_link", 01777, kCaller, true},
    {"tmp_directory_owners_link", 01777, kDirectoryOwner, true},
    {"tmp_third_users_link", 01777, kThirdUser, false},
    // The system guards only directories that everyone may write.
    {"group_sticky_third_users_link", 01770, kThirdUser, true},
    {"world_writable_not_sticky", 0777, kThirdUser, true},
    {"plain_directory", 0755, kThirdUser, true},
};

class MayFollowLink : public testing::TestWithParam<LinkCase> {};

TEST_P(MayFollowLink, AsTheSystemsGuardForSharedDirectories) {
  const LinkCase& c = GetParam();
  struct stat directory {};
  directory.st_mode = S_IFDIR | c.directory_mode;
  directory.st_uid = kDirectoryOwner;
  struct stat link {};
  link.st_mode = S_IFLNK | 0777;
  link.st_uid = c.link_owner;
  EXPECT_EQ(may_follow_link(directory, link, kCaller), c.followed);
}

INSTANTIATE_TEST_SUITE_P(Cases, MayFollowLink, testing::ValuesIn(kLinkCases),
                         [](const auto& test) { return test.param.name; });

// A plain file of the caller's, in the caller's group, in a plain
// directory, which each case changes in one way.
ReplaceFacts replaceable() {
  ReplaceFacts facts;
  facts.directory.st_mode = S_IFDIR | 0755;
  facts.directory.st_uid = kCaller;
  facts.file.st_mode = S_IFREG | 0755;
  facts.file.st_uid = kCaller;
  facts.file.st_nlink = 1;
  facts.user = kCaller;
  facts.user_in_file_group = true;
  facts.user_may_write = true;
  return facts;
}

struct ReplaceCase {
  const char* name;
  void (*change)(ReplaceFacts&);
  bool replaced;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

const ReplaceCase kReplaceCases[] = {
    {"own_file", [](ReplaceFacts&) {}, true},
    {"second_hard_link", [](ReplaceFacts& f) { f.file.st_nlink = 2; }, false},
    {"device", [](ReplaceFacts& f) { f.file.st_mode = S_IFCHR | 0666; }, false},
    {"fifo", [](ReplaceFacts& f) { f.file.st_mode = S_IFIFO | 0666; }, false},
    {"not_writable", [](ReplaceFacts& f) { f.user_may_write = false; }, false},
    // Only root can give a new file to another owner.
    {"other_users_file", [](ReplaceFacts& f) { f.file.st_uid = kThirdUser; },
     false},
    {"other_users_file_as_root",
     [](ReplaceFacts& f) {
       f.file.st_uid = kThirdUser;
       f.user = kRoot;
     },
     true},
    // Nor can anyone else give it a group they are not in.
    {"own_file_in_a_foreign_group",
     [](ReplaceFacts& f) { f.user_in_file_group = false; }, false},
    {"foreign_group_as_root",
     [](ReplaceFacts& f) {
       f.file.st_uid = kRoot;
       f.user = kRoot;
       f.user_in_file_group = false;
     },
     true},
    {"owner_unmapped_as_root",
     [](ReplaceFacts& f) {
       f.user = kRoot;
       f.file.st_uid = kRoot;
       f.owner_unmapped = true;
     },
     false},
    // The sticky rule: only the file's owner replaces it, even in a
    // directory of the caller's own or as root, since the system may
    // refuse anyone else even to open it.
    {"sticky_own_file",
     [](ReplaceFacts& f) { f.directory.st_mode = S_IFDIR | 01777; }, true},
    {"sticky_directory_owners_file",
     [](ReplaceFacts& f) {
       f.directory.st_mode = S_IFDIR | 01777;
       f.directory.st_uid = kThirdUser;
       f.file.st_uid = kThirdUser;
       f.user = kRoot;
     },
     false},
    {"sticky_not_shared_third_users_file_as_root",
     [](ReplaceFacts& f) {
       f.directory.st_mode = S_IFDIR | 01755;
       f.file.st_uid = kThirdUser;
       f.user = kRoot;
     },
     false},
    {"append_only_directory",
     [](ReplaceFacts& f) { f.directory_locked = true; }, false},
    {"immutable_file", [](ReplaceFacts& f) { f.file_locked = true; }, false},
    {"mount_point", [](ReplaceFacts& f) { f.mount_point = true; }, false},
};

class MayReplace : public testing::TestWithParam<ReplaceCase> {};

TEST_P(MayReplace, OnlyWhereANewFileCanEndAsTheOldOneWrittenInPlace) {
  const ReplaceCase& c = GetParam();
  ReplaceFacts facts = replaceable();
  c.change(facts);
  EXPECT_EQ(may_replace(facts), c.replaced);
}

INSTANTIATE_TEST_SUITE_P(Cases, MayReplace, testing::ValuesIn(kReplaceCases),
                         [](const auto& test) { return test.param.name; });

}  // namespace
