// The files an operator names: configuration is read only from a bounded regular file,
// and an output file is created or replaced only where a regular file or nothing is.
// Each case says what sits at the path and what must happen to it.

#include "file_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace {

// Gives an empty string for a missing file too, so a match with non-empty text also proves that
// the file exists.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// By default a symbolic link is judged as itself and is not regular; with follow its target
// decides. A path with nothing there gives false.
bool IsRegular(const std::string& path, bool follow = false) {
  struct stat st {};
  return (follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0 && S_ISREG(st.st_mode);
}

// What is put at the path before the test; "@" in the texts stands for the folder.
struct Scene {
  const char* name;
  std::function<void(const TempDir&, const std::string& path)> make;
  bool append_ok;   ///< records, trace
  bool replace_ok;  ///< metrics
  const char* why;  ///< a piece of the refusal
};

void PrintTo(const Scene& s, std::ostream* os) { *os << s.name; }

// The stream is a temporary that closes at the end of the statement, so the file is complete when
// this returns. Existing contents are replaced.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Each row is run through both OutputFile tests below. The Fifo row alone answers them
// differently: it may be appended to but not replaced.
const Scene kScenes[] = {
    {"Nothing", [](const TempDir&, const std::string&) {}, true, true, ""},
    {"RegularFile", [](const TempDir&, const std::string& p) { Write(p, "old\n"); }, true, true,
     ""},
    {"Directory", [](const TempDir&, const std::string& p) { mkdir(p.c_str(), 0700); }, false,
     false, "it is a directory, not a regular file"},
    {"Fifo", [](const TempDir&, const std::string& p) { mkfifo(p.c_str(), 0600); }, true, false,
     "it is a FIFO, not a regular file"},
    {"LinkToNullDevice",
     [](const TempDir&, const std::string& p) { symlink("/dev/null", p.c_str()); }, false, false,
     "it is a symbolic link to a character device"},
    {"DanglingLink",
     [](const TempDir& d, const std::string& p) { symlink(d.File("nowhere").c_str(), p.c_str()); },
     false, false, "it is a symbolic link to nothing"},
    {"LinkToARegularFile",
     [](const TempDir& d, const std::string& p) {
       // The tests read this file back under the name "target" to see where the output went.
       Write(d.File("target"), "old\n");
       symlink(d.File("target").c_str(), p.c_str());
     },
     true, true, ""},
    {"Socket",
     [](const TempDir&, const std::string& p) {
       // bind creates the entry in the file system, and it stays there after close, so the path
       // holds a socket that nobody listens on. The address has room for a short path only, and
       // strncpy would cut a longer one, putting the socket somewhere else than the test looks.
       const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un addr{};
       addr.sun_family = AF_UNIX;
       std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
       bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
       close(fd);
     },
     false, false, "it is a socket, not a regular file"},
};

class OutputFile : public ::testing::TestWithParam<Scene> {
 protected:
  // Each test gets a fresh fixture, so replacing and appending both start from an untouched scene.
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    GetParam().make(dir, path);
  }
  TempDir dir;
  // Initialised from dir, which therefore has to be declared before it.
  const std::string path = dir.File("out");
};

// Runs ReplaceFile on each scene, then checks the path, the reason, the temporary file and that
// OutputPathProblem gives the same verdict.
TEST_P(OutputFile, IsReplacedOnlyOverARegularFileOrNothing) {
  const Scene& s = GetParam();
  std::string why;
  const bool replaced = ReplaceFile(path, "new\n", why);
  EXPECT_EQ(replaced, s.replace_ok) << why;
  if (s.replace_ok) {
    EXPECT_EQ(Contents(path), "new\n");
    EXPECT_TRUE(IsRegular(path, true));
    struct stat st {};
    // True only for LinkToARegularFile: the link must still be a link afterwards, with the new
    // text in its target.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      EXPECT_EQ(Contents(dir.File("target")), "new\n") << "the named link is followed";
    }
  } else {
    EXPECT_NE(why.find(s.why), std::string::npos) << why;
    // None of the refused scenes has a regular file at the path itself, so finding one here would
    // mean that the entry had been replaced.
    EXPECT_FALSE(IsRegular(path)) << "what was there is left as it was";
  }
  EXPECT_FALSE(IsRegular(path + ".tmp")) << "no temporary file is left behind";
  EXPECT_EQ(OutputPathProblem(path, OutputUse::kReplace).empty(), s.replace_ok);
}

TEST_P(OutputFile, IsAppendedToOnlyWhenARegularFileFifoOrNothingIsThere) {
  const Scene& s = GetParam();
  // A FIFO's open waits for a reader; one is there, so that the open goes through.
  const int reader = std::string(s.name) == "Fifo" ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
  std::string why;
  // Gives a descriptor that the caller must close, or a negative value with the reason in why.
  const int fd = OpenForAppend(path, why);
  EXPECT_EQ(fd >= 0, s.append_ok) << why;
  if (fd >= 0) {
    EXPECT_EQ(write(fd, "x\n", 2), 2);
    close(fd);
  } else {
    EXPECT_NE(why.find(s.why), std::string::npos) << why;
  }
  // Closed only after the write above: writing to a FIFO without a reader raises SIGPIPE, which
  // would end the test program.
  if (reader >= 0) close(reader);
  // Only this scene and the link to a regular file begin with contents, so these two show that
  // "old" is kept and "x" lands behind it.
  if (std::string(s.name) == "RegularFile") {
    EXPECT_EQ(Contents(path), "old\nx\n");
  }
  if (std::string(s.name) == "LinkToARegularFile") {
    EXPECT_EQ(Contents(dir.File("target")), "old\nx\n");
  }
  // The FIFO has no reader any more, yet the check must still answer and not wait for one.
  EXPECT_EQ(OutputPathProblem(path, OutputUse::kAppend).empty(), s.append_ok);
}

INSTANTIATE_TEST_SUITE_P(WhatIsThere, OutputFile, ::testing::ValuesIn(kScenes),
                         [](const auto& row) { return std::string(row.param.name); });

// Covers both kinds of leftover at PATH.tmp: a regular file, as an interrupted write would leave,
// is overwritten, while a link makes the replacement fail.
TEST(OutputFile, ALeftoverTemporaryIsReplacedOnlyWhenItIsARegularFile) {
  TempDir dir;
  const std::string path = dir.File("m.prom");
  std::string why;
  Write(path + ".tmp", "half a file");
  ASSERT_TRUE(ReplaceFile(path, "whole\n", why)) << why;
  EXPECT_EQ(Contents(path), "whole\n");

  // A link at PATH.tmp is never written through, and is left alone.
  Write(dir.File("victim"), "keep\n");
  // symlink fails if the name is taken, so this also proves that the successful replacement above
  // left no temporary file.
  ASSERT_EQ(symlink(dir.File("victim").c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_FALSE(ReplaceFile(path, "evil\n", why));
  EXPECT_NE(why.find(path + ".tmp: it is a symbolic link, not a regular file"), std::string::npos)
      << why;
  EXPECT_EQ(Contents(dir.File("victim")), "keep\n");
  // A failed replacement keeps the previous output whole.
  EXPECT_EQ(Contents(path), "whole\n");
}

// Two paths clash when they lead to the same file, however they are spelled: through a link, with
// "/./" or with "sub/../". Neither t.log nor sub exists here, so that clash cannot be found by
// comparing files on disk; the path itself has to be resolved.
TEST(OutputFile, NeverTheSiteFileTheHistoryOrAnotherOutput) {
  TempDir dir;
  Write(dir.File("site.json"), "{}");
  Write(dir.File("h.db"), "");
  ASSERT_EQ(symlink(dir.File("site.json").c_str(), dir.File("site-link").c_str()), 0);
  // Each path travels with its option's name, which the error uses to say what it clashes with.
  const std::vector<NamedFile> kept = {{"--site", dir.File("site.json")},
                                       {"--history", dir.File("h.db")}};
  struct Case {
    // Appended outputs are checked against each other, against replaced ones and against the kept
    // files; in the clashes between two outputs the error names the one listed later.
    std::vector<NamedFile> appended, replaced;
    std::string error;  ///< empty: accepted
  } cases[] = {
      {{{"--records", dir.File("r.jsonl")}}, {{"--metrics", dir.File("m.prom")}}, ""},
      {{}, {{"--metrics", dir.File("site.json")}}, "is the same file as --site"},
      {{}, {{"--metrics", dir.File("site-link")}}, "is the same file as --site"},
      {{{"--records", dir.Path() + "/./h.db"}}, {}, "is the same file as --history"},
      {{{"--trace", dir.File("t.log")}, {"--records", dir.File("sub/../t.log")}},
       {},
       "is the same file as --records"},
      {{{"--trace", dir.File("t.log")}, {"--records", dir.File("r.jsonl")}}, {}, ""},
      {{{"--trace", dir.File("t.log")}},
       {{"--metrics", dir.File("t.log")}},
       "is the same file as --metrics"},
  };
  for (const Case& c : cases) {
    std::string error;
    const bool ok = CheckOutputFiles(c.appended, c.replaced, kept, error);
    EXPECT_EQ(ok, c.error.empty()) << error;
    // An empty expected text is found in any error, so for accepted rows the check before this one
    // does the work.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// make prepares the scene and returns the path to read, which lets a row point at a device outside
// the temporary folder.
struct ReadCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  ///< the path to read
  const char* why;                                  ///< empty: read
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class BoundedRead : public ::testing::TestWithParam<ReadCase> {};

// The devices never run out of data and do not report a size that shows it, so they must be
// refused by their type; a size check alone would let them in.
TEST_P(BoundedRead, TakesOnlyARegularFileUpToTheBound) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  std::string text, why;
  const bool read = ReadBoundedFile(path, kMaxConfigFileBytes, text, why);
  EXPECT_EQ(read, std::string(GetParam().why).empty()) << why;
  EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
  if (read) {
    EXPECT_LE(text.size(), kMaxConfigFileBytes);
  }
}

// ftruncate sets the size without writing data, so a file of 16 MiB takes next to no disk space
// and reads as zeros. EXPECT is used because ASSERT cannot leave a function that returns a value.
std::string SparseFile(const TempDir& dir, off_t size) {
  const std::string path = dir.File("sparse");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_EQ(ftruncate(fd, size), 0);
  close(fd);
  return path;
}

// The bound itself is allowed: 16 * 1024 * 1024 = 16777216 bytes are read, and one byte more is
// refused with the actual size in the message.
INSTANTIATE_TEST_SUITE_P(
    WhatIsThere, BoundedRead,
    ::testing::Values(ReadCase{"Zero", [](const TempDir&) { return std::string("/dev/zero"); },
                               "it is a character device, not a regular file"},
                      ReadCase{"Urandom",
                               [](const TempDir&) { return std::string("/dev/urandom"); },
                               "it is a character device, not a regular file"},
                      ReadCase{"Fifo",
                               [](const TempDir& d) {
                                 // Nobody writes to this FIFO, so a plain blocking open for
                                 // reading would hang the test; the refusal has to come without
                                 // such a wait.
                                 mkfifo(d.File("fifo").c_str(), 0600);
                                 return d.File("fifo");
                               },
                               "it is a FIFO, not a regular file"},
                      ReadCase{"Directory", [](const TempDir& d) { return d.Path(); },
                               "it is a directory, not a file"},
                      ReadCase{"JustOverTheBound",
                               [](const TempDir& d) { return SparseFile(d, 16 * 1024 * 1024 + 1); },
                               "it is larger than 16 MiB (16777217 bytes)"},
                      ReadCase{"AtTheBound",
                               [](const TempDir& d) { return SparseFile(d, 16 * 1024 * 1024); },
                               ""},
                      ReadCase{"Missing", [](const TempDir& d) { return d.File("none"); },
                               "No such file or directory"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
