/*
 * Reads physical memory from GlobalMemoryStatusEx; discarding does nothing here.
 */
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

std::uint64_t physicalmemory() {
  MEMORYSTATUSEX status{};
  // The call fails unless dwLength is set first.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

void memory_discard(void*, std::size_t) {}
