// The process entry of tessaly.
#include "cmd/tessaly/memory.h"
#include "cmd/tessaly/root.h"

int main(int argc, char** argv) {
  tessaly::cmd::SetUpAllocator();  // may run the program again, before any thread starts
  tessaly::cmd::Process process;   // the type registry is created empty here
  tessaly::cmd::Initialise(process);
  process.cli->Run(argc, argv);
  return 0;
}
