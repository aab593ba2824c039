#ifndef ROMLINK_BUILD_BUILD_DRIVER_H_
#define ROMLINK_BUILD_BUILD_DRIVER_H_

// One whole run of romlink on the process's argument list: the program's
// entry, apart from main so that the whole-build fuzz target can call it
// in-process. It ends the process through end_process and never returns
// on its own.
int romlink_main(int argc, char** argv);

#endif  // ROMLINK_BUILD_BUILD_DRIVER_H_
