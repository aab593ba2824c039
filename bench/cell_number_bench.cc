// How fast a cell is read as a number, for the forms a patch list holds.

#include <string_view>

#include <benchmark/benchmark.h>

#include "patch/patch_applier.h"

namespace {

// cppcheck-suppress constParameterCallback
void read_cell(benchmark::State& state, std::string_view cell) {
  // The loop variable only counts iterations.
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    benchmark::DoNotOptimize(cell);
    CellNumber number = parse_cell_number(cell);
    benchmark::DoNotOptimize(number);
  }
}

BENCHMARK_CAPTURE(read_cell, decimal, std::string_view("4095"));
BENCHMARK_CAPTURE(read_cell, hexadecimal, std::string_view("0xfff"));
BENCHMARK_CAPTURE(read_cell, octal, std::string_view("07777"));
BENCHMARK_CAPTURE(read_cell, spaced_and_signed, std::string_view("  -128"));
BENCHMARK_CAPTURE(read_cell, longest_in_range, std::string_view("2147483647"));
BENCHMARK_CAPTURE(read_cell, out_of_range,
                  std::string_view("99999999999999999999"));
BENCHMARK_CAPTURE(read_cell, no_number, std::string_view("value"));

}  // namespace
