// Feeds arbitrary cells to parse_cell_number and compares each result with
// a plain reading of the same rules that converts the digits with
// std::from_chars instead.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "patch/patch_applier.h"
#include "plain_patch_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view cell(reinterpret_cast<const char*>(data), size);
  CellNumber got = parse_cell_number(cell);
  CellNumber expected = plain::read_number(cell);
  if (got.status != expected.status) std::abort();
  if (got.status == CellNumberStatus::number && got.value != expected.value)
    std::abort();
  return 0;
}
