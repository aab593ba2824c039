#ifndef ROMLINK_PLATFORM_POSIX_OPEN_IN_PLACE_AT_H_
#define ROMLINK_PLATFORM_POSIX_OPEN_IN_PLACE_AT_H_

#include "platform/replacement.h"

// open_in_place (in_place.h) for the file `name` in the directory open as
// `directory` (AT_FDCWD for the current one): opened for writing, created
// where it does not exist, its turn taken, and then checked to be the file
// at the name still, unchanged since it was opened.
StepResult open_in_place_at(int directory, const char* name, int& fd);

#endif  // ROMLINK_PLATFORM_POSIX_OPEN_IN_PLACE_AT_H_
