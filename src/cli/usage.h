#ifndef ROMLINK_CLI_USAGE_H_
#define ROMLINK_CLI_USAGE_H_

#include <string_view>

#include "cli/command_line.h"

// Writes one error line for each mandatory name that `options` lacks, in
// the order --beg, --rom, --csv, output, each describing `last_failure`,
// the error of the run's last failed operation. Never ends the run.
void report_missing(const BuildOptions& options, int last_failure);

// True when every mandatory name is given; the ending part is optional.
bool is_complete(const BuildOptions& options);

// Buffers an empty line and the usage text for standard output, naming the
// program by `program_path` exactly as it was invoked. The empty line
// parts the text from the lines on missing names before it.
void print_usage(std::string_view program_path);

// Buffers the usage text alone, as asked for by --help.
void print_usage_text(std::string_view program_path);

// Buffers "romlink VERSION" and a newline.
void print_version();

#endif  // ROMLINK_CLI_USAGE_H_
