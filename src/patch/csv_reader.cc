#include "patch/csv_reader.h"

#include <cerrno>

#include "platform/platform.h"

namespace {

constexpr std::size_t BUFFER_SIZE = std::size_t{64} * 1024;
constexpr int END_OF_INPUT = -1;
constexpr char END_OF_TEXT_MARK = 0x1A;

// The next byte of the file as stored, without taking it; END_OF_INPUT at
// the end of the file or after a read error, which ends the input too.
int peek_stored_byte(CsvInput& input) {
  if (input.next == input.filled && !input.source_ended) {
    input.next = 0;
    input.filled = 0;
    std::size_t count = 0;
    const int error =
        read_some(input.file.fd, input.buffer.get(), BUFFER_SIZE, count);
    if (error != 0) input.error = error;
    if (count == 0)
      input.source_ended = true;
    else
      input.filled = count;
  }
  if (input.next == input.filled) return END_OF_INPUT;
  return static_cast<unsigned char>(input.buffer[input.next]);
}

// The next byte of the text, the text rules applied.
int take_text_byte(CsvInput& input) {
  int byte = peek_stored_byte(input);
  if (byte == END_OF_INPUT) return END_OF_INPUT;
  if (byte == END_OF_TEXT_MARK) {
    // Nothing from here on is ever read.
    input.source_ended = true;
    input.next = input.filled;
    return END_OF_INPUT;
  }
  ++input.next;
  if (byte == '\r' && peek_stored_byte(input) == '\n') {
    ++input.next;
    return '\n';
  }
  return byte;
}

}  // namespace

CsvInput open_csv_input(const std::string& path) {
  CsvInput input;
  input.file = open_input_file(path);
  if (input.file.failed()) {
    // A file under a name that is not a directory cannot exist either:
    // Windows says so with the same error as for a missing directory.
    const int error = input.file.error;
    if (error != ENOENT && error != ENOTDIR) input.error = error;
  } else {
    input.state = CsvInput::State::readable;
    input.buffer = std::unique_ptr<char[]>(new char[BUFFER_SIZE]);
  }
  return input;
}

void read_next_row(CsvInput& input, CsvRow& row) {
  // Cells are emptied, not dropped, so that rows of the usual few cells
  // reuse the allocations of the row before instead of making them again.
  std::vector<ByteString>& cells = row.cells;
  std::size_t used = 1;
  if (cells.empty()) cells.emplace_back();
  cells[0].clear();
  if (input.state != CsvInput::State::readable) {
    input.state = CsvInput::State::failed;
    cells.resize(used);
    return;
  }
  bool took_a_byte = false;
  for (;;) {
    int byte = take_text_byte(input);
    if (byte == END_OF_INPUT) {
      input.state =
          took_a_byte ? CsvInput::State::at_end : CsvInput::State::failed;
      break;
    }
    took_a_byte = true;
    if (byte == '\n') break;
    if (byte == ',') {
      if (used == cells.size())
        cells.emplace_back();
      else
        cells[used].clear();
      ++used;
    } else {
      cells[used - 1].push_back(static_cast<char>(byte));
    }
  }
  cells.resize(used);
}
