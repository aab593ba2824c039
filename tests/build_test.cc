// What a build reads and writes: part sizes, bytes passing unchanged, the
// output file's contents, mode and fate after a failure, and the limits.

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include <gtest/gtest.h>

#include "run_romlink.h"

using namespace std::string_literals;

namespace {

// The full command line, run in a workspace that already holds the four inputs. Their default
// sizes are 10 bytes for b, 4096 for r and 5 for e, which the expected lines below rely on.
const std::vector<std::string> kWithEnd = {
    "--beg", "b", "--rom", "r", "--end", "e", "--csv", "c", "o"};

TEST(Build, JoinsTheThreePartsBackToBack) {
  Workspace ws;
  Outcome outcome = ws.romlink(kWithEnd);
  // The last line carries the sum of the parts: 10 + 4096 + 5 = 4111.
  EXPECT_EQ(outcome.out,
            "b: 10 bytes.\nr: 4096 bytes.\ne: 5 bytes.\no: 4111 bytes.\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom + ws.end);
  // The inputs are only read.
  EXPECT_EQ(read_file(ws.path("b")), ws.begin);
  EXPECT_EQ(read_file(ws.path("r")), ws.rom);
  EXPECT_EQ(read_file(ws.path("e")), ws.end);
}

TEST(Build, WithoutAnEndingPartWritesBeginningAndRomOnly) {
  Workspace ws;
  Outcome outcome = ws.romlink({"--beg", "b", "--rom", "r", "--csv", "c", "o"});
  EXPECT_EQ(outcome.out, "b: 10 bytes.\nr: 4096 bytes.\no: 4106 bytes.\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom);
}

// One run in which a single input is resized or removed while the others keep their workspace
// contents.
struct SizeCase {
  const char* name;
  const char* file;  // b, r or e
  std::size_t size;
  bool missing;     // the file is absent rather than of `size` bytes
  const char* out;  // "" when the build fails before writing
  const char* err;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// The progress lines show where a run stopped: parts are checked in the order b, r, e, and a
// refused one prints no size line. The text after the last colon tells an absent file from one
// that opened but has an unusable size, which ends in "Success". The ROM image must be exactly
// 4096 bytes, so 4095 and 4097 both fail, while the other two parts need only one byte.
const SizeCase kSizeCases[] = {
    {"begin_of_one_byte", "b", 1, false,
     "b: 1 bytes.\nr: 4096 bytes.\ne: 5 bytes.\no: 4102 bytes.\n", ""},
    {"begin_empty", "b", 0, false, "", "Unable to open file b: Success\n"},
    {"begin_missing", "b", 0, true, "",
     "Unable to open file b: No such file or directory\n"},
    {"rom_empty", "r", 0, false, "b: 10 bytes.\n",
     "Wrong size of ROM file r: Success\n"},
    {"rom_of_one_byte", "r", 1, false, "b: 10 bytes.\n",
     "Wrong size of ROM file r: Success\n"},
    {"rom_one_short", "r", 4095, false, "b: 10 bytes.\n",
     "Wrong size of ROM file r: Success\n"},
    {"rom_one_over", "r", 4097, false, "b: 10 bytes.\n",
     "Wrong size of ROM file r: Success\n"},
    {"rom_twice_the_size", "r", 8192, false, "b: 10 bytes.\n",
     "Wrong size of ROM file r: Success\n"},
    {"rom_missing", "r", 0, true, "b: 10 bytes.\n",
     "Wrong size of ROM file r: No such file or directory\n"},
    {"end_of_one_byte", "e", 1, false,
     "b: 10 bytes.\nr: 4096 bytes.\ne: 1 bytes.\no: 4107 bytes.\n", ""},
    {"end_empty", "e", 0, false, "b: 10 bytes.\nr: 4096 bytes.\n",
     "Unable to open file e: Success\n"},
    {"end_missing", "e", 0, true, "b: 10 bytes.\nr: 4096 bytes.\n",
     "Unable to open file e: No such file or directory\n"},
    {"begin_large", "b", 1000003, false,
     "b: 1000003 bytes.\nr: 4096 bytes.\ne: 5 bytes.\no: 1004104 bytes.\n", ""},
};

class PartSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(PartSizes, AcceptOrRefuse) {
  const SizeCase& c = GetParam();
  Workspace ws;
  std::string bytes = pattern_bytes(c.size, 5);
  // The workspace has already made the file, so absence takes a removal.
  if (c.missing)
    ::unlink(ws.path(c.file).c_str());
  else
    write_file(ws.path(c.file), bytes);
  write_file(ws.path("o"), "existing output");
  Outcome outcome = ws.romlink(kWithEnd);
  EXPECT_EQ(outcome.out, c.out);
  EXPECT_EQ(outcome.err, c.err);
  // An empty expected error marks a row that builds; the status and the expected output file both
  // follow from it.
  bool built = *c.err == '\0';
  EXPECT_EQ(outcome.status, built ? 0 : 1);
  std::string file = c.file;
  // The changed part contributes the row's bytes and the other two their defaults. For a refused
  // row this string goes unused.
  std::string expected = (file == "b" ? bytes : ws.begin) +
                         (file == "r" ? bytes : ws.rom) +
                         (file == "e" ? bytes : ws.end);
  EXPECT_EQ(read_file(ws.path("o")), built ? expected : "existing output");
}

INSTANTIATE_TEST_SUITE_P(Cases, PartSizes, testing::ValuesIn(kSizeCases),
                         [](const auto& test) { return test.param.name; });

TEST(Build, PassesEveryByteValueUnchanged) {
  Workspace ws;
  std::string every_byte;
  // The counter is an int because an unsigned char wraps from 255 to 0 and would never end the
  // loop.
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  // Line ends, zeroes and 0x1a are the bytes that text-mode reading or C strings would alter or
  // stop at. The s suffix keeps the whole literal, which would otherwise end at its zero byte.
  std::string begin = "\r\n\x1a\0\n\r"s + every_byte + "\r";
  std::string rom = pattern_bytes(4096, 77);
  // Six bytes replace six, so the image keeps the 4096 bytes that the size check demands.
  rom.replace(0, 6, "\x1a\r\n\0\n\r"s);
  std::string end = every_byte + "\x1a";
  write_file(ws.path("b"), begin);
  write_file(ws.path("r"), rom);
  write_file(ws.path("e"), end);
  EXPECT_EQ(ws.romlink(kWithEnd).status, 0);
  EXPECT_EQ(read_file(ws.path("o")), begin + rom + end);
}

TEST(Build, ReadsTheSameFileAsBeginningAndEndingPart) {
  Workspace ws;
  // Both options open b separately, so each reads it from its start: 10 + 4096 + 10 = 4116.
  Outcome outcome =
      ws.romlink({"--beg", "b", "--end", "b", "--rom", "r", "--csv", "c", "o"});
  EXPECT_EQ(outcome.out,
            "b: 10 bytes.\nr: 4096 bytes.\nb: 10 bytes.\no: 4116 bytes.\n");
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom + ws.begin);
}

TEST(OutputFile, ALongerExistingFileIsTruncated) {
  Workspace ws;
  // Far longer than the 4111 bytes built, so without truncation a tail of x would remain.
  write_file(ws.path("o"), std::string(100000, 'x'));
  EXPECT_EQ(ws.romlink(kWithEnd).status, 0);
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom + ws.end);
}

// Every input is read whole before the output is opened, so the output may
// be one of them.
TEST(OutputFile, MayNameAnInput) {
  // Each input gets a fresh workspace, because the run overwrites the file it names.
  for (const char* input : {"b", "r", "e", "c"}) {
    Workspace ws;
    Outcome outcome = ws.romlink(
        {"--beg", "b", "--rom", "r", "--end", "e", "--csv", "c", input});
    EXPECT_EQ(outcome.status, 0) << input;
    EXPECT_EQ(read_file(ws.path(input)), ws.begin + ws.rom + ws.end) << input;
  }
}

TEST(OutputFile, IsCreatedExecutableAsTheUmaskAllows) {
  POSIX_ONLY("permission bits and the umask");
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The expected mode is 0777 with the umask's bits cleared: 022 leaves 0755, and 077 leaves 0700.
  for (Case c :
       {Case{022, 0755}, Case{077, 0700}, Case{002, 0775}, Case{0, 0777}}) {
    Workspace ws;
    Invocation run = ws.run(kWithEnd);
    run.umask = c.umask;
    EXPECT_EQ(run_romlink(run).status, 0);
    EXPECT_EQ(mode_of(ws.path("o")), c.mode) << std::oct << c.umask;
  }
}

TEST(OutputFile, AnExistingFileKeepsItsMode) {
  POSIX_ONLY("permission bits");
  Workspace ws;
  write_file(ws.path("o"), "old");
  // 0604 is a mode that creating the file under none of the umasks tried above would give, so a
  // recreated file with default permissions would show.
  ASSERT_EQ(::chmod(ws.path("o").c_str(), 0604), 0);
  EXPECT_EQ(ws.romlink(kWithEnd).status, 0);
  EXPECT_EQ(mode_of(ws.path("o")), 0604u);
}

// Nothing is left behind. Windows calls a new name that ends in a slash
// invalid.
TEST(OutputFile, CannotBeCreated) {
  Workspace ws;
  ASSERT_EQ(::mkdir(ws.path("dir").c_str(), 0755), 0);
  struct Case {
    const char* output;
    const char* err;
    const char* windows_err;  // where not as_on_this_system(err)
  };
  const Case cases[] = {
      {"missing/o",
       "Unable to create binary missing/o: No such file or directory\n",
       nullptr},
      {"dir", "Unable to create binary dir: Is a directory\n", nullptr},
      {"dir/", "Unable to create binary dir/: Is a directory\n", nullptr},
      {"new/", "Unable to create binary new/: Is a directory\n",
       "Unable to create binary new/: Invalid argument\n"},
      {"b/o", "Unable to create binary b/o: Not a directory\n", nullptr},
  };
  for (const Case& c : cases) {
    Outcome outcome =
        ws.romlink({"--beg", "b", "--rom", "r", "--csv", "c", c.output});
    EXPECT_EQ(outcome.out, "b: 10 bytes.\nr: 4096 bytes.\n") << c.output;
    EXPECT_EQ(outcome.err, kUnderWine && c.windows_err != nullptr
                               ? c.windows_err
                               : as_on_this_system(c.err));
    EXPECT_EQ(outcome.status, 1);
  }
  EXPECT_EQ(names_in(ws.dir.root),
            (std::vector<std::string>{"b", "c", "dir", "e", "r"}));
  EXPECT_EQ(names_in(ws.path("dir")), std::vector<std::string>{});
}

// After the output's own line: on POSIX systems both channels go to one
// file here, to show that line first (wine writes console escapes into a
// file both share).
TEST(OutputFile, AFailedWriteIsReported) {
  Workspace ws;
  Invocation run =
      ws.run({"--beg", "b", "--rom", "r", "--csv", "c", "/dev/full"});
  if (!kUnderWine) run.err = Sink::with_stdout;
  Outcome outcome = run_romlink(run);
  const std::string progress =
      "b: 10 bytes.\nr: 4096 bytes.\n/dev/full: 4106 bytes.\n";
  const std::string failure =
      "Unable to write binary /dev/full: No space left on device\n";
  if (kUnderWine) {
    EXPECT_EQ(outcome.out, progress);
    EXPECT_EQ(outcome.err, failure);
  } else {
    EXPECT_EQ(outcome.out, progress + failure);
  }
  EXPECT_EQ(outcome.status, 1);
}

// A run that ends before writing leaves an existing output exactly as it
// was, contents and mode alike.
TEST(OutputFile, IsUntouchedByEveryFailureBeforeTheWrite) {
  // The rows stop at different points: no beginning part, a 10-byte ROM image, no ending part,
  // then a missing --csv and a missing --beg. The last two print the usage and end with status 0,
  // so the loop compares no status.
  const std::vector<std::string> failing[] = {
      {"--beg", "missing", "--rom", "r", "--csv", "c", "o"},
      {"--beg", "b", "--rom", "b", "--csv", "c", "o"},
      {"--beg", "b", "--rom", "r", "--end", "missing", "--csv", "c", "o"},
      {"--beg", "b", "--rom", "r", "o"},
      {"--rom", "r", "--csv", "c", "o"},
  };
  for (const auto& args : failing) {
    Workspace ws;
    write_file(ws.path("o"), "keep me");
    ASSERT_EQ(::chmod(ws.path("o").c_str(), 0640), 0);
    ws.romlink(args);
    EXPECT_EQ(read_file(ws.path("o")), "keep me") << args[1] << " " << args[3];
    EXPECT_EQ(mode_of(ws.path("o")), 0640u);
  }
}

// Parts near the 2 GiB limit are made as sparse files, so they cost no disk.
void make_sparse(const std::string& path, off_t size) {
  // Extending the empty file leaves a hole that reads as zeroes. ASSERT_EQ returns from this
  // helper only, not from the test that called it.
  write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// 2 GiB less one byte, the largest length accepted for a part or a whole image. The tests step
// over it by exactly one.
constexpr off_t kMaxImageLength = 2147483647;

TEST(TwoGigabyteLimit, APartOverItIsNotLoaded) {
  SKIP_IF_SANITIZED();
  Workspace ws;
  make_sparse(ws.path("huge"), kMaxImageLength + 1);
  write_file(ws.path("o"), "keep me");
  Outcome outcome = ws.romlink(
      {"--beg", "b", "--rom", "r", "--end", "huge", "--csv", "c", "o"});
  EXPECT_EQ(outcome.out, "b: 10 bytes.\nr: 4096 bytes.\n");
  EXPECT_EQ(outcome.err, "Unable to load file huge: File too large\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(read_file(ws.path("o")), "keep me");
}

TEST(Limits, AHugeRomImageIsJustTheWrongSize) {
  Workspace ws;
  make_sparse(ws.path("huge"), kMaxImageLength + 1);
  // Any length but 4096 gets the wrong-size message, so 2147483648 bytes do not lead to the "File
  // too large" that an ending part of that size gets.
  Outcome outcome = ws.romlink(
      {"--beg", "b", "--rom", "huge", "--end", "e", "--csv", "c", "o"});
  EXPECT_EQ(outcome.err, "Wrong size of ROM file huge: Success\n");
  EXPECT_EQ(outcome.status, 1);
}

TEST(TwoGigabyteLimit, AnImageOverItIsNotWritten) {
  SKIP_IF_SANITIZED();
  Workspace ws;
  // Beginning part and ROM image over the limit by one byte; then the
  // beginning part and ROM image exactly at it, with a one-byte ending part.
  make_sparse(ws.path("big"), kMaxImageLength - 4096 + 1);
  make_sparse(ws.path("fits"), kMaxImageLength - 4096);
  write_file(ws.path("one"), "1");
  write_file(ws.path("o"), "keep me");
  // 2147479552 + 4096 = 2147483648, one over the limit. Neither part is too large alone, so both
  // size lines appear and only the sum is refused.
  Outcome outcome =
      ws.romlink({"--beg", "big", "--rom", "r", "--csv", "c", "o"});
  EXPECT_EQ(outcome.out, "big: 2147479552 bytes.\nr: 4096 bytes.\n");
  EXPECT_EQ(outcome.err, "Image too large for binary o: File too large\n");
  EXPECT_EQ(outcome.status, 1);
  // 2147479551 + 4096 = 2147483647 is still allowed; the single byte of the ending part tips it
  // over.
  outcome = ws.romlink(
      {"--beg", "fits", "--rom", "r", "--end", "one", "--csv", "c", "o"});
  EXPECT_EQ(outcome.out,
            "fits: 2147479551 bytes.\nr: 4096 bytes.\none: 1 bytes.\n");
  EXPECT_EQ(outcome.err, "Image too large for binary o: File too large\n");
  EXPECT_EQ(outcome.status, 1);
  // The old output was written once, before both runs, so this one check covers both refusals.
  EXPECT_EQ(read_file(ws.path("o")), "keep me");
}

// A regular file is copied into the output, never held: a part twice as
// large as the memory romlink may use still joins.
TEST(Limits, AFilePartNeedsNoMemoryOfItsSize) {
  POSIX_ONLY("an address-space limit");
  NOT_UNDER_AN_EMULATOR("an address-space limit caps QEMU's own");
  SKIP_IF_SANITIZED();
  constexpr std::size_t kPart = std::size_t{128} << 20;
  Workspace ws;
  make_sparse(ws.path("big"), static_cast<off_t>(kPart));
  Invocation run =
      ws.run({"--beg", "big", "--rom", "r", "--end", "e", "--csv", "c", "o"});
  // 64 MiB of address space against a part of 128 MiB: holding or mapping the part whole would
  // fail.
  run.address_space_limit = kPart / 2;
  Outcome outcome = run_romlink(run);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  const std::string image = read_file(ws.path("o"));
  // The size is asserted first because substr throws when its start lies beyond the end of the
  // string.
  ASSERT_EQ(image.size(), kPart + 4096 + 5);
  // The sparse part is all zeroes, so the first other byte must be the ROM image's first; a lost
  // or repeated block would move it.
  EXPECT_EQ(image.find_first_not_of('\0'), kPart);
  EXPECT_EQ(image.substr(kPart), ws.rom + ws.end);
}

// A part read through a pipe that could not be held: named by its
// descriptor, with the reason, status 1 and the output left alone.
void expect_piped_part_refused(const Workspace& ws, const Outcome& outcome,
                               const std::string& reason) {
  // Bash picks the descriptor number, so the message is matched around it: its start here, then
  // the reason up to the line end.
  EXPECT_EQ(outcome.err.find("Unable to load file /dev/fd/"), 0u)
      << outcome.err;
  EXPECT_NE(outcome.err.find(": " + reason + "\n"), std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.status, 1);
  // Callers must have written "keep me" to o before the run.
  EXPECT_EQ(read_file(ws.path("o")), "keep me");
}

// What arrives through a pipe must be held; when it cannot be, the run
// says so and leaves the output alone.
TEST(Limits, APipedPartThatDoesNotFitInMemoryIsNotLoaded) {
  POSIX_ONLY("an address-space limit");
  NOT_UNDER_AN_EMULATOR("an address-space limit caps QEMU's own");
  SKIP_IF_SANITIZED();
  Workspace ws;
  write_file(ws.path("o"), "keep me");
  // ulimit -v counts KiB, so 262144 allows 256 MiB while the pipe delivers 512 MiB. exec replaces
  // the shell, which makes the status checked that of the program itself.
  Outcome outcome = run_romlink(ws.in_bash(
      "ulimit -v 262144; exec \"$0\" --beg <(head -c 536870912 /dev/zero) "
      "--rom r --csv c o"));
  EXPECT_EQ(outcome.out, "");
  expect_piped_part_refused(ws, outcome, "Cannot allocate memory");
}

// The limit holds for what is read through a pipe as for what is copied.
TEST(TwoGigabyteLimit, APipedPartOverItIsNotLoaded) {
  POSIX_ONLY("bash's process substitution");
  SKIP_IF_SANITIZED();
  Workspace ws;
  write_file(ws.path("o"), "keep me");
  // The pipe delivers 2147483648 bytes, one more than the limit. As the ending part is read last,
  // the other two lines are already out.
  Outcome outcome = run_romlink(ws.in_bash(
      "exec \"$0\" --beg b --rom r --end <(head -c 2147483648 /dev/zero) "
      "--csv c o"));
  EXPECT_EQ(outcome.out, "b: 10 bytes.\nr: 4096 bytes.\n");
  expect_piped_part_refused(ws, outcome, "File too large");
}

}  // namespace
