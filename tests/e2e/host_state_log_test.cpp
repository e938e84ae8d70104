// Where DumpTrace's dispatch log goes when the host executable's folder cannot be written, as
// for an installed program: into the user's state folder, and the close after it goes through.
// The test copies itself into a folder of its own and runs the copy as that host: on Linux as
// the user nobody beside a folder owned by root (setpriv; the case is skipped where the test
// does not run as root or setpriv is missing), and on both systems beside a folder where a
// directory takes the log's name, so no user can write the file. Runs under the pty rig; the
// port is the rig's pty.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/host_library.h"
#include "support/helpers/host_values.h"
#include "support/helpers/scratch_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifndef QX_LIBRARY_PATH
#error "QX_LIBRARY_PATH names the built library"
#endif

namespace fs = std::filesystem;

namespace {

constexpr char kChildFlag[] = "--dump-as-an-installed-host";

// What the host reports by its exit code.
enum HostExit {
  kHostOk = 0,
  kNoWorkDir = 3,
  kNoLibrary = 4,
  kOpenFailed = 5,
  kDumpRaised = 6,
  kCloseRaised = 7,
};

std::string FileText(const fs::path& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The host: opens the port, records, sends, dumps the trace into its working folder (and the
// log wherever the library puts it), then closes.
int RunHost(const char* workDir) {
#ifdef _WIN32
  if (!SetCurrentDirectoryA(workDir)) return kNoWorkDir;
#else
  if (chdir(workDir) != 0) return kNoWorkDir;
#endif
  e2e::Api api;
  std::string error;
  if (!e2e::LoadLibraryApi(QX_LIBRARY_PATH, api, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kNoLibrary;
  }
  api.InitPort(e2e::RigCom(), 9600, 'N', 8, 1, 4096, 4096);
  if (api.AsyncStatus() != 0) return kOpenFailed;
  api.InitTracing(100);
  QxShortString text = qxtest::Short("hello");
  api.Putstring(&text);
  api.DrainoutBuffer(1000);
  QxShortString name = qxtest::Short("host.trc");
  const e2e::RaisedError dump = e2e::CallCatching([&] { api.DumpTrace(&name); });
  if (dump.raised) {
    std::fprintf(stderr, "DumpTrace raised %s: %s\n", dump.className.c_str(), dump.message.c_str());
    return kDumpRaised;
  }
  const e2e::RaisedError close = e2e::CallCatching([&] { api.DonePort(); });
  if (close.raised) {
    std::fprintf(stderr, "DonePort raised %s: %s\n", close.className.c_str(), close.message.c_str());
    return kCloseRaised;
  }
  return kHostOk;
}

// How the copy runs: its variables (nullopt unsets one) and, on Linux, through setpriv.
struct HostRun {
  fs::path program;
  fs::path workDir;
  std::map<std::string, std::optional<std::string>> variables;
  std::vector<std::string> prefix;  // a program and its arguments that run the host
};

// Runs the host; its exit code, or -1 when it could not run.
int RunChild(const HostRun& run) {
#ifdef _WIN32
  std::map<std::string, std::optional<std::string>> before;
  for (const auto& [name, value] : run.variables) {
    char buf[32768];
    const DWORD n = GetEnvironmentVariableA(name.c_str(), buf, sizeof buf);
    before[name] = n > 0 && n < sizeof buf ? std::optional<std::string>(std::string(buf, n)) : std::nullopt;
    SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
  }
  std::string command = "\"" + run.program.string() + "\" " + kChildFlag + " \"" + run.workDir.string() + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  for (const auto& [name, value] : before) SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
  if (!started) return -1;
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
#else
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (run.variables.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : run.variables) {
    if (value) env.push_back(name + "=" + *value);
  }
  std::vector<std::string> args = run.prefix;
  args.push_back(run.program.string());
  args.push_back(kChildFlag);
  args.push_back(run.workDir.string());
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
#endif
}

// The executable copied into folder (made as it is), as the program an installer would leave.
fs::path InstallSelf(const fs::path& folder) {
#ifdef _WIN32
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  const fs::path source = std::string(self, n);
  const fs::path program = folder / "host.exe";
#else
  const fs::path source = fs::read_symlink("/proc/self/exe");
  const fs::path program = folder / "host";
#endif
  fs::create_directories(folder);
  fs::copy_file(source, program, fs::copy_options::overwrite_existing);
  return program;
}

// Both systems: a directory named as the log beside the program stands in for a folder the
// user cannot write; the user's state folder, named by the system's variable, gets the log.
TEST(InstalledHost, ALogThatCannotGoBesideTheProgramGoesToTheStateFolder) {
  ASSERT_NE(e2e::RigCom(), 0) << "run under tests/support/far_end/ptyrig.py";
  qxtest::ScratchDir scratch("qx_state_log_");
  HostRun run;
  run.program = InstallSelf(scratch.Dir() / "bin");
  fs::create_directory(scratch.Dir() / "bin" / "trace.log");
  run.workDir = scratch.Dir() / "work";
  fs::create_directory(run.workDir);
  const fs::path state = scratch.Dir() / "state";
#ifdef _WIN32
  run.variables["LOCALAPPDATA"] = state.string();
#else
  run.variables["XDG_STATE_HOME"] = state.string();
#endif
  ASSERT_EQ(RunChild(run), kHostOk);
  EXPECT_NE(FileText(run.workDir / "host.trc").find("hello"), std::string::npos);
  const std::string log = FileText(state / "quarlix_serialcm2" / "trace.log");
  EXPECT_NE(log.find("QXCOM"), std::string::npos) << log;
  EXPECT_NE(log.find("WriteCom"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_empty(scratch.Dir() / "bin" / "trace.log"));
}

#ifndef _WIN32

// Linux, as the user nobody: the program lies in a folder owned by root (mode 0755), so the
// log cannot go beside it. Rows: the state folder named by XDG_STATE_HOME, the one under
// HOME, and none that can be written either, where the log is lost but the close still goes
// through. The folders the library makes are the user's alone.
TEST(InstalledHost, AsAnotherUserTheLogGoesToTheStateFolderAndTheCloseGoesThrough) {
  ASSERT_NE(e2e::RigCom(), 0) << "run under tests/support/far_end/ptyrig.py";
  const char* setpriv = nullptr;
  for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (setpriv == nullptr && access(p, X_OK) == 0) setpriv = p;
  }
  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  if (geteuid() != 0 || setpriv == nullptr || nobody == nullptr || nogroup == nullptr) {
    GTEST_SKIP() << "runs another user's host: needs root, setpriv, the user nobody and the group nogroup";
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nogroup->gr_gid;
  // The library must be readable by nobody where it lies.
  if (access(QX_LIBRARY_PATH, R_OK) != 0) GTEST_SKIP() << "the built library cannot be read";
  const char* slave = std::getenv(("SERIALCM_COM" + std::to_string(e2e::RigCom())).c_str());
  ASSERT_NE(slave, nullptr);
  // The rig's pty, for the other user to open.
  ASSERT_EQ(chmod(slave, 0666), 0);

  struct Row {
    const char* what;
    bool xdg;           // XDG_STATE_HOME names the state folder, else HOME does
    bool writableHome;  // the home folder is nobody's own
    std::vector<std::string> made;  // folders the library makes, below the home folder
  };
  const Row rows[] = {
      {"XDG_STATE_HOME", true, true, {"xdg", "xdg/quarlix_serialcm2"}},
      {"HOME", false, true, {".local", ".local/state", ".local/state/quarlix_serialcm2"}},
      {"nothing writable", false, false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    qxtest::ScratchDir scratch(std::string("qx_nobody_log_") + (r.xdg ? "xdg_" : "home_") +
                               (r.writableHome ? "w_" : "r_"));
    fs::permissions(scratch.Dir(), fs::perms(0755));
    HostRun run;
    run.prefix = {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    const fs::path bin = scratch.Dir() / "bin";
    run.program = InstallSelf(bin);
    fs::permissions(bin, fs::perms(0755));
    fs::permissions(run.program, fs::perms(0755));
    run.workDir = scratch.Dir() / "work";
    fs::create_directory(run.workDir);
    ASSERT_EQ(chown(run.workDir.c_str(), uid, gid), 0);
    const fs::path home = scratch.Dir() / "home";
    fs::create_directory(home);
    fs::permissions(home, fs::perms(r.writableHome ? 0700 : 0755));
    if (r.writableHome) {
      ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    }
    run.variables["HOME"] = home.string();
    run.variables["XDG_STATE_HOME"] =
        r.xdg ? std::optional<std::string>((home / "xdg").string()) : std::nullopt;

    EXPECT_EQ(RunChild(run), kHostOk) << "the host's DumpTrace or DonePort raised";
    EXPECT_NE(FileText(run.workDir / "host.trc").find("hello"), std::string::npos);
    EXPECT_FALSE(fs::exists(bin / "trace.log"));
    if (r.made.empty()) {
      EXPECT_TRUE(fs::is_empty(home));
      continue;
    }
    const std::string log = FileText(home / r.made.back() / "trace.log");
    EXPECT_NE(log.find("QXCOM"), std::string::npos) << log;
    EXPECT_NE(log.find("WriteCom"), std::string::npos) << log;
    for (const std::string& folder : r.made) {
      struct stat st {};
      ASSERT_EQ(stat((home / folder).c_str(), &st), 0) << folder;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
      EXPECT_EQ(st.st_uid, uid) << folder;
    }
  }
}

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kChildFlag) == 0) return RunHost(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
