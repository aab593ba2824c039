// The program's entry: one build, straight through, in a fixed order.
// Every failure ends the run from inside the step that finds it, through
// fail_with, which unwinds to romlink_main.

#include "build/build_driver.h"

#include <cerrno>
#include <new>
#include <vector>

#include "build/output_writer.h"
#include "build/part_loader.h"
#include "cli/command_line.h"
#include "cli/usage.h"
#include "console/console.h"
#include "patch/csv_reader.h"
#include "patch/patch_applier.h"
#include "platform/platform.h"

namespace {

// A lone --help or --version is answered, and nothing else happens.
void answer(Request request, const std::vector<ByteString>& arguments) {
  if (request == Request::help) print_usage_text(arguments[0]);
  if (request == Request::version) print_version();
}

void build(const std::vector<ByteString>& arguments) {
  Request request = lone_request(arguments);
  if (request != Request::build) {
    answer(request, arguments);
    return;
  }
  BuildOptions options = parse_command_line(arguments);
  report_missing(options);

  // All inputs are opened before the completeness test, whatever their
  // names hold; a failed open shows later as an empty part or an empty
  // patch list.
  PartStream begin_stream = open_part_stream(options.begin_path);
  PartStream rom_stream = open_part_stream(options.rom_path);
  PartStream end_stream = open_part_stream(options.end_path);
  CsvInput csv_input = open_csv_input(options.csv_path);

  if (!is_complete(options)) {
    print_usage(arguments.empty() ? ByteString() : arguments[0]);
    return;
  }

  BuildParts parts =
      load_input_parts(options, begin_stream, rom_stream, end_stream);
  // A patch list that does not exist, is empty or has only its header
  // patches nothing, and the build goes on.
  apply_patch_list(csv_input, parts.rom_image, options.output_path);
  // A list that exists but cannot be opened (no permission) or read to its
  // end (a directory, a failing disk) must not pass for an empty or whole
  // one: the image would lack its patches.
  if (csv_input.error != 0) {
    errno = csv_input.error;
    fail_with({"Unable to open file ", options.csv_path});
  }
  // The output file is opened only after every input has been checked, so
  // a failed run never touches it, and it may even name an input.
  const std::size_t image_size =
      assemble_output_image(parts, options.output_path);
  write_output_image(parts, image_size, options.output_path);
}

}  // namespace

int romlink_main(const std::vector<ByteString>& arguments) {
  ignore_write_signals();
  int status = 0;
  try {
    build(arguments);
  } catch (const RunEnded& ended) {
    status = ended.status;
  } catch (const std::bad_alloc&) {
    // Memory ran out where no step has a message of its own, for instance
    // on a patch-list line of gigabytes. Every such place comes before the
    // output file is opened.
    errno = ENOMEM;
    error_line({});
    status = 1;
  }
  flush_standard_output();
  return status;
}
