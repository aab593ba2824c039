#ifndef ROMLINK_PLATFORM_OUTPUT_FILE_H_
#define ROMLINK_PLATFORM_OUTPUT_FILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/output_calls.h"
#include "platform/replacement.h"

// How a step on the output ended: done, or failed for `error`, and any
// file of romlink's that it had to leave beside the output.
struct OutputResult {
  bool ok() const { return error == 0 && left_behind.empty(); }

  int error = 0;
  // A new file that stays: one that could not be removed (`left_error`
  // says why), or, where `left_holds_image`, the whole new image, which
  // could neither take the output's name nor be written into the output.
  std::string left_behind;
  int left_error = 0;
  bool left_holds_image = false;
};

// Writes the whole image to the file open as `fd`, from its start: 0 or
// the error. It may be called more than once, each time for another file.
using ImageWriter = std::function<int(int fd)>;

// Where the image goes. At every moment the output's name holds the old
// file or the new one, whole, and an existing output ends as writing the
// image into it in place would leave it. So, where the system can
// (replacement.h), the image goes into a new file beside the output, which
// then takes its name; otherwise, and where the new file runs out of space
// or is refused at the end, the output is written in place (in_place.h).
// What decides is the file at the name at each step, never what happened
// to it meanwhile. The promises in full: docs/output-file.md.
//
// The caller opens, writes the image once through an ImageWriter, which
// every fall-back calls again for the file it ends up in, and then keeps
// (or discards, which the destructor does too).
class OutputFile {
 public:
  explicit OutputFile(OutputCalls& calls = system_output_calls())
      : calls_(calls) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Opens where the `size`-byte image for `path` is written. A failure
  // says why `path` itself cannot be opened for writing, exactly as an
  // in-place open would say, or names a new file left behind.
  OutputResult open(const std::string& path, std::uint64_t size);

  // Writes the image, and again wherever a fall-back asks for it.
  OutputResult write(ImageWriter write_image);

  // Completes the output: the new file takes the output's name; one written
  // in place is cut to the image's length. Anything that fails is cleaned
  // up, as discard does.
  OutputResult keep();

  // Closes the file and removes a new file.
  OutputResult discard();

 private:
  StepResult open_once(OutputResult& left);
  StepResult match_new_file(OutputResult& left);
  OutputResult open_until_settled();
  OutputResult write_in_place();
  OutputResult keep_in_place();
  OutputResult write_in_place_for_want_of_space(int error);
  Step write_in_place_after_refusal(int error, OutputResult& result);
  int make_new_file();
  OutputResult remove_new_file();
  OutputResult fail(int error);

  OutputCalls& calls_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t seed_ = 0;
  // What a new file ran into, where the output is written in place for it.
  int out_of_space_ = 0;
  std::string path_;
  std::unique_ptr<Replacement> replacement_;
  ImageWriter write_image_;
};

#endif  // ROMLINK_PLATFORM_OUTPUT_FILE_H_
