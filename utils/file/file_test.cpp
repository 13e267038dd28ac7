/*
 * Exercises the file helpers against a real file system: each FileTest case works in its own
 * temporary directory, made in SetUp and removed with its contents in TearDown. Files are prepared
 * and checked with plain streams and system calls, so a mistake in the helpers cannot hide itself.
 * The cases pin exact error texts, the size limit, replacement through a new file, and the refusal
 * of targets that are not regular files. ErrnoText and UniqueFd need no directory and are tested
 * on their own.
 */
#include "utils/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

namespace tessaly::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place with a unique suffix, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tessaly-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Put(const std::string& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller looks at it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty string here, so compare against non-empty
  // contents to prove that it exists.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(FileTest, ReadFileReturnsBytesAndRefusesWhatIsNotAPlainFile) {
  // The explicit length keeps the bytes after the embedded NUL; without it the string would end at
  // "a".
  const std::string data("a\0b\nc", 5);
  Put(Path("plain"), data);
  // The limit is inclusive: 5 bytes pass with a limit of 5, while the table below refuses the same
  // file with 4.
  auto got = ReadFile(Path("plain"), 5);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, data);

  // A blocking open of a FIFO for reading waits for a writer, and none exists here, so a
  // regression would show up as a hung test.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);  // must be refused, not waited on
  fs::create_directory(Path("sub"));
  struct Case {
    std::string path;
    std::size_t max;
    std::string want;
  };
  // The first word of each message tells which stage refused: "open" when the system could not
  // open the path, "read" when the file was found but not accepted.
  const Case cases[] = {
      {Path("missing"), 100, "open " + Path("missing") + ": no such file or directory"},
      {Path("sub"), 100, "read " + Path("sub") + ": is a directory"},
      {Path("fifo"), 100, "read " + Path("fifo") + ": not a regular file"},
      {Path("plain"), 4, "read " + Path("plain") + ": file is larger than 4 bytes"},
      {Path("plain/x"), 100, "open " + Path("plain/x") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto res = ReadFile(c.path, c.max);
    ASSERT_FALSE(res.has_value()) << c.path;
    EXPECT_EQ(res.error().Message(), c.want);
  }
}

TEST_F(FileTest, WriteFileAtomicCreatesAndReplacesWithPrivateMode) {
  const std::string target = Path("out.yaml");
  ASSERT_TRUE(WriteFileAtomic(target, "first\n", 0600).ok());
  EXPECT_EQ(Slurp(target), "first\n");

  // An existing file readable by everyone is replaced by a new private one.
  ::chmod(target.c_str(), 0644);
  const std::string other_link = Path("other-link");
  ASSERT_EQ(::link(target.c_str(), other_link.c_str()), 0);
  // The seven bytes include a trailing NUL, which shows that the length of the view counts and not
  // a terminator.
  Error err = WriteFileAtomic(target, std::string("second\0", 7), 0600);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Slurp(target), std::string("second\0", 7));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode asked for wins over the 0644 of the file that was replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The new contents went to a new file: a hard link to the old one still has the old bytes.
  EXPECT_EQ(Slurp(other_link), "first\n");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"other-link", "out.yaml"}));  // no leftovers
}

TEST_F(FileTest, WriteFileAtomicNeverFollowsOrReplacesAPlantedNonFile) {
  const std::string victim = Path("victim");
  Put(victim, "precious");
  const std::string link = Path("tessaly-config.yaml");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // A check that follows links would report this name as missing, and a create through it would
  // make the link's target; both mistakes are caught below.
  const std::string dangling = Path("dangling.yaml");
  ASSERT_EQ(::symlink(Path("would-be-created").c_str(), dangling.c_str()), 0);
  fs::create_directory(Path("dir.yaml"));

  for (const std::string& target : {link, dangling, Path("dir.yaml")}) {
    Error err = WriteFileAtomic(target, "attacker wants this", 0600);
    ASSERT_FALSE(err.ok()) << target;
    EXPECT_EQ(err.Message(),
              "write " + target + ": refusing to replace something that is not a regular file");
  }
  EXPECT_EQ(Slurp(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(Path("would-be-created")));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"dangling.yaml", "dir.yaml", "tessaly-config.yaml",
                                                 "victim"}));

  // The message names the target the caller asked for, not the temporary file beside it.
  Error err = WriteFileAtomic(Path("no-such-dir/x.json"), "{}", 0600);
  EXPECT_EQ(err.Message(), "write " + Path("no-such-dir/x.json") + ": no such file or directory");
}

TEST(ErrnoText, LowersTheFirstLetterButKeepsInitialisms) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(ErrnoText(EREMOTEIO), "remote I/O error");
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
}

TEST(UniqueFd, ClosesWhatItHoldsOnceAndHandsItOnWhenMoved) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  // F_GETFD changes nothing and fails on a closed descriptor. The answer holds only until the
  // number is reused, so no descriptor may be opened between a close and its check.
  const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  {
    UniqueFd read_end(raw[0]);
    UniqueFd moved(std::move(read_end));
    EXPECT_EQ(read_end.get(), -1);
    EXPECT_EQ(moved.get(), raw[0]);
    UniqueFd write_end(raw[1]);
    EXPECT_EQ(write_end.Close(), 0);
    EXPECT_FALSE(is_open(raw[1]));
    EXPECT_EQ(write_end.get(), -1);
    EXPECT_EQ(write_end.Close(), 0);  // nothing held: nothing closed
    EXPECT_TRUE(is_open(raw[0]));
  }
  // Leaving the block destroyed both owners of the read end; only the one moved into still held
  // it.
  EXPECT_FALSE(is_open(raw[0]));

  // A new pipe may get the numbers just freed, so the checks on the first pair must be finished by
  // now.
  int again[2];
  ASSERT_EQ(::pipe(again), 0);
  UniqueFd held(again[0]);
  held.reset(again[1]);  // closes the first, takes the second
  EXPECT_FALSE(is_open(again[0]));
  EXPECT_EQ(held.get(), again[1]);
  UniqueFd target;
  target = std::move(held);
  EXPECT_EQ(target.get(), again[1]);
  EXPECT_EQ(held.get(), -1);
}

}  // namespace
}  // namespace tessaly::file
