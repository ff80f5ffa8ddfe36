/*
 * Hands the command line to viewer_main and exits with its result.
 */
#include "viewer_main.hpp"

int main(int argc, char** argv) {
  return plimbar::viewer::viewer_main(argc, argv);
}
