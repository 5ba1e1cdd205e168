#include "cmd/tavrin/init.hpp"

int main(int argc, char** argv) {
  tavrin::cmd::init(argc, argv);
  return 0;
}
