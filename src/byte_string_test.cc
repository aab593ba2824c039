/*
 * Checks ByteString against std::string or known bytes as it grows, copies, moves and fails to
 * grow. Sizes are chosen to land on either side of the 64 KiB point where storage passes from heap
 * to mapped room. Large contents come from one position-dependent generator, so a misplaced block
 * fails the comparison.
 */
#include "byte_string.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "byte_string_printer.h"

namespace {

// Bytes that differ from position to position, so a block that is moved
// or copied wrongly shows.
std::string numbered_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // The i / 251 term breaks the 256-byte cycle of i * 131: byte 0 is 0, but byte 256 is 1.
  for (std::size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

TEST(ByteString, HoldsAnyByteAndCountsItsLength) {
  // The explicit 6 is needed, since a bare literal would end at the zero after 'a'.
  ByteString bytes(std::string("a\0\r\n\x1a\xff", 6));
  EXPECT_EQ(bytes.size(), 6u);
  EXPECT_EQ(bytes.view(), std::string_view("a\0\r\n\x1a\xff", 6));
  EXPECT_EQ(bytes.c_str()[6], '\0');

  ByteString none;
  EXPECT_TRUE(none.empty());
  EXPECT_STREQ(none.c_str(), "");
  EXPECT_EQ(none, "");
}

// Growth crosses from heap blocks into mapped ones and between mapped
// sizes; the bytes must come along every time, with the terminator.
TEST(ByteString, KeepsItsBytesWhileGrowingByPushesAndAppends) {
  const std::string expected =
      numbered_bytes(std::size_t{5} * 1024 * 1024 + 17);
  ByteString pushed;
  for (char byte : expected) pushed.push_back(byte);
  EXPECT_EQ(pushed.view(), expected);
  EXPECT_EQ(pushed.c_str()[pushed.size()], '\0');

  ByteString appended;
  // The first 70001-byte piece already needs mapped room, so this loop grows only between mapped
  // sizes; substr shortens the last piece.
  for (std::size_t at = 0; at < expected.size(); at += 70001)
    appended += std::string_view(expected).substr(at, 70001);
  EXPECT_EQ(appended.view(), expected);
}

TEST(ByteString, FillsReservedRoomWithoutMovingIt) {
  ByteString bytes("ab");
  bytes.reserve(std::size_t{3} * 1024 * 1024);
  ASSERT_GE(bytes.capacity(), 3u * 1024 * 1024);
  char* room = bytes.data();
  // This overwrites the terminator at index 2; extend_by then writes a new one at 1002.
  std::memset(room + 2, 'z', 1000);
  bytes.extend_by(1000);
  EXPECT_EQ(bytes.data(), room);
  EXPECT_EQ(bytes.size(), 1002u);
  EXPECT_EQ(bytes.view().substr(0, 4), "abzz");
  EXPECT_EQ(bytes.c_str()[1002], '\0');
}

TEST(ByteString, AppendsItselfEvenWhenThatMovesIt) {
  ByteString bytes(numbered_bytes(1000));
  // The seventh doubling, 64000 to 128000 bytes, frees the heap block being read, so append must
  // find its source again by offset.
  for (int i = 0; i < 12; ++i) bytes += bytes;  // grows into mapped room
  std::string expected = numbered_bytes(1000);
  for (int i = 0; i < 12; ++i) expected += expected;
  EXPECT_EQ(bytes.view(), expected);
}

TEST(ByteString, CopiesAreIndependentAndMovesLeaveTheSourceEmpty) {
  ByteString original(numbered_bytes(std::size_t{2} * 1024 * 1024));
  ByteString copy = original;
  copy[0] = static_cast<char>(copy[0] + 1);
  EXPECT_NE(copy, original);

  const char* block = original.data();
  ByteString moved = std::move(original);
  EXPECT_EQ(moved.data(), block);
  EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move)

  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_GE(moved.capacity(), 2u * 1024 * 1024);
  moved.release();
  EXPECT_EQ(moved.capacity(), 0u);
  EXPECT_STREQ(moved.c_str(), "");
}

TEST(ByteString, RoomThatCannotBeHadThrowsAndKeepsTheBytes) {
  ByteString bytes("kept");
  EXPECT_THROW(bytes.reserve(std::size_t{1} << 62), std::bad_alloc);
  // Adding the terminator's byte to this capacity would wrap to zero, so reserve rejects it
  // beforehand.
  EXPECT_THROW(bytes.reserve(static_cast<std::size_t>(-1)), std::bad_alloc);
  EXPECT_EQ(bytes, "kept");
}

TEST(ByteString, ComparesAsRawBytes) {
  EXPECT_EQ(ByteString("abc"), std::string("abc"));
  EXPECT_NE(ByteString("abc"), ByteString(std::string("abc\0", 4)));
  EXPECT_EQ(ByteString("ab") + ByteString("cd"), "abcd");
  EXPECT_EQ(ByteString(3, 'x'), "xxx");
}

}  // namespace
