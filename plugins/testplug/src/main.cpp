// testplug: a local folder served as a store, misbehaving on request (a test fixture).
#include "testplug_handler.hpp"

int main(int argc, char** argv) {
  return testplug::run(argc, argv);
}
