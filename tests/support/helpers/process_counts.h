// What this process holds, for leak checks: its descriptors (Linux) or handles (Windows) and
// its threads. Defined per system: process_counts_posix.cpp, process_counts_win32.cpp.
#pragma once

#include <string>
#include <vector>

namespace qxtest {

struct ProcessCounts {
  long handles = -1;  // descriptors or handles; -1: unknown
  long threads = -1;  // -1: unknown
};
ProcessCounts CountProcess();

// ---- Linux only (read from /proc/self/fd)
// Descriptors of this process whose target is the given path; -1 when they cannot be read.
int CountDescriptorsOf(const std::string& path);
// The descriptors whose target contains the given text, as "fd -> target" (a node that is gone
// reads as "<path> (deleted)").
std::vector<std::string> DescriptorsOn(const std::string& text);

}  // namespace qxtest
