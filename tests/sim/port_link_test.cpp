// The --link symbolic link: made for the simulator's life, replacing only a link left
// behind, and removed afterwards unless a newer simulator took the path over.

#include "port_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "temp_dir.h"

namespace {

using tq8031sim::IsPseudoTerminalSlave;
using tq8031sim::LinkError;
using tq8031sim::PortLink;
namespace fs = std::filesystem;

// A pseudo-terminal of the test's own, closed at the end.
class Pty {
 public:
  // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal. If a step
  // fails, slave_ stays empty, which a test can assert on.
  Pty() : fd_(posix_openpt(O_RDWR | O_NOCTTY)) {
    if (fd_ >= 0 && grantpt(fd_) == 0 && unlockpt(fd_) == 0) {
      // ptsname may return a static buffer that the next call overwrites, so the name is copied at
      // once; one test holds two of these objects.
      if (const char* name = ptsname(fd_)) slave_ = name;
    }
  }
  // Closing the master ends the pseudo-terminal, so the object has to outlive every use of its
  // slave path as a live target.
  ~Pty() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  const std::string& slave() const { return slave_; }

 private:
  int fd_;
  std::string slave_;
};

// Gives an empty string instead of throwing when the path is missing or is no link. A plain file
// therefore compares as empty before and after.
std::string LinkTarget(const std::string& path) {
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  return error ? std::string() : target.string();
}

struct ExistingCase {
  const char* name;
  // Puts something at `link` inside `dir`; `pty` is a live slave path to use.
  std::function<void(const TempDir& dir, const std::string& link, const std::string& pty)> setup;
  bool replaced;
  const char* message_part;  // of the refusal, when not replaced
};

void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

class LinkOverExisting : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(LinkOverExisting, ReplacesOnlyWhatASimulatorLeftBehind) {
  const ExistingCase& c = GetParam();
  TempDir dir;
  // Two terminals, so that a replaced link can be told from an untouched one: the setup may point
  // at the old one, PortLink is asked to point at the new one.
  Pty old_pty;
  Pty new_pty;
  ASSERT_FALSE(old_pty.slave().empty());
  ASSERT_FALSE(new_pty.slave().empty());
  const std::string link = dir.File("port");
  c.setup(dir, link, old_pty.slave());
  // lstat looks at the entry itself; stat would follow the link and fail on the dangling one.
  struct stat before {};
  ASSERT_EQ(lstat(link.c_str(), &before), 0);
  const std::string target_before = LinkTarget(link);
  if (c.replaced) {
    {
      // Lives in a block of its own, so that the destructor has run before the check that the link
      // is gone.
      PortLink made(link, new_pty.slave());
      EXPECT_EQ(LinkTarget(link), new_pty.slave());
      EXPECT_TRUE(IsPseudoTerminalSlave(link));
    }
    struct stat after {};
    EXPECT_NE(lstat(link.c_str(), &after), 0) << "removed at the end";
  } else {
    try {
      PortLink made(link, new_pty.slave());
      ADD_FAILURE() << "replaced";
    } catch (const LinkError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      // rfind with position 0 matches only at the start: the message has to begin with the path.
      EXPECT_EQ(std::string(e.what()).rfind(link, 0), 0u) << "names the path: " << e.what();
    }
    struct stat after {};
    ASSERT_EQ(lstat(link.c_str(), &after), 0) << "left in place";
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The same inode and mode, and the same target, show that the entry was left alone and not
    // removed and made again.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(LinkTarget(link), target_before);
  }
  // Checked after both outcomes, since a refusal must clean up as well as a replacement.
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos)
        << "a temporary name was left: " << entry.path();
  }
}

// The first two entries may be replaced, the others must be refused. An ASSERT in a setup lambda
// leaves only the lambda; if nothing was put at the path, the lstat assertion in the test stops
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkOverExisting,
    ::testing::Values(
        ExistingCase{"DanglingLink",
                     [](const TempDir&, const std::string& link, const std::string&) {
                       // Slaves in /dev/pts have plain numbers as names, so this target does not
                       // come into being during the test.
                       ASSERT_EQ(symlink("/dev/pts/nonexistent-99999", link.c_str()), 0);
                     },
                     true, ""},
        ExistingCase{"LinkToAPseudoTerminal",
                     [](const TempDir&, const std::string& link, const std::string& pty) {
                       ASSERT_EQ(symlink(pty.c_str(), link.c_str()), 0);
                     },
                     true, ""},
        ExistingCase{"RegularFile",
                     [](const TempDir&, const std::string& link, const std::string&) {
                       // The temporary stream is closed at the end of the statement, so the file
                       // is complete before PortLink meets it.
                       std::ofstream(link) << "keep me";
                     },
                     false, "it is a regular file"},
        ExistingCase{"Directory",
                     [](const TempDir&, const std::string& link, const std::string&) {
                       ASSERT_EQ(mkdir(link.c_str(), 0755), 0);
                     },
                     false, "it is a directory"},
        ExistingCase{"LinkToAFile",
                     [](const TempDir& dir, const std::string& link, const std::string&) {
                       std::ofstream(dir.File("data")) << "keep me";
                       ASSERT_EQ(symlink(dir.File("data").c_str(), link.c_str()), 0);
                     },
                     false, "other than a pseudo-terminal"},
        ExistingCase{"LinkToAnotherDevice",
                     [](const TempDir&, const std::string& link, const std::string&) {
                       // A character device just as a pseudo-terminal slave is, so being a device
                       // is not enough to be replaced.
                       ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
                     },
                     false, "other than a pseudo-terminal"}),
    [](const ::testing::TestParamInfo<ExistingCase>& p) { return std::string(p.param.name); });

TEST(PortLink, IsMadeOnAFreePathAndRemovedAfterwards) {
  TempDir dir;
  Pty pty;
  const std::string link = dir.File("port");
  {
    PortLink made(link, pty.slave());
    EXPECT_EQ(made.path(), link);
    EXPECT_EQ(LinkTarget(link), pty.slave());
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0) << "a master can open the port through it";
    if (fd >= 0) close(fd);
  }
  // symlink_status does not follow the link, so a dangling one left behind would still count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(PortLink, ALinkTakenOverByANewerSimulatorStays) {
  TempDir dir;
  Pty first;
  Pty second;
  const std::string link = dir.File("port");
  // Held by pointer so that it can be destroyed while the newer link lives; scope order alone
  // would destroy the newer one first.
  auto older = std::make_unique<PortLink>(link, first.slave());
  PortLink newer(link, second.slave());  // the older one's target is a live pty: replaced
  EXPECT_EQ(LinkTarget(link), second.slave());
  // At this point the path leads to the second slave and no longer to the older object's own
  // target, which is why its destructor has to leave it.
  older.reset();
  EXPECT_EQ(LinkTarget(link), second.slave()) << "the older simulator left the newer link";
}

TEST(PortLink, AMissingDirectoryIsAnError) {
  TempDir dir;
  try {
    PortLink made(dir.File("no/such/dir/port"), "/dev/pts/0");
    ADD_FAILURE() << "made";
  } catch (const LinkError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create a link"), std::string::npos) << e.what();
  }
}

TEST(PortLink, RecognisesPseudoTerminalSlaves) {
  Pty pty;
  EXPECT_TRUE(IsPseudoTerminalSlave(pty.slave()));
  EXPECT_FALSE(IsPseudoTerminalSlave("/dev/null"));
  EXPECT_FALSE(IsPseudoTerminalSlave("/dev/ptmx")) << "the multiplexer is no slave";
  // This one lies in the same directory as the slaves, so a matching path prefix does not suffice.
  EXPECT_FALSE(IsPseudoTerminalSlave("/dev/pts/ptmx"));
  // A path that does not exist is answered with false, not with an error.
  EXPECT_FALSE(IsPseudoTerminalSlave("/nonexistent"));
}

}  // namespace
