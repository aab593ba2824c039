#ifndef ROMLINK_CLI_COMMAND_LINE_H_
#define ROMLINK_CLI_COMMAND_LINE_H_

#include <string>
#include <vector>

// The option words that name the inputs.
inline constexpr char BEGIN_OPTION[] = "--beg";
inline constexpr char ROM_OPTION[] = "--rom";
inline constexpr char END_OPTION[] = "--end";
inline constexpr char CSV_OPTION[] = "--csv";

// The five file names of a build, each exactly as written on the command
// line. An empty name means the name was not given.
struct BuildOptions {
  std::string begin_path;   // --beg
  std::string rom_path;     // --rom
  std::string end_path;     // --end
  std::string csv_path;     // --csv
  std::string output_path;  // the positional argument
};

// Reads the option words --beg, --rom, --end and --csv, each taking the
// next argument whatever it holds, and the positional output name; later
// occurrences replace earlier ones. arguments[0], the program's own path,
// is not parsed. Never fails and never prints.
BuildOptions parse_command_line(const std::vector<std::string>& arguments);

// What a run is asked to do. --help and --version are requests only when
// either is the one argument; anywhere else they are file names like any
// other, so that no file name ever changes meaning.
enum class Request { build, help, version };
Request lone_request(const std::vector<std::string>& arguments);

#endif  // ROMLINK_CLI_COMMAND_LINE_H_
