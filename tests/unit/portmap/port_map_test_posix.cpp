// The port map: the mapping file syntax, the order of the files, and where DevicePath consults
// them. Every case works in a scratch configuration directory; no device is opened.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "portmap/port_map.h"
#include "device/posix_device.h"
#include "support/helpers/scratch_dir.h"

namespace {

using qx::LoadPortMap;
using qx::ParsePortMap;
using qx::TPortMap;

// Sets an environment variable for the life of the object and puts the old value back.
class EnvVar {
 public:
  // A value of nullopt removes the variable, while an empty string sets it to empty; the tests
  // need both. The old value is copied before the change because the pointer from getenv may not
  // outlast setenv or unsetenv.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  // A variable that did not exist before is removed again, not left behind as an empty one.
  ~EnvVar() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Stays nullopt when the variable was not set, which differs from one set to an empty string.
  std::optional<std::string> old_;
};

// Replaces the whole file, so a second call drops the earlier entries. Binary mode writes the
// bytes as given, and the temporary stream closes at the end of its statement, so the text is on
// disk before the next lookup.
void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A line ends in one of three ways: an entry, a problem, or neither for blank and comment lines. A
// # opens a comment only at the start or after a blank, so /dev/odd#name keeps its #. Blanks
// inside a path stay, while those around it and a final carriage return go.
TEST(PortMapParse, OneLineAtATime) {
  const struct {
    const char* line;
    // Zero can stand for no entry because port numbers run from 1 to 65535, and COM0 is itself one
    // of the refused names.
    long com;          // 0: no entry
    const char* path;  // of the entry
    const char* problem;  // part of the problem text; "" for none
  } rows[] = {
      {"COM3 = /dev/ttyUSB0", 3, "/dev/ttyUSB0", ""},
      {"com3=/dev/ttyUSB0", 3, "/dev/ttyUSB0", ""},
      {"  Com12\t=\t/dev/serial/by-id/usb-X_Y-if00-port0  ", 12, "/dev/serial/by-id/usb-X_Y-if00-port0", ""},
      {"COM65535 = /dev/ttyACM0", 65535, "/dev/ttyACM0", ""},
      {"COM4 = /dev/ttyACM0   # the bench adapter", 4, "/dev/ttyACM0", ""},
      {"COM5 = /dev/odd#name", 5, "/dev/odd#name", ""},
      {"COM6 = /dev/with space", 6, "/dev/with space", ""},
      {"COM7 = /dev/ttyS1\r", 7, "/dev/ttyS1", ""},
      {"", 0, "", ""},
      {"   ", 0, "", ""},
      {"# COM1 = /dev/ttyUSB0", 0, "", ""},
      {"; COM1 = /dev/ttyUSB0", 0, "", ""},
      {"COM1 /dev/ttyUSB0", 0, "", "expected COM<n> = path"},
      {"COM0 = /dev/ttyUSB0", 0, "", "not a port name: 'COM0'"},
      {"COM65536 = /dev/ttyUSB0", 0, "", "not a port name"},
      {"COM = /dev/ttyUSB0", 0, "", "not a port name"},
      {"COM1x = /dev/ttyUSB0", 0, "", "not a port name"},
      {"LPT1 = /dev/lp0", 0, "", "not a port name: 'LPT1'"},
      {"COM-1 = /dev/ttyUSB0", 0, "", "not a port name"},
      {"COM2 =", 0, "", "no path for COM2"},
      {"COM2 = # nothing", 0, "", "no path for COM2"},
      {"COM2 = ttyUSB0", 0, "", "must be absolute: 'ttyUSB0'"},
      {"COM2 = ~/tty", 0, "", "must be absolute"},
      {"COM2 = /dev/tty\x01USB", 0, "", "control character"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    TPortMap map;
    // The file name is only a label for entries and problems; the text comes from the first
    // argument.
    ParsePortMap(row.line, "ports.conf", map);
    if (row.com != 0) {
      ASSERT_EQ(map.entries.size(), 1u);
      EXPECT_EQ(map.entries[0].com, row.com);
      EXPECT_EQ(map.entries[0].path, row.path);
      EXPECT_EQ(map.entries[0].line, 1);
    } else {
      EXPECT_TRUE(map.entries.empty());
    }
    // An empty problem text means the parser must report nothing at all, which keeps blank and
    // comment lines silent.
    if (*row.problem) {
      ASSERT_EQ(map.problems.size(), 1u);
      EXPECT_EQ(map.problems[0].line, 1);
      EXPECT_NE(map.problems[0].text.find(row.problem), std::string::npos) << map.problems[0].text;
    } else {
      EXPECT_TRUE(map.problems.empty());
    }
  }
}

// A bad option costs the whole line its entry; the path is not kept with a default clock. Options
// are taken from the end of the line, so a path with a blank in it still works. With nothing
// before it, base=921600 is read as the path and refused as not absolute.
TEST(PortMapParse, TheBaseOptionFollowsThePath) {
  const struct {
    const char* line;
    const char* path;     // "" : a bad line
    // Zero cannot be mistaken for a given clock, since the lowest one accepted is 115200. A number
    // too large for 32 bits, such as 99999999999, is reported as not a whole number instead of out
    // of range.
    int32_t base;         // 0: none given
    const char* problem;  // part of the problem text for a bad line
  } rows[] = {
      {"COM3 = /dev/ttyUSB0 base=921600", "/dev/ttyUSB0", 921600, ""},
      {"COM3 = /dev/ttyUSB0\tbase=3000000   # FTDI", "/dev/ttyUSB0", 3000000, ""},
      {"COM3 = /dev/with space base=230400", "/dev/with space", 230400, ""},
      {"COM3 = /dev/ttyUSB0 base=115200", "/dev/ttyUSB0", 115200, ""},
      {"COM3 = /dev/ttyUSB0 base=12000000", "/dev/ttyUSB0", 12000000, ""},
      {"COM3 = /dev/ttyUSB0", "/dev/ttyUSB0", 0, ""},
      {"COM3 = /dev/ttyUSB0 base=57600", "", 0, "base clock 57600 is out of range (115200 to 12000000)"},
      {"COM3 = /dev/ttyUSB0 base=12000001", "", 0, "out of range"},
      {"COM3 = /dev/ttyUSB0 base=99999999999", "", 0, "is not a whole number"},
      {"COM3 = /dev/ttyUSB0 base=", "", 0, "base clock '' is not a whole number of 115200 to 12000000"},
      {"COM3 = /dev/ttyUSB0 base=921k", "", 0, "base clock '921k' is not a whole number"},
      {"COM3 = /dev/ttyUSB0 base=-921600", "", 0, "not a whole number"},
      {"COM3 = /dev/ttyUSB0 base=921600 base=921600", "", 0, "base given twice for COM3"},
      {"COM3 = /dev/ttyUSB0 speed=921600", "", 0, "unknown option 'speed=921600' for COM3"},
      {"COM3 = base=921600", "", 0, "must be absolute"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    TPortMap map;
    ParsePortMap(row.line, "ports.conf", map);
    if (*row.path) {
      ASSERT_EQ(map.entries.size(), 1u);
      EXPECT_EQ(map.entries[0].path, row.path);
      EXPECT_EQ(map.entries[0].base, row.base);
      EXPECT_TRUE(map.problems.empty());
    } else {
      EXPECT_TRUE(map.entries.empty());
      ASSERT_EQ(map.problems.size(), 1u);
      EXPECT_NE(map.problems[0].text.find(row.problem), std::string::npos) << map.problems[0].text;
    }
  }
}

TEST(PortMapParse, BadLinesKeepTheirNumbersAndTheRestCounts) {
  TPortMap map;
  std::string raw = "# serial adapters\r\nCOM3 = /dev/ttyUSB0\r\ngarbage\n\nCOM3 = /dev/ttyUSB1\n";
  // The length of 16 is spelled out because a string built from the bare literal would end at the
  // NUL inside it.
  raw += std::string("COM4 = /dev/a\0b\n", 16);
  raw += "COM9 = /dev/ttyACM0";  // no newline at the end
  ParsePortMap(raw, "/x/ports.conf", map);
  ASSERT_EQ(map.entries.size(), 2u);
  EXPECT_EQ(map.entries[0].path, "/dev/ttyUSB0");
  EXPECT_EQ(map.entries[0].line, 2);
  EXPECT_EQ(map.entries[1].com, 9);
  EXPECT_EQ(map.entries[1].line, 7);
  ASSERT_EQ(map.problems.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the message and leaves its remainder open.
  EXPECT_EQ(map.problems[0].Describe().rfind("/x/ports.conf:3: expected COM<n> = path", 0), 0u);
  EXPECT_EQ(map.problems[1].Describe(), "/x/ports.conf:5: COM3 is already mapped on line 2");
  EXPECT_EQ(map.problems[2].line, 6);
  EXPECT_NE(map.problems[2].text.find("NUL"), std::string::npos);
}

TEST(PortMapFiles, TheUserFileComesFirstAndHidesTheSystemOne) {
  qxtest::ScratchDir scratch("qxportmap-");
  const auto user = scratch.Dir() / "config";
  const auto system = scratch.Dir() / "etc";
  // COM3 appears twice in the user file and once more in the system file. Only the repeat within
  // one file is a problem; an entry hidden by an earlier file is passed over in silence.
  WriteFile(user / "quarlix_serialcm2/ports.conf", "COM3 = /dev/ttyUSB0\nCOM3 = /dev/dup\n");
  WriteFile(system / "quarlix_serialcm2/ports.conf", "COM3 = /dev/ttyS7\nCOM4 = /dev/ttyACM0\nbad\n");

  // The configuration directory is absolute, so the home directory given here plays no part.
  const auto files = qx::PortMapFiles(user.string(), "/home/nobody", system.string());
  ASSERT_EQ(files.size(), 2u);
  // The order of the list is the order of precedence: the first file to map a port wins, and later
  // files only add ports that are still free.
  const TPortMap map = LoadPortMap(files);
  ASSERT_NE(map.Find(3), nullptr);
  EXPECT_EQ(map.Find(3)->path, "/dev/ttyUSB0");
  EXPECT_EQ(map.Find(3)->file, files[0]);
  ASSERT_NE(map.Find(4), nullptr);
  EXPECT_EQ(map.Find(4)->path, "/dev/ttyACM0");
  EXPECT_EQ(map.Find(4)->file, files[1]);
  EXPECT_EQ(map.Find(5), nullptr);
  ASSERT_EQ(map.problems.size(), 2u);  // the user file's duplicate, the system file's line 3
  EXPECT_EQ(map.problems[0].Describe(), files[0] + ":2: COM3 is already mapped on line 1");
  EXPECT_EQ(map.problems[1].file, files[1]);
  EXPECT_EQ(map.problems[1].line, 3);

  // Missing files are no problem; a directory where the file should be is one.
  std::filesystem::create_directories(scratch.Dir() / "dir/quarlix_serialcm2/ports.conf");
  const TPortMap odd = LoadPortMap({(scratch.Dir() / "none/ports.conf").string(),
                                    (scratch.Dir() / "dir/quarlix_serialcm2/ports.conf").string()});
  EXPECT_TRUE(odd.entries.empty());
  ASSERT_EQ(odd.problems.size(), 1u);
  // Lines count from 1, so 0 marks a problem with the file as a whole.
  EXPECT_EQ(odd.problems[0].line, 0);
  EXPECT_EQ(odd.problems[0].text, "not a regular file");
}

// A relative configuration directory is treated like an empty one, and the search falls back to
// .config under the home directory. With neither of the two there is no user file, and the list
// holds the system file alone.
TEST(PortMapFiles, WhereTheUserFileIs) {
  const struct {
    const char* configHome;
    const char* home;
    const char* userFile;  // "" for none
  } rows[] = {
      {"/cfg", "/home/u", "/cfg/quarlix_serialcm2/ports.conf"},
      {"", "/home/u", "/home/u/.config/quarlix_serialcm2/ports.conf"},
      {"relative/cfg", "/home/u", "/home/u/.config/quarlix_serialcm2/ports.conf"},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.configHome) + " | " + row.home);
    const auto files = qx::PortMapFiles(row.configHome, row.home, "/etc");
    ASSERT_EQ(files.size(), *row.userFile ? 2u : 1u);
    if (*row.userFile) {
      EXPECT_EQ(files[0], row.userFile);
    }
    // The system file comes last whether or not a user file precedes it.
    EXPECT_EQ(files.back(), "/etc/quarlix_serialcm2/ports.conf");
  }
}

// The library's own lookup: the environment variable, then the user's file, then /dev/ttyS<n-1>.
// COM numbers far above what a system file would list keep the machine's /etc out of it.
TEST(PortMapDevicePath, EnvironmentThenFileThenDefault) {
  qxtest::ScratchDir scratch("qxportmap-");
  // The third line lacks its equals sign on purpose, to produce the message that is counted
  // further down.
  WriteFile(scratch.Dir() / "quarlix_serialcm2/ports.conf",
            "COM64001 = /tmp/qx-mapped-a\nCOM64002 = /tmp/qx-mapped-b\nCOM64003 /tmp/x\n");
  // Makes the scratch file the user's file for the library. The scratch directory is declared
  // first, so it is removed only after the variables have been put back.
  EnvVar config("XDG_CONFIG_HOME", scratch.Dir().string());
  EnvVar env1("SERIALCM_COM64001", std::string("/tmp/qx-from-env"));
  EnvVar env2("SERIALCM_COM64002", std::string(""));  // empty counts as unset
  // COM64004 has no entry in the file either, so with the variable gone only the default remains:
  // 64004 - 1 gives /dev/ttyS64003.
  EnvVar env4("SERIALCM_COM64004", std::nullopt);

  testing::internal::CaptureStderr();
  // The file maps COM64001 as well, so this answer shows the variable taking precedence.
  EXPECT_EQ(qx::TQxPosixDispatcher::DevicePath("\\\\.\\COM64001"), "/tmp/qx-from-env");
  EXPECT_EQ(qx::TQxPosixDispatcher::DevicePath("\\\\.\\COM64002"), "/tmp/qx-mapped-b");
  // The device prefix may be missing and the case of the name does not matter.
  EXPECT_EQ(qx::TQxPosixDispatcher::DevicePath("com64002"), "/tmp/qx-mapped-b");
  EXPECT_EQ(qx::TQxPosixDispatcher::DevicePath("\\\\.\\COM64004"), "/dev/ttyS64003");
  const std::string err = testing::internal::GetCapturedStderr();
  // The bad line is told once, with its place, however many lookups read the file.
  const std::string where = (scratch.Dir() / "quarlix_serialcm2/ports.conf").string() + ":3:";
  const size_t first = err.find(where);
  ASSERT_NE(first, std::string::npos) << err;
  // The second search starts just after the first hit, so finding nothing proves the message was
  // printed once.
  EXPECT_EQ(err.find(where, first + 1), std::string::npos) << err;

  // An edit takes effect at the next lookup.
  WriteFile(scratch.Dir() / "quarlix_serialcm2/ports.conf", "COM64004 = /tmp/qx-mapped-d\n");
  EXPECT_EQ(qx::TQxPosixDispatcher::DevicePath("\\\\.\\COM64004"), "/tmp/qx-mapped-d");
  // The rewrite removed the COM64002 entry, so the port falls back to its default path; nothing of
  // the old map lingers.
  EXPECT_EQ(qx::TQxPosixDispatcher::DevicePath("\\\\.\\COM64002"), "/dev/ttyS64001");
}

// The base clock of a port: SERIALCM_COM<n>_BASE, then the base= option of the entry, then
// 115200. A bad variable is told once and leaves the default (a bad line hides its entry).
TEST(PortMapBaseClock, EnvironmentThenFileThenDefault) {
  qxtest::ScratchDir scratch("qxportbase-");
  // The first entry gets its clock from the file, the second competes with a variable, the third
  // names no clock, and the fourth is a bad line that yields no entry at all.
  WriteFile(scratch.Dir() / "quarlix_serialcm2/ports.conf",
            "COM64011 = /tmp/a base=921600\nCOM64012 = /tmp/b base=921600\nCOM64013 = /tmp/c\n"
            "COM64014 = /tmp/d base=fast\n");
  EnvVar config("XDG_CONFIG_HOME", scratch.Dir().string());
  EnvVar env11("SERIALCM_COM64011_BASE", std::nullopt);
  EnvVar env12("SERIALCM_COM64012_BASE", std::string("3000000"));
  EnvVar env13("SERIALCM_COM64013_BASE", std::string(""));  // empty counts as unset
  // COM64015 has no entry in the file: the variable alone is enough to set a clock.
  EnvVar env15("SERIALCM_COM64015_BASE", std::string("460800"));
  EnvVar env16("SERIALCM_COM64016_BASE", std::string("1e6"));
  EnvVar env17("SERIALCM_COM64017_BASE", std::string("9600"));

  testing::internal::CaptureStderr();
  // COM64012 gets 3000000 from its variable, not the 921600 in the file. COM64016 is asked twice
  // so that the single message can be checked below. The last two numbers lie just outside the
  // valid range of 1 to 65535 and still get the default.
  const struct {
    long com;
    int32_t base;
  } rows[] = {{64011, 921600}, {64012, 3000000}, {64013, 115200}, {64014, 115200},
              {64015, 460800}, {64016, 115200},  {64017, 115200}, {64016, 115200},
              {0, 115200},     {65536, 115200}};
  for (const auto& r : rows) EXPECT_EQ(qx::PortBaseClock(r.com), r.base) << "COM" << r.com;
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string told16 = "SERIALCM_COM64016_BASE: base clock '1e6' is not a whole number";
  const size_t first = err.find(told16);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(told16, first + 1), std::string::npos) << err;  // once, asked twice
  EXPECT_NE(err.find("SERIALCM_COM64017_BASE: base clock 9600 is out of range"), std::string::npos) << err;
  // The bad file line is reported with its place even though the caller asked only for a clock and
  // received the default.
  EXPECT_NE(err.find("ports.conf:4: base clock 'fast' is not a whole number"), std::string::npos) << err;
}

}  // namespace
