#ifndef ROMLINK_PLATFORM_OUTPUT_FILE_H_
#define ROMLINK_PLATFORM_OUTPUT_FILE_H_

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/output_system.h"
#include "platform/replacement.h"

// A file of romlink's that stays beside the output: a new file that could
// not be removed (`error` says why), or, where `holds_image`, the whole
// new image, which could neither take the output's name nor be written
// into the output.
struct LeftFile {
  std::string path;
  int error = 0;
  bool holds_image = false;
};

// How a step on the output ended: `error` is 0 where the output is as the
// step promises, else why not; `left` names a file left beside it. Both
// are failures of the run.
struct OutputResult {
  bool ok() const { return error == 0 && !left.has_value(); }

  int error = 0;
  std::optional<LeftFile> left;
};

// The errors by which the flow itself gives up: the name kept changing
// under every look (many runs at once, or a file rewritten without end),
// and a turn at writing in place that another writer held too long.
constexpr int NAME_KEPT_CHANGING = EAGAIN;
constexpr int TURN_TIMED_OUT = EBUSY;

// Writes the whole image to the file open as `fd`, from its start: 0 or
// the error. It may be called more than once, each time for another file.
using ImageWriter = std::function<int(int fd)>;

// Where the image goes. An existing output ends as writing the image into
// it in place would leave it, and where the system can (replacement.h) the
// name holds the old file or the new one, whole, at every moment: the
// image goes into a new file beside the output, which then takes its
// name; otherwise, and where the new file runs out of space or is refused
// at the end, the output is written in place, by writers that take turns.
// What decides is the file at the name at each step, never what happened
// to it meanwhile. The promises in full: docs/output-file.md.
//
// The flow is one machine of phases (output_file.cc), run by each call
// until the point it promises: the caller opens, writes the image once
// through an ImageWriter, which every fall-back calls again for the file
// it ends up in, and then keeps (or discards, which the destructor does
// too).
class OutputFile {
 public:
  explicit OutputFile(OutputSystem& system = system_output())
      : system_(system) {}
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

  // The phases of the flow; output_file.cc says what each does.
  enum class Phase {
    idle,
    look,
    make_new_file,
    match,
    look_again,
    open_at_path,
    open_where_found,
    ready,
    reserve,
    write,
    written,
    finish,
    place,
    remove_for_space,
    cut,
    done,
    failed,
  };

  // Why the output is written in place after a replacement was planned,
  // which decides what a failure to open it means.
  enum class InPlaceBecause {
    not_replaceable,  // the file there may not be replaced, or matched
    want_of_space,    // the new file ran out of space
    refused,          // the finished new file may not take the name
  };

  // Everything the flow knows, in one place.
  struct State {
    Phase phase = Phase::idle;
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t seed = 0;
    int looks_left = 0;
    int names_left = 0;
    std::unique_ptr<Replacement> plan;  // while a new file is made or kept
    bool new_file_finished = false;
    InPlaceBecause in_place_because = InPlaceBecause::not_replaceable;
    int refusal = 0;  // what refused the new file the name
    int output = -1;  // the output itself, open to be written in place
    // The want of space that a new file met: a write in place is then made
    // only where its room is certain, and otherwise fails for it.
    std::optional<int> space_wanted;
    ImageWriter write_image;
    OutputResult result;
    // The file `result.left` names is the finished new file, which holds
    // the image.
    bool left_file_is_finished = false;
  };

 private:
  OutputResult run_until(Phase stop);
  Phase step();
  Phase look();
  Phase make_new_file();
  Phase after_match(StepResult matched);
  Phase look_again();
  Phase open_at_path();
  Phase open_where_found();
  Phase reserve();
  Phase write_image();
  Phase finish();
  Phase place();
  Phase remove_for_space();
  Phase cut();
  Phase fail(int error);
  Phase leave_new_file(int error);
  void clean_up();
  int descriptor() const;

  OutputSystem& system_;
  State state_;
};

#endif  // ROMLINK_PLATFORM_OUTPUT_FILE_H_
