// What both programs do around their main body.
#pragma once

namespace tervald {

// Runs `body` as a program's main(): first makes descriptors 0 to 2 safe to
// write and SIGPIPE an error instead of a death, then returns `body`'s exit
// status. An exception that escapes it is a fault of ours, not the user's:
// one "fatal internal failure" line on standard error and status 101.
int guarded_main(int argc, char** argv, int (*body)(int, char**));

}  // namespace tervald
