// Replacing the output, the same on every system: the choice between a
// new file and writing in place, the temporary file and its name, the
// fall-back, the finish and the clean-up. Each system brings its own steps
// (output_file_steps.h).

#include "platform/output_file.h"

#include <cerrno>

#include "platform/keep_errno.h"
#include "platform/output_file_steps.h"
#include "platform/unique_name.h"

namespace {

// Names that exist already are skipped; after this many in a row the
// directory is taken as one where no new file can be made.
constexpr int NAME_ATTEMPTS = 100;

// NAME.romlink-XXXXXX beside the final file: recognisably ours, and in
// the same directory, since only there can a rename replace the file.
ByteString temporary_name(const ByteString& final_path, std::uint64_t seed) {
  ByteString name = final_path;
  name += ".romlink-";
  append_unique_letters(name, seed);
  return name;
}

// Creates the temporary file, exclusively, so that runs writing the same
// output at once never share one. The letters only make a clash unlikely.
bool create_beside_final_file(OutputFile& output) {
  const std::uint64_t seed = fresh_seed();
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    output.temporary_path = temporary_name(
        output.final_path, seed + static_cast<std::uint64_t>(attempt));
    output.fd = create_temporary_file(output);
    if (output.fd >= 0) return true;
    if (errno != EEXIST) break;
  }
  output.temporary_path.clear();
  return false;
}

bool close_output(OutputFile& output) {
  const int fd = output.fd;
  output.fd = -1;
  return close_file(fd);
}

}  // namespace

OutputFile::~OutputFile() { discard_output_file(*this); }

bool open_output_file(const ByteString& path, OutputFile& output) {
  const int saved_errno = errno;
  start_output_file_state(output);
  if (find_replaceable_file(path, output)) {
    release_replaced_file_cache(output);
    catch_interrupts(output);
    if (create_beside_final_file(output)) {
      errno = saved_errno;
      return true;
    }
    stop_catching_interrupts(output);
  }
  // Written in place: nothing of the old file is to be kept by us.
  start_output_file_state(output);
  output.final_path = path;
  output.fd = open_in_place(path, output);
  if (output.fd < 0) return false;
  errno = saved_errno;
  return true;
}

bool finish_output_file(OutputFile& output) {
  if (output.temporary_path.empty()) return close_output(output);
  // The bytes are not flushed to the disk first: like a linker, a copy or
  // an install, romlink leaves that to the system, which most file systems
  // do before a rename that replaces a file commits. A rerun makes the
  // output again.
  if (!keep_old_metadata(output) || !close_output(output) ||
      !put_in_place(output)) {
    discard_output_file(output);
    return false;
  }
  output.temporary_path.clear();
  stop_catching_interrupts(output);
  return true;
}

void discard_output_file(OutputFile& output) {
  KeepErrno keep_errno;
  if (output.fd >= 0) close_output(output);
  if (!output.state) return;
  if (!output.temporary_path.empty()) {
    remove_temporary_file(output);
    output.temporary_path.clear();
  }
  stop_catching_interrupts(output);
}
