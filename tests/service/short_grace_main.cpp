// The command with a grace period of one second, so that a test can see the
// period run out without waiting the full fifteen.
#include "cmd/tavrin/init.hpp"
#include "cmd/tavrin/service.hpp"

int main(int argc, char** argv) {
  tavrin::cmd::init(argc, argv);
  tavrin::cmd::serviceMain(std::chrono::seconds(1));
}
