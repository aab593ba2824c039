// How fast the patch list is cut into rows, apart from everything else.

#include <cstdio>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "patch/csv_reader.h"

namespace {

// A patch list of `rows` rows after its header, in a temporary file that
// goes away with the object.
struct PatchListFile {
  explicit PatchListFile(int rows, const char* line_end) {
    char name[] = "/tmp/romlink-bench-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    path = name;
    std::string text = "offset,offset,value";
    text += line_end;
    for (int i = 0; i < rows; ++i) {
      std::string offset = std::to_string(i % 4096);
      text += offset;
      text += ',';
      text += offset;
      text += ",0x";
      text += std::to_string(10 + i % 90);
      text += line_end;
    }
    bytes = text.size();
    if (::write(fd, text.data(), text.size()) !=
        static_cast<ssize_t>(text.size()))
      std::abort();
    ::close(fd);
  }
  ~PatchListFile() { std::remove(path.c_str()); }

  std::string path;
  std::size_t bytes = 0;
};

void read_every_row(benchmark::State& state, const char* line_end) {
  PatchListFile list(static_cast<int>(state.range(0)), line_end);
  // The loop variable only counts iterations.
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    CsvInput input = open_csv_input(list.path);
    CsvRow row;
    std::size_t cells = 0;
    for (read_next_row(input, row); !input.failed(); read_next_row(input, row))
      cells += row.cells.size();
    benchmark::DoNotOptimize(cells);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(list.bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadRowsEndedByLineFeeds(benchmark::State& state) {
  read_every_row(state, "\n");
}
void BM_ReadRowsEndedByCarriageReturnLineFeeds(benchmark::State& state) {
  read_every_row(state, "\r\n");
}

BENCHMARK(BM_ReadRowsEndedByLineFeeds)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ReadRowsEndedByCarriageReturnLineFeeds)->Arg(100000);

}  // namespace
