/*
 * Checks that a file being replaced keeps its old content under its name until commit, and that
 * nothing is left beside it either way. Each pass creates, writes and then commits or drops an
 * AtomicFile in a fresh temporary directory, reading the name before and after.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace tervald {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t entries(const std::filesystem::path& dir) {
  // A default-built iterator marks the end, so the distance is the number of entries directly in
  // the directory.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, TheNameShowsTheOldFileUntilCommitAndTheWholeNewOneAfter) {
  test::TempDir dir;
  const std::string path = dir.file("flight.gpx");
  std::ofstream(path) << "old";
  // With this mask a new file gets 0666 & ~027 = 0640. The mask is process-wide, hence put back at
  // the end.
  const mode_t mask = umask(027);

  // The dropped pass comes first: it must leave "old" in place for the committed pass to start
  // from.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    {
      // The enclosing block ends the object's life before the directory is counted, so the
      // clean-up on destruction is part of what is checked.
      Result<AtomicFile> file = AtomicFile::create(path);
      ASSERT_TRUE(file) << file.error().chain_text();
      ASSERT_TRUE(file->write_all("new"));
      EXPECT_EQ(read_text(path), "old");
      if (commit) {
        ASSERT_TRUE(file->commit());
      }
    }
    EXPECT_EQ(read_text(path), commit ? "new" : "old");
    EXPECT_EQ(entries(dir.path()), 1u) << "a temporary file was left behind";
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode should follow the umask, not mkstemp's 0600";
  umask(mask);
}

TEST(AtomicFile, CreateInAMissingDirectoryFailsWithTheSystemsText) {
  test::TempDir dir;
  Result<AtomicFile> file = AtomicFile::create(dir.file("none/x.svg"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().chain_text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tervald
