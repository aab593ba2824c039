#ifndef ROMLINK_PLATFORM_POSIX_IN_PLACE_H_
#define ROMLINK_PLATFORM_POSIX_IN_PLACE_H_

#include <cstdint>
#include <string>

#include "platform/posix/system_calls.h"
#include "platform/replacement.h"

// Writing the output in place, as the shell would; but the old bytes are
// overwritten only once the image's space is certain, and the file is cut
// to length at the end instead of emptied first. Failures say exactly
// what the system said.

// Opens the file `name` in the directory open as `directory` (AT_FDCWD
// for the current one) for writing, into `fd`, created where it does not
// exist, but not emptied, at its start; then waits its turn (take_turn)
// and checks that the file at the name is still the one opened, unchanged
// since: changed where it is not.
StepResult open_in_place_at(SystemCalls& calls, int directory,
                            const std::string& name, int& fd);

// Takes the file's advisory lock, held until it is closed, so that runs
// writing one output in place at once leave one image, whole (see
// docs/output-file.md, 'Only a whole image appears under the output name').
// Waits at most `wait_ms`, then fails with EBUSY; a file system that has
// no locks is written without one. Devices and pipes need no turn.
StepResult take_turn(SystemCalls& calls, int fd, int wait_ms);

// Makes certain the file open as `fd` has room for `size` bytes from its
// start without losing a byte of what it holds: the blocks it has, or
// space taken now, on a file system where that is certain. Elsewhere the
// free space is compared with what the image needs, which is not certain:
// where `only_if_certain`, that fails with ENOSPC. A refusal leaves the
// file as it was. Devices and pipes need no room.
StepResult reserve_space(SystemCalls& calls, int fd, std::uint64_t size,
                         bool only_if_certain);

// Ends a write in place of the file open as `fd`: cuts it to `size` bytes,
// where it is one that can be, and starts writing its data to the disk
// where the system lets that be asked without waiting. ext4 does so by
// itself when a file the shell's write cut to nothing is closed, so that a
// crash soon after leaves the whole image; bytes written over without a
// cut would otherwise wait half a minute, and a crash would leave a mix.
// What that gives after a power cut: docs/output-file.md.
StepResult finish_in_place(SystemCalls& calls, int fd, std::uint64_t size);

// Whether `error` says the file system ran out of space for the user.
bool is_out_of_space(int error);

#endif  // ROMLINK_PLATFORM_POSIX_IN_PLACE_H_
