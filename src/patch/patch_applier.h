#ifndef ROMLINK_PATCH_PATCH_APPLIER_H_
#define ROMLINK_PATCH_PATCH_APPLIER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "patch/csv_reader.h"

// What a cell of the patch list holds.
enum class CellNumberStatus { number, no_number, out_of_range };

struct CellNumber {
  CellNumberStatus status = CellNumberStatus::no_number;
  std::int32_t value = 0;
};

// Reads the number at the start of `cell`, by the rules in the manual page's
// PATCH LIST (man/romlink.1.in): up to the first byte that is no digit of
// the base, and within 32 signed bits in every base.
CellNumber parse_cell_number(std::string_view cell);

// Applies one patch row: cell 1 and cell 2 give the offset and must agree,
// cell 3 the byte value, whose low 8 bits are stored after the patch line
// is printed. Later cells are never looked at; a row of one or two cells
// is read and checked as far as it goes, and patches nothing. A refused
// row ends the run through fail_with, naming `line_number`.
void apply_patch_row(const CsvRow& row, std::string& rom,
                     const std::string& output_path, std::uint64_t line_number);

// Drops the header line of `csv`, then applies every later row, in file
// order, until the input is exhausted. Line numbers count the header as
// line 1, as an editor does. An input left with an `error` (csv_reader.h)
// ends the run through fail_with, naming `csv_path`, after the rows read
// before it.
void apply_patch_list(CsvInput& csv, const std::string& csv_path,
                      std::string& rom, const std::string& output_path);

#endif  // ROMLINK_PATCH_PATCH_APPLIER_H_
