// A host program that ends its process with the port open and the trace recording, without
// DonePort: the trace and the dispatch log are written all the same, as a close would write
// them. The test runs itself a second time as that host (the process that exits), in a folder
// of its own, and reads the files it left. Runs under the pty rig; the port is the rig's pty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e/host_library.h"
#include "support/helpers/host_values.h"
#include "support/helpers/scratch_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifndef QX_LIBRARY_PATH
#error "QX_LIBRARY_PATH names the built library"
#endif

namespace {

constexpr char kChildFlag[] = "--exit-with-the-port-open";

std::string FileText(const std::filesystem::path& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The host: opens the port, records, sends, and ends the process at once.
int RunExitingHost(const char* dir) {
#ifdef _WIN32
  if (!SetCurrentDirectoryA(dir)) return 3;
#else
  if (chdir(dir) != 0) return 3;
#endif
  e2e::Api api;
  std::string error;
  if (!e2e::LoadLibraryApi(QX_LIBRARY_PATH, api, &error)) return 4;
  api.InitPort(e2e::RigCom(), 9600, 'N', 8, 1, 4096, 4096);
  if (api.AsyncStatus() != 0) return 5;
  api.InitTracing(100);
  QxShortString text = qxtest::Short("bye");
  api.Putstring(&text);
#ifdef _WIN32
  ExitProcess(0);
#else
  std::exit(0);
#endif
}

// Runs this program again as the exiting host; its exit code, or -1 when it could not run.
int RunChild(const std::string& dir) {
#ifdef _WIN32
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return -1;
  std::string command = std::string("\"") + self + "\" " + kChildFlag + " \"" + dir + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
#else
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execl("/proc/self/exe", "host_exit", kChildFlag, dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
#endif
}

TEST(Exit, WithThePortOpenAndTheTraceOnWritesTheTraceAndTheLog) {
  ASSERT_NE(e2e::RigCom(), 0) << "run under tests/support/far_end/ptyrig.py";
  qxtest::ScratchDir scratch("qx_host_exit_");
  ASSERT_EQ(RunChild(scratch.Dir().string()), 0);
  const std::string trace = FileText(scratch.Dir() / "SERIALCM.TRC");
  EXPECT_NE(trace.find("bye"), std::string::npos) << trace;
  const std::string log = FileText(scratch.Dir() / "SERIALCM.LOG");
  EXPECT_NE(log.find("WriteCom"), std::string::npos) << log;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kChildFlag) == 0) return RunExitingHost(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
