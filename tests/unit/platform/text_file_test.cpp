/*
 * Checks a buffered file writer by writing through TextFile and reading the result back with
 * standard streams. Each test works in its own scratch directory, and the fixture's Read and Put
 * use binary mode so that they do not change any bytes themselves. Create, Append and Open return
 * 0 or an error code. Contents are compared after Close or the destructor, because written bytes
 * may still sit in the buffer before that.
 */
#include "platform/text_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/helpers/scratch_dir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

class TextFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    // Makes the read-only file writable again so that the scratch directory can be removed. The
    // error code absorbs the usual case of a test that made no such file.
    fs::permissions(dir_ / "ro.txt", fs::perms::owner_all, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }

  qxtest::ScratchDir scratch_{"qx_text_file_"};
  // Refers into scratch_ and so must be declared after it.
  const fs::path& dir_ = scratch_.Dir();
};

// Bytes go out exactly as written (no line-end translation on either system), also across
// many refills of the 512-byte buffer and with writes larger than the buffer.
TEST_F(TextFileTest, WritesBytesUnchangedAcrossBufferRefills) {
  std::string expected;
  TextFile f;
  ASSERT_EQ(f.Create(Path("a.txt")), 0);
  EXPECT_TRUE(f.IsOpen());
  // The loop writes 3790 bytes, more than seven buffers of 512, in pieces of uneven length. The
  // single characters run through all 256 byte values, starting again at 0 when i reaches 256.
  for (int i = 0; i < 300; ++i) {
    std::string piece = "line " + std::to_string(i) + "\r\n\n\r";
    f.Write(piece);
    expected += piece;
    f.WriteChar(static_cast<char>(i));
    expected += static_cast<char>(i);
  }
  std::string big(1500, 'z');
  // A zero byte shows that the given length counts and not a terminator. 0x1a is the character
  // that Windows text mode reads as end of file.
  big[0] = '\0';
  big[511] = '\x1a';
  f.Write(big.data(), big.size());
  expected += big;
  f.Write("tail");
  expected += "tail";
  EXPECT_EQ(f.Close(), 0);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(Read(Path("a.txt")), expected);
}

TEST_F(TextFileTest, CreateEmptiesAnExistingFile) {
  // Longer than the new text, so any part that was not cut off would show.
  Put(Path("a.txt"), "old contents that are longer");
  TextFile f;
  ASSERT_EQ(f.Create(Path("a.txt")), 0);
  f.Write("new");
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(Read(Path("a.txt")), "new");
}

TEST_F(TextFileTest, AppendContinuesAtTheEnd) {
  Put(Path("a.txt"), "first\r\nlast");
  TextFile f;
  ASSERT_EQ(f.Append(Path("a.txt")), 0);
  f.Write("+more");
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(Read(Path("a.txt")), "first\r\nlast+more");
}

TEST_F(TextFileTest, OpenAppendsOnlyWhenAskedAndTheFileExists) {
  struct Row {
    const char* name;
    bool exists;
    bool append;
    const char* expected;
  };
  const Row rows[] = {
      {"existing, append", true, true, "oldnew"},
      {"existing, rewrite", true, false, "new"},
      {"missing, append", false, true, "new"},
      {"missing, rewrite", false, false, "new"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = Path("f" + std::to_string(n++) + ".txt");
    if (r.exists) Put(path, "old");
    TextFile f;
    ASSERT_EQ(f.Open(path, r.append), 0);
    f.Write("new");
    ASSERT_EQ(f.Close(), 0);
    EXPECT_EQ(Read(path), r.expected);
  }
}

TEST_F(TextFileTest, OpenFailuresGiveTheInputOutputCodes) {
  fs::create_directories(dir_ / "sub");
  struct Row {
    const char* what;
    std::string path;
    bool append;
    // 2 stands for a missing file, 3 for a missing directory on the way and 5 for a path that is
    // itself a directory.
    int expected;
  };
  const Row rows[] = {
      {"append to a missing file", Path("missing.txt"), true, 2},
      {"create in a missing directory", Path("nodir/x.txt"), false, 3},
      {"append in a missing directory", Path("nodir/x.txt"), true, 3},
      {"create over a directory", Path("sub"), false, 5},
      {"append to a directory", Path("sub"), true, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TextFile f;
    const int e = r.append ? f.Append(r.path) : f.Create(r.path);
    EXPECT_EQ(e, r.expected);
    EXPECT_FALSE(f.IsOpen());
    // Writing to and closing a file that did not open is harmless.
    f.Write("ignored");
    // 103 is the code for closing a file that is not open.
    EXPECT_EQ(f.Close(), 103);
  }
  EXPECT_FALSE(fs::exists(dir_ / "nodir"));
}

TEST_F(TextFileTest, ReadOnlyFileIsAccessDenied) {
  const std::string path = Path("ro.txt");
  Put(path, "keep");
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  TextFile f;
  const int e = f.Create(path);
  // Root is not bound by permission bits, so there the create succeeds and the test has nothing to
  // check.
  if (e == 0) {
    f.Close();
    GTEST_SKIP() << "this user may write read-only files (running as root?)";
  }
  EXPECT_EQ(e, 5);
  EXPECT_EQ(TextFile().Append(path), 5);
}

TEST_F(TextFileTest, EmptyNameFailsWithACode) {
  TextFile f;
  EXPECT_GT(f.Create(""), 0);
  EXPECT_GT(f.Append(""), 0);
  EXPECT_FALSE(TextFile::Exists(""));
}

TEST_F(TextFileTest, ExistsMeansAFileThatIsNotADirectory) {
  Put(Path("a.txt"), "");
  fs::create_directories(dir_ / "sub");
  EXPECT_TRUE(TextFile::Exists(Path("a.txt")));
  EXPECT_FALSE(TextFile::Exists(Path("sub")));
  EXPECT_FALSE(TextFile::Exists(Path("missing.txt")));
  EXPECT_FALSE(TextFile::Exists(Path("nodir/a.txt")));
}

TEST_F(TextFileTest, ReopeningClosesTheFirstFile) {
  TextFile f;
  ASSERT_EQ(f.Create(Path("a.txt")), 0);
  f.Write("one");
  // There is no Close in between: "one" may still be buffered and has to reach a.txt, not b.txt.
  ASSERT_EQ(f.Create(Path("b.txt")), 0);
  f.Write("two");
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(Read(Path("a.txt")), "one");
  EXPECT_EQ(Read(Path("b.txt")), "two");
  EXPECT_EQ(f.Close(), 103);
}

TEST_F(TextFileTest, DestructorWritesTheBufferOut) {
  {
    TextFile f;
    ASSERT_EQ(f.Create(Path("a.txt")), 0);
    // Eight bytes fit in the buffer, so the destructor has to write them out.
    f.Write("buffered");
  }
  EXPECT_EQ(Read(Path("a.txt")), "buffered");
}

}  // namespace
}  // namespace qx
