// Runs whole builds in-process: the fuzzer's bytes give the command line,
// the parts and the patch list. After every run, either a failure was
// reported and the existing output file is exactly as it was, or the run
// succeeded and the output holds the beginning part, the ROM image patched
// by a plain reading of the patch list, and the ending part. An output that
// is a symbolic link stays one, and no run leaves a stray file behind.
//
// Input: one flag byte, one byte of ROM-length change, then up to four
// fields split at "\n@@\n": beginning part, ROM seed, ending part, patch
// list. The ROM image is its seed repeated to 4096 bytes (zeros for an
// empty seed), changed in length only when a flag says so, so that most
// inputs get past the size check and reach the patch list.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "console/console.h"
#include "fixtures.h"
#include "plain_patch_list.h"
#include "run/build_driver.h"
#include "run/part_loader.h"

namespace {

enum Flags : std::uint8_t {
  WITH_END = 1,          // give --end
  WITHOUT_CSV = 2,       // leave --csv out: the usage path
  MISSING_CSV = 4,       // name a patch list that does not exist
  OUTPUT_FIRST = 8,      // put the output name before the options
  CHANGE_ROM_SIZE = 16,  // apply the length-change byte to the ROM
  OUTPUT_IS_BEGIN = 32,  // name the beginning part as the output
  OUTPUT_IS_LINK = 64,   // make the output a symbolic link to another file
};

std::vector<std::string> split_fields(std::string_view bytes) {
  std::vector<std::string> fields;
  constexpr std::string_view SEPARATOR = "\n@@\n";
  while (fields.size() < 3) {
    std::size_t at = bytes.find(SEPARATOR);
    if (at == std::string_view::npos) break;
    fields.emplace_back(bytes.substr(0, at));
    bytes.remove_prefix(at + SEPARATOR.size());
  }
  fields.emplace_back(bytes);
  fields.resize(4);
  return fields;
}

// Kept in a plain array, which outlives the handlers run at exit: the
// fuzzer ends its run with exit() once its time is up.
char scratch_name[] = "/tmp/romlink-build-fuzz-XXXXXX";

void remove_scratch_directory() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch_name, ignored);
}

const std::string& scratch_directory() {
  static const std::string root = [] {
    if (::mkdtemp(scratch_name) == nullptr) std::abort();
    std::atexit(remove_scratch_directory);
    return std::string(scratch_name);
  }();
  return root;
}

// One run's inputs as the fuzzer's bytes give them, and their files.
struct Case {
  std::uint8_t flags = 0;
  std::string begin, rom, end, csv;
  std::string b, r, e, c, o;  // file names in the scratch directory
  std::string output;         // o, or b when the output names the input
};

const char* const KEPT = "an output from an earlier run";
// What the output link points to, relative to the link.
const char* const LINK_TARGET = "t";

// Makes the output path o anew: a file holding KEPT, or a symbolic link to
// such a file.
void make_earlier_output(const Case& run) {
  const std::string target = scratch_directory() + "/" + LINK_TARGET;
  ::unlink(run.o.c_str());
  ::unlink(target.c_str());
  if (run.flags & OUTPUT_IS_LINK) {
    if (::symlink(LINK_TARGET, run.o.c_str()) != 0) std::abort();
    write_file(target, KEPT);
  } else {
    write_file(run.o, KEPT);
  }
}

// The output link must still be the same link; a stray name means a run
// left its temporary file behind.
void check_directory(const Case& run) {
  if (run.output == run.o && (run.flags & OUTPUT_IS_LINK)) {
    char text[16];
    ssize_t length = ::readlink(run.o.c_str(), text, sizeof text);
    if (length < 0 ||
        std::string_view(text, static_cast<std::size_t>(length)) != LINK_TARGET)
      std::abort();
  }
  for (const std::string& name : names_in(scratch_directory())) {
    if (name != "b" && name != "r" && name != "e" && name != "c" &&
        name != "o" && name != LINK_TARGET)
      std::abort();
  }
}

std::string make_rom(std::uint8_t flags, std::int8_t size_change,
                     const std::string& seed) {
  std::size_t rom_size = ROM_IMAGE_SIZE;
  if (flags & CHANGE_ROM_SIZE)
    rom_size =
        static_cast<std::size_t>(static_cast<long>(rom_size) + size_change);
  std::string rom(rom_size, '\0');
  for (std::size_t i = 0; !seed.empty() && i < rom_size; ++i)
    rom[i] = seed[i % seed.size()];
  return rom;
}

Case make_case(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> fields = split_fields(
      std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  Case run;
  run.flags = data[0];
  run.begin = fields[0];
  run.rom = make_rom(run.flags, static_cast<std::int8_t>(data[1]), fields[1]);
  run.end = fields[2];
  run.csv = fields[3];
  const std::string& dir = scratch_directory();
  run.b = dir + "/b";
  run.r = dir + "/r";
  run.e = dir + "/e";
  run.c = dir + "/c";
  run.o = dir + "/o";
  run.output = (run.flags & OUTPUT_IS_BEGIN) ? run.b : run.o;
  return run;
}

std::vector<std::string> command_line(const Case& run) {
  std::vector<std::string> args{"romlink"};
  if (run.flags & OUTPUT_FIRST) args.push_back(run.output);
  args.insert(args.end(), {"--beg", run.b, "--rom", run.r});
  if (run.flags & WITH_END) args.insert(args.end(), {"--end", run.e});
  if (!(run.flags & WITHOUT_CSV))
    args.insert(args.end(), {"--csv", (run.flags & MISSING_CSV)
                                          ? scratch_directory() + "/none"
                                          : run.c});
  if (!(run.flags & OUTPUT_FIRST)) args.push_back(run.output);
  return args;
}

// Runs the driver as a new process would and gives its exit status.
int run_build(const std::vector<std::string>& args) {
  return romlink_main(args);
}

// What a plain reading of the inputs says the output must hold, or
// nothing when the run must fail or stop at the usage text.
std::optional<std::string> expected_image(const Case& run) {
  if ((run.flags & WITHOUT_CSV) || run.begin.empty() ||
      run.rom.size() != ROM_IMAGE_SIZE ||
      ((run.flags & WITH_END) && run.end.empty()))
    return std::nullopt;
  std::string patched = run.rom;
  if (!(run.flags & MISSING_CSV) &&
      !plain::apply_rows(plain::read_lines(run.csv).rows, patched))
    return std::nullopt;
  return run.begin + patched + ((run.flags & WITH_END) ? run.end : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  const Case run = make_case(data, size);
  write_file(run.b, run.begin);
  write_file(run.r, run.rom);
  write_file(run.e, run.end);
  write_file(run.c, run.csv);
  if (run.output == run.o) make_earlier_output(run);

  const int status = run_build(command_line(run));

  const std::optional<std::string> image = expected_image(run);
  const bool usage = run.flags & WITHOUT_CSV;
  if (status != (image || usage ? 0 : 1)) std::abort();
  const std::string unchanged = run.output == run.o ? KEPT : run.begin;
  if (read_file(run.output) != image.value_or(unchanged)) std::abort();
  if (read_file(run.r) != run.rom || read_file(run.c) != run.csv) std::abort();
  check_directory(run);
  return 0;
}
