/*
 * Hands the command line unchanged to romlink_main and returns its result.
 */
#include "build/build_driver.h"

int main(int argc, char** argv) { return romlink_main(argc, argv); }
