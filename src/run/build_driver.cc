// One run: a lone --help or --version answered, or one build, straight
// through, in a fixed order; the step that finds a failure ends the run.

#include "run/build_driver.h"

#include <cerrno>
#include <initializer_list>
#include <new>
#include <vector>

#include "cli/command_line.h"
#include "cli/usage.h"
#include "console/console.h"
#include "patch/csv_reader.h"
#include "patch/patch_applier.h"
#include "platform/platform.h"
#include "run/output_writer.h"
#include "run/part_loader.h"

namespace {

// The error of the last of `files` whose open failed, or 0: what a part
// that proves missing or empty is described by.
int last_open_failure(std::initializer_list<const InputFile*> files) {
  int error = 0;
  for (const InputFile* file : files)
    if (file->failed()) error = file->error;
  return error;
}

// A lone --help or --version is answered, and nothing else happens.
void answer(Request request, const std::vector<std::string>& arguments) {
  if (request == Request::help) print_usage_text(arguments[0]);
  if (request == Request::version) print_version();
}

void run(const std::vector<std::string>& arguments) {
  Request request = lone_request(arguments);
  if (request != Request::build) {
    answer(request, arguments);
    return;
  }
  BuildOptions options = parse_command_line(arguments);
  // Nothing has failed yet in this run.
  report_missing(options, 0);

  // All inputs are opened before the completeness test, whatever their
  // names hold; a failed open shows later as an empty part or an empty
  // patch list.
  InputFile begin_file = open_input_file(options.begin_path);
  InputFile rom_file = open_input_file(options.rom_path);
  InputFile end_file = open_input_file(options.end_path);
  CsvInput csv_input = open_csv_input(options.csv_path);

  if (!is_complete(options)) {
    print_usage(arguments.empty() ? std::string() : arguments[0]);
    return;
  }

  BuildParts parts = load_input_parts(
      options, begin_file, rom_file, end_file,
      last_open_failure({&begin_file, &rom_file, &end_file, &csv_input.file}));
  apply_patch_list(csv_input, options.csv_path, parts.rom_image,
                   options.output_path);
  // The output file is opened only after every input has been checked, so
  // a failed run never touches it, and it may even name an input.
  const std::size_t image_size = output_image_size(parts, options.output_path);
  write_output_image(parts, image_size, options.output_path);
}

}  // namespace

int romlink_main(const std::vector<std::string>& arguments) {
  start_standard_output();
  ignore_write_signals();
  int status = 0;
  try {
    run(arguments);
  } catch (const RunEnded& ended) {
    status = ended.status;
  } catch (const std::bad_alloc&) {
    // Memory ran out where no step has a message of its own, for instance
    // on a patch-list line of gigabytes. Every such place comes before the
    // output file is opened.
    error_line({}, ENOMEM);
    status = 1;
  }
  flush_standard_output();
  return status;
}
