// The user's state folder as this system names it (the variables of the process), and the
// folders made for it: private to the user.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/state_folder.h"
#include "support/helpers/scratch_dir.h"

namespace {

// Sets (or, with nullopt, unsets) a variable for one test and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserStateFolder, FollowsTheVariables) {
  {
    ScopedVariable xdg("XDG_STATE_HOME", "/srv/state");
    ScopedVariable home("HOME", "/home/someone");
    EXPECT_EQ(qx::UserStateFolder(), "/srv/state/quarlix_serialcm2/");
  }
  {
    ScopedVariable xdg("XDG_STATE_HOME", std::nullopt);
    ScopedVariable home("HOME", "/home/someone");
    EXPECT_EQ(qx::UserStateFolder(), "/home/someone/.local/state/quarlix_serialcm2/");
  }
  {
    // Without a usable HOME the home folder comes from the password database.
    ScopedVariable xdg("XDG_STATE_HOME", "relative");
    ScopedVariable home("HOME", std::nullopt);
    const std::string folder = qx::UserStateFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    const std::string tail = "/.local/state/quarlix_serialcm2/";
    ASSERT_GT(folder.size(), tail.size());
    EXPECT_EQ(folder.substr(folder.size() - tail.size()), tail);
  }
}

TEST(UserStateFolder, MissingFoldersAreMadeForTheUserAlone) {
  qxtest::ScratchDir scratch("qx_state_");
  const std::filesystem::path base = scratch.Dir();
  const std::string folder = (base / ".local/state/quarlix_serialcm2").string() + "/";
  const mode_t oldMask = umask(022);
  EXPECT_TRUE(qx::MakeUserFolder(folder));
  EXPECT_TRUE(qx::MakeUserFolder(folder)) << "a folder that exists is fine";
  umask(oldMask);
  for (const char* made : {".local", ".local/state", ".local/state/quarlix_serialcm2"}) {
    struct stat st {};
    ASSERT_EQ(stat((base / made).c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  // A file in the way is no folder.
  const std::string blocked = (base / "file").string();
  std::filesystem::create_directories(base);
  FILE* f = std::fopen(blocked.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(qx::MakeUserFolder(blocked + "/below/"));
  EXPECT_FALSE(qx::MakeUserFolder(""));
}

}  // namespace
