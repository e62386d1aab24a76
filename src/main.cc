/*
 * Passes the command-line arguments to watcher::Main and exits with whatever it returns.
 */
#include "watcher/run.h"

int main(int argc, char** argv) { return watcher::Main(argc, argv); }
