/*
 * Runs init first, because serviceMain reads lo and ko.
 */
#include "cmd/tavrin/init.hpp"
#include "cmd/tavrin/service.hpp"

int main(int argc, char** argv) {
  tavrin::cmd::init(argc, argv);
  tavrin::cmd::serviceMain();
}
