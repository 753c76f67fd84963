/*
 * Copies argv into owned strings; paths are shown unconverted.
 */
#include "platform/startup.h"

std::vector<std::string> startup(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string shownpath(const std::string& path) { return path; }
