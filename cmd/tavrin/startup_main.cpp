// The command's start-up alone (option, logger, configuration), ending with
// status 0: the tests of start-up run it so that they never reach the wiring.
#include "cmd/tavrin/init.hpp"

int main(int argc, char** argv) {
  tavrin::cmd::init(argc, argv);
  return 0;
}
