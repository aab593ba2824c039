/*
 * Tells the user which names a build lacks and how to invoke the tool. Lines on missing names go
 * straight to standard error, while the usage and version texts stay in standard output's buffer
 * until something flushes it.
 */
#include "cli/usage.h"

#include "console/console.h"

// error_line returns, unlike fail_with, so one call can list every missing name.
void report_missing(const BuildOptions& options, int last_failure) {
  if (options.begin_path.empty())
    error_line({"Missing --beg filename"}, last_failure);
  if (options.rom_path.empty())
    error_line({"Missing --rom filename"}, last_failure);
  if (options.csv_path.empty())
    error_line({"Missing --csv filename"}, last_failure);
  if (options.output_path.empty())
    error_line({"Missing output filename"}, last_failure);
}

// Must test the same names as report_missing, or the two would disagree on whether anything is
// missing.
bool is_complete(const BuildOptions& options) {
  return !options.begin_path.empty() && !options.rom_path.empty() &&
         !options.csv_path.empty() && !options.output_path.empty();
}

void print_usage(std::string_view program_path) {
  print_formatted("\n", {});
  print_usage_text(program_path);
}

void print_version() { print_formatted("romlink %s\n", {ROMLINK_VERSION}); }

// A %s inside program_path is printed as it stands, since print_formatted scans only the format.
void print_usage_text(std::string_view program_path) {
  // "begining" is spelt as users and scripts have always seen it.
  print_formatted(
      "Usage: %s (--beg <filename>|--rom <filename>|[--end <filename>]|"
      "--csv <filename>) <filename>\n"
      "--beg <filename>: set the input filename of the begining part of the "
      "emulator to <filename>. Mandatory.\n"
      "--rom <filename>: set the input filename of the ROM file to "
      "<filename>. Mandatory.\n"
      "--end <filename>: set the input filename of the ending part of the "
      "emulator to <filename>. Optional.\n"
      "--csv <filename>: set the input filename of the CSV file to "
      "<filename>. Mandatory.\n"
      "<filename>: set the output filename of the resulting emulator binary "
      "to <filename>. Mandatory.\n",
      {program_path});
}
