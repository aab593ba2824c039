#include "cli/command_line.h"

namespace {

// The field an option word sets, or null when `argument` is no option word.
// Only the exact five-byte words count: no prefixes, no other case, no
// --word=value form.
std::string* option_field(BuildOptions& options, const std::string& argument) {
  if (argument == BEGIN_OPTION) return &options.begin_path;
  if (argument == ROM_OPTION) return &options.rom_path;
  if (argument == END_OPTION) return &options.end_path;
  if (argument == CSV_OPTION) return &options.csv_path;
  return nullptr;
}

}  // namespace

BuildOptions parse_command_line(const std::vector<std::string>& arguments) {
  BuildOptions options;
  std::size_t index = 1;
  while (index < arguments.size()) {
    std::string* field = option_field(options, arguments[index]);
    if (field != nullptr && index + 1 < arguments.size()) {
      *field = arguments[index + 1];
      index += 2;
    } else {
      // Anything else, and an option word with nothing after it, names
      // the output file.
      options.output_path = arguments[index];
      index += 1;
    }
  }
  return options;
}

Request lone_request(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return Request::build;
  if (arguments[1] == "--help") return Request::help;
  if (arguments[1] == "--version") return Request::version;
  return Request::build;
}
