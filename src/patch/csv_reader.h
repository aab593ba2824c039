#ifndef ROMLINK_PATCH_CSV_READER_H_
#define ROMLINK_PATCH_CSV_READER_H_

#include <memory>
#include <string>
#include <vector>

#include "byte_string.h"
#include "input_file.h"

// The patch list, read sequentially one line at a time through a small
// buffer, so that memory does not grow with the length of the list.
//
// Its text rules are applied here, the same on every platform: a carriage
// return directly before a line feed is dropped, any other carriage return
// is an ordinary byte, and the byte 0x1A ends the input.
struct CsvInput {
  // readable: lines may follow. at_end: the last line obtained ended at
  // the end of the input. failed: a read obtained no line, or the file
  // could not be opened; it stays failed.
  enum class State { readable, at_end, failed };

  bool failed() const { return state == State::failed; }

  InputFile file;
  State state = State::failed;
  bool source_ended = false;  // end of file, a read error or a 0x1A met
  // The error of a failed open, unless the list does not exist, or of a
  // failed read; 0 when nothing failed. The caller reports it.
  int error = 0;
  std::unique_ptr<char[]> buffer;
  std::size_t next = 0;    // first unread byte in buffer
  std::size_t filled = 0;  // bytes in buffer
};

// Opens `path` for reading. Never reports anything: a file that cannot be
// opened gives an input that is failed from the start, the reason in its
// file's `error`. A list that does not exist (the manual page's PATCH LIST
// says when) is an empty one; any other reason is kept in `error` too, since
// a list that exists but cannot be used must not pass for an empty one.
CsvInput open_csv_input(const std::string& path);

// One line of the patch list cut at every comma. Cells keep every byte as
// written: no quoting, no escapes, no trimming.
struct CsvRow {
  std::vector<ByteString> cells;
};

// Reads the next line of `input` into `row`, replacing its cells; a line
// with n commas gives n + 1 cells. When no line can be obtained, the input
// is left failed and the row holds one empty cell, which is no line of the
// file. A read error ends the input like the end of the file, and is kept
// in `error` for the caller to report. Reports nothing.
void read_next_row(CsvInput& input, CsvRow& row);

#endif  // ROMLINK_PATCH_CSV_READER_H_
