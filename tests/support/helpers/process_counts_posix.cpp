// The process counts of Linux, read from /proc/self.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>

#include "support/helpers/process_counts.h"

namespace qxtest {

namespace {

// Calls fn(name, target) for each descriptor but the one reading the list; false when the list
// cannot be read.
bool EachDescriptor(const std::function<void(const char*, const std::string&)>& fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  const int self = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    // opendir holds a descriptor of its own, which would otherwise add one to every count.
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == self) continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminator, so the string is built from the returned length. A descriptor
    // whose link cannot be read is still reported, with an empty target.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    fn(e->d_name, n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string());
  }
  closedir(dir);
  return true;
}

// Gives the thread count when pointed at /proc/self/task, which has one entry per thread; the dot
// entries are left out.
long CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (!dir) return -1;
  long n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace

ProcessCounts CountProcess() {
  long handles = 0;
  // A failed listing becomes -1, so unknown is not mistaken for none.
  if (!EachDescriptor([&](const char*, const std::string&) { ++handles; })) handles = -1;
  return {handles, CountEntries("/proc/self/task")};
}

int CountDescriptorsOf(const std::string& path) {
  int count = 0;
  // The whole target must match: /dev/pts/3 counts neither /dev/pts/30 nor "/dev/pts/3 (deleted)".
  // DescriptorsOn would find both.
  if (!EachDescriptor([&](const char*, const std::string& target) { count += target == path; })) return -1;
  return count;
}

std::vector<std::string> DescriptorsOn(const std::string& text) {
  std::vector<std::string> found;
  // The result of the listing is not passed on: an unreadable list gives an empty vector, just as
  // no match does.
  EachDescriptor([&](const char* fd, const std::string& target) {
    if (target.find(text) != std::string::npos) found.push_back(std::string(fd) + " -> " + target);
  });
  return found;
}

}  // namespace qxtest
