// Where the dispatch log goes when the host executable's folder cannot be written: the rules
// that pick the user's state folder from the environment's values.
#include <gtest/gtest.h>

#include <string>

#include "platform/state_folder.h"

namespace {

TEST(StateFolder, XdgRules) {
  struct Row {
    const char* xdgStateHome;
    const char* home;
    const char* folder;
  };
  const Row rows[] = {
      {"/x/state", "/home/u", "/x/state/quarlix_serialcm2/"},
      {"/x/state/", "/home/u", "/x/state/quarlix_serialcm2/"},
      {"/x/state//", "", "/x/state/quarlix_serialcm2/"},
      {"/", "/home/u", "/quarlix_serialcm2/"},
      {"", "/home/u", "/home/u/.local/state/quarlix_serialcm2/"},
      {"", "/home/u/", "/home/u/.local/state/quarlix_serialcm2/"},
      {"", "/", "/.local/state/quarlix_serialcm2/"},
      // A relative XDG_STATE_HOME is not a base folder at all: it is ignored.
      {"rel/state", "/home/u", "/home/u/.local/state/quarlix_serialcm2/"},
      {"~/state", "/home/u", "/home/u/.local/state/quarlix_serialcm2/"},
      // Nothing absolute: no folder.
      {"", "", ""},
      {"rel", "home/u", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(qx::XdgStateFolder(r.xdgStateHome, r.home), r.folder)
        << "XDG_STATE_HOME=" << r.xdgStateHome << " HOME=" << r.home;
  }
}

TEST(StateFolder, LocalAppDataRules) {
  struct Row {
    const char* localAppData;
    const char* folder;
  };
  const Row rows[] = {
      {"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\quarlix_serialcm2\\"},
      {"C:\\Users\\u\\AppData\\Local\\", "C:\\Users\\u\\AppData\\Local\\quarlix_serialcm2\\"},
      {"C:\\", "C:\\quarlix_serialcm2\\"},
      {"", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(qx::LocalAppDataFolder(r.localAppData), r.folder) << "LOCALAPPDATA=" << r.localAppData;
  }
}

}  // namespace
