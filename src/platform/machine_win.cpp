#include <windows.h>

#include <cstdint>

#include "platform/platform.h"

std::uint64_t physicalmemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}
