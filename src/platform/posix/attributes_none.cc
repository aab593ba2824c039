// copy_attributes where the system offers no extended-attribute calls of
// the kind romlink knows. Whether the old file has attributes or an access
// list cannot be told, so none is assumed lost: an existing output is
// written in place.

#include "platform/posix/attributes.h"

bool copy_attributes(int /*old*/, int /*fd*/) { return false; }

bool can_copy_attributes() { return false; }
