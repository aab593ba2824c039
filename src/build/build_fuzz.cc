// Runs whole builds in-process: the fuzzer's bytes give the command line,
// the parts and the patch list. After every run, either a failure was
// reported and the existing output file is exactly as it was, or the run
// succeeded and the output holds the beginning part, the ROM image patched
// by a plain reading of the patch list, and the ending part.
//
// Input: one flag byte, one byte of ROM-length change, then up to four
// fields split at "\n@@\n": beginning part, ROM seed, ending part, patch
// list. The ROM image is its seed repeated to 4096 bytes (zeros for an
// empty seed), changed in length only when a flag says so, so that most
// inputs get past the size check and reach the patch list.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "build/part_loader.h"
#include "console/console.h"
#include "patch/plain_patch_list.h"

// The driver's entry, renamed for this target (see CMakeLists.txt).
int romlink_main(int argc, char** argv);

namespace {

// Thrown where the process would end, so the harness gets the status back
// with every destructor run.
struct ProcessEnded {
  int status;
};

enum Flags : std::uint8_t {
  WITH_END = 1,          // give --end
  WITHOUT_CSV = 2,       // leave --csv out: the usage path
  MISSING_CSV = 4,       // name a patch list that does not exist
  OUTPUT_FIRST = 8,      // put the output name before the options
  CHANGE_ROM_SIZE = 16,  // apply the length-change byte to the ROM
  OUTPUT_IS_BEGIN = 32,  // name the beginning part as the output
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

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string& scratch_directory() {
  static const std::string root = [] {
    char name[] = "/tmp/romlink-build-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return root;
}

}  // namespace

void end_process(int status) {
  flush_standard_output();
  throw ProcessEnded{status};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const auto size_change = static_cast<std::int8_t>(data[1]);
  std::vector<std::string> fields = split_fields(
      std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  const std::string& begin = fields[0];
  const std::string& seed = fields[1];
  const std::string& end = fields[2];
  const std::string& csv = fields[3];

  std::size_t rom_size = ROM_IMAGE_SIZE;
  if (flags & CHANGE_ROM_SIZE)
    rom_size =
        static_cast<std::size_t>(static_cast<long>(rom_size) + size_change);
  std::string rom(rom_size, '\0');
  for (std::size_t i = 0; !seed.empty() && i < rom_size; ++i)
    rom[i] = seed[i % seed.size()];

  const std::string dir = scratch_directory();
  const std::string b = dir + "/b", r = dir + "/r", e = dir + "/e",
                    c = dir + "/c", o = dir + "/o";
  write_file(b, begin);
  write_file(r, rom);
  write_file(e, end);
  write_file(c, csv);
  const std::string output = (flags & OUTPUT_IS_BEGIN) ? b : o;
  const std::string kept = "an output from an earlier run";
  if (output == o) write_file(o, kept);

  std::vector<std::string> args{"romlink"};
  if (flags & OUTPUT_FIRST) args.push_back(output);
  args.insert(args.end(), {"--beg", b, "--rom", r});
  if (flags & WITH_END) args.insert(args.end(), {"--end", e});
  if (!(flags & WITHOUT_CSV))
    args.insert(args.end(),
                {"--csv", (flags & MISSING_CSV) ? dir + "/none" : c});
  if (!(flags & OUTPUT_FIRST)) args.push_back(output);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The process-wide byte strings start empty in a new process.
  begin_part.release();
  rom_image.release();
  end_part.release();
  output_image.release();
  int status = -1;
  try {
    romlink_main(static_cast<int>(args.size()), argv.data());
  } catch (const ProcessEnded& ended) {
    status = ended.status;
  }

  // What a plain reading of the inputs says the run must do.
  bool builds = !(flags & WITHOUT_CSV) && !begin.empty() &&
                rom_size == ROM_IMAGE_SIZE &&
                (!(flags & WITH_END) || !end.empty());
  std::string patched = rom;
  if (builds && !(flags & MISSING_CSV))
    builds = plain::apply_rows(plain::read_lines(csv).rows, patched);
  const bool usage = flags & WITHOUT_CSV;

  if (status != (builds || usage ? 0 : 1)) std::abort();
  const std::string written = read_file(output);
  if (builds) {
    if (written != begin + patched + ((flags & WITH_END) ? end : ""))
      std::abort();
  } else {
    if (written != (output == o ? kept : begin)) std::abort();
  }
  if (read_file(r) != rom || read_file(c) != csv) std::abort();
  return 0;
}
