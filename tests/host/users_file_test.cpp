// The users file: strict lines naming what is wrong where, the mode and owner it must
// have before it is read (as ssh asks of its keys), edits that keep every other line,
// and a login check that costs an unknown user what a known one costs.

#include "users_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "password_hash.h"
#include "temp_dir.h"

namespace {

const std::string kHashA = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdGFsdGE$aGFzaGFoYXNoYQ";
const std::string kHashB = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdGJiYmI$aGFzaGJiYmJiYg";

TEST(UsersFile, NamesAreOneTo32OfLettersDigitsDotUnderscoreAndDash) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},
      {"field.eng_01-B", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"", false},
      {"with space", false},
      {"colon:name", false},
      {"caf\xc3\xa9", false},
      {"slash/name", false},
      {"new\nline", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UserNameProblem(c.name).empty(), c.ok) << c.name;
}

TEST(UsersFile, EachBadLineIsRefusedNamingItsNumberAndWhy) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"alice:" + kHashA + "\nbob\n", "line 2: not NAME:HASH (no ':')"},
      {"# users\n:" + kHashA + "\n", "line 2: a user's name is empty"},
      {"al ice:" + kHashA + "\n", "line 1: a user's name has a character"},
      {std::string(33, 'a') + ":" + kHashA + "\n", "line 1: a user's name is longer than 32"},
      {"alice:secret\n", "line 1: the hash of user alice is not a password hash"},
      {"alice:\n", "line 1: the hash of user alice is not a password hash"},
      {"alice:" + kHashA + "\nalice:" + kHashB + "\n", "line 2: user alice is given twice"},
      {"alice:" + kHashA + "\r\n", "line 1: has a NUL or carriage return"},
      {"\n\n# " + std::string(300, 'c') + "\n", "line 3: longer than 256 characters"},
      {"alice:" + kHashA + ":extra\n", "line 1: the hash of user alice is not a password hash"},
  };
  for (const auto& c : cases) {
    UsersList list;
    std::string error;
    EXPECT_FALSE(ParseUsersText(c.text, list, error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error;
  }
}

TEST(UsersFile, CommentsAndBlankLinesAreSkippedAndUsersFoundByName) {
  UsersList list;
  std::string error;
  ASSERT_TRUE(ParseUsersText(
      "# the site's engineers\n\nalice:" + kHashA + "\n  # away\nbob:" + kHashB, list, error))
      << error;
  ASSERT_EQ(list.users.size(), 2u);
  ASSERT_NE(list.HashOf("alice"), nullptr);
  EXPECT_EQ(*list.HashOf("alice"), kHashA);
  ASSERT_NE(list.HashOf("bob"), nullptr);
  EXPECT_EQ(*list.HashOf("bob"), kHashB);
  EXPECT_EQ(list.HashOf("carol"), nullptr);
  EXPECT_EQ(list.HashOf("Alice"), nullptr);
}

TEST(UsersFile, AtMost256Users) {
  std::string text;
  for (int i = 0; i < 256; ++i) text += "user" + std::to_string(i) + ":" + kHashA + "\n";
  UsersList list;
  std::string error;
  ASSERT_TRUE(ParseUsersText(text, list, error)) << error;
  EXPECT_EQ(list.users.size(), 256u);
  text += "one.more:" + kHashA + "\n";
  EXPECT_FALSE(ParseUsersText(text, list, error));
  EXPECT_EQ(error, "line 257: more than 256 users");
}

TEST(UsersFile, OnlyTheOwnersOrRootsRegularFileThatNobodyElseMayTouchIsRead) {
  const uid_t me = 1000;
  const struct {
    mode_t mode;
    uid_t owner;
    const char* problem;  // a piece of it, nullptr when the file may be read
  } cases[] = {
      {S_IFREG | 0600, me, nullptr},
      {S_IFREG | 0400, me, nullptr},
      {S_IFREG | 0600, 0, nullptr},
      {S_IFREG | 0644, me, "its mode 0644 lets group or others at it"},
      {S_IFREG | 0640, me, "its mode 0640 lets group or others at it"},
      {S_IFREG | 0604, me, "its mode 0604"},
      {S_IFREG | 0620, me, "its mode 0620"},  // group may write: add a user
      {S_IFREG | 0602, me, "its mode 0602"},
      {S_IFREG | 0610, me, "its mode 0610"},
      {S_IFREG | 0600, 1001, "owned by user id 1001, not by user id 1000"},
      {S_IFDIR | 0700, me, "not a regular file"},
      {S_IFIFO | 0600, me, "not a regular file"},
  };
  EXPECT_EQ(UsersFileModeProblem(S_IFREG | 0600, 998, 0), "") << "root reads the service's file";
  EXPECT_NE(UsersFileModeProblem(S_IFREG | 0644, 998, 0), "") << "but not one others may read";
  for (const auto& c : cases) {
    const std::string problem = UsersFileModeProblem(c.mode, c.owner, me);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "") << std::oct << c.mode;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos)
          << std::oct << c.mode << ": " << problem;
    }
  }
}

class UsersFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir.File(name);
    std::ofstream(path) << text;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  TempDir dir;
};

TEST_F(UsersFileOnDisk, ModesGroupOrOthersMayReadAreRefusedNamingTheMode) {
  const struct {
    mode_t mode;
    const char* error;  // nullptr: read
  } cases[] = {
      {0600, nullptr},
      {0640, "its mode 0640 lets group or others at it; it holds password hashes (chmod 600 it)"},
      {0644, "its mode 0644 lets group or others at it; it holds password hashes (chmod 600 it)"},
  };
  for (const auto& c : cases) {
    const std::string path = Write("users", "alice:" + kHashA + "\n", c.mode);
    UsersList list;
    std::string error;
    bool missing = true;
    const bool read = ReadUsersFile(path, list, error, &missing);
    EXPECT_FALSE(missing);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << error;
      EXPECT_EQ(list.users.size(), 1u);
    } else {
      EXPECT_FALSE(read);
      EXPECT_EQ(error, path + ": " + c.error);
    }
  }
}

TEST_F(UsersFileOnDisk, ASymbolicLinkAFifoAndAMissingFileAreRefusedAsSuch) {
  const std::string real = Write("users", "alice:" + kHashA + "\n", 0600);
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string error;
    bool missing;
  } cases[] = {
      {link, link + ": it is a symbolic link; name the file itself", false},
      {fifo, fifo + ": it is not a regular file", false},
      {dir.File("none"), dir.File("none") + ": No such file or directory", true},
      {dir.Path(), dir.Path() + ": it is not a regular file", false},
  };
  for (const auto& c : cases) {
    UsersList list;
    std::string error;
    bool missing = false;
    EXPECT_FALSE(ReadUsersFile(c.path, list, error, &missing));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(missing, c.missing) << c.path;
  }
}

TEST_F(UsersFileOnDisk, ABadLineIsNamedWithThePath) {
  const std::string path = Write("users", "# ok\nalice=" + kHashA + "\n", 0600);
  UsersList list;
  std::string error;
  EXPECT_FALSE(ReadUsersFile(path, list, error));
  EXPECT_EQ(error, path + ": line 2: not NAME:HASH (no ':')");
}

TEST(UsersFileEdits, SettingAndRemovingAUserKeepsEveryOtherLineAsItStands) {
  const std::string text = "# engineers\nalice:" + kHashA + "\n\n#bob:old\nbob:" + kHashB + "\n";
  const struct {
    const char* what;
    std::string result;
    std::string expected;
  } cases[] = {
      {"replace alice", WithUser(text, "alice", kHashB),
       "# engineers\nalice:" + kHashB + "\n\n#bob:old\nbob:" + kHashB + "\n"},
      {"add carol", WithUser(text, "carol", kHashA), text + "carol:" + kHashA + "\n"},
      {"add to nothing", WithUser("", "carol", kHashA), "carol:" + kHashA + "\n"},
      {"add after a last line without its end", WithUser("alice:" + kHashA, "bob", kHashB),
       "alice:" + kHashA + "\nbob:" + kHashB + "\n"},
      {"prefix is another name", WithUser(text, "ali", kHashB), text + "ali:" + kHashB + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;

  bool found = false;
  EXPECT_EQ(WithoutUser(text, "bob", found), "# engineers\nalice:" + kHashA + "\n\n#bob:old\n");
  EXPECT_TRUE(found);
  EXPECT_EQ(WithoutUser(text, "carol", found), text);
  EXPECT_FALSE(found);
}

TEST_F(UsersFileOnDisk, WritingReplacesTheFileWithMode0600AndLeavesNothingBeside) {
  const std::string path = Write("users", "old\n", 0644);
  const mode_t saved = ::umask(0);
  std::string why;
  const bool written = WriteUsersFile(path, "alice:" + kHashA + "\n", why);
  ::umask(saved);
  ASSERT_TRUE(written) << why;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  UsersList list;
  ASSERT_TRUE(ReadUsersFile(path, list, why)) << why;
  EXPECT_EQ(list.users.size(), 1u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"users"});
}

TEST_F(UsersFileOnDisk, RootReplacingAnotherUsersFileLeavesItThatUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string path = Write("users", "old\n", 0600);
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  std::string why;
  ASSERT_TRUE(WriteUsersFile(path, "alice:" + kHashA + "\n", why)) << why;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(UsersFileLogin, AnUnknownUserIsCheckedAgainstTheDummyHashOnce) {
  UsersList list;
  list.users = {{"alice", kHashA}, {"bob", kHashB}};
  const struct {
    const char* name;
    bool password_right;
    std::string checked_hash;
    bool login;
  } cases[] = {
      {"alice", true, kHashA, true},
      {"alice", false, kHashA, false},
      {"bob", true, kHashB, true},
      {"carol", true, DummyPasswordHash(), false},
      {"", true, DummyPasswordHash(), false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> checked;
    const bool login =
        CheckLogin(list, c.name, "pw", [&](const std::string& hash, const std::string&) {
          checked.push_back(hash);
          return c.password_right;
        });
    EXPECT_EQ(login, c.login) << c.name;
    EXPECT_EQ(checked, std::vector<std::string>{c.checked_hash}) << c.name;
  }
  ASSERT_FALSE(DummyPasswordHash().empty());
}

TEST(UsersFileLogin, ARealHashLogsInOnlyWithItsPassword) {
  std::string hash, why;
  ASSERT_TRUE(HashPassword("a long enough one", hash, why)) << why;
  UsersList list;
  list.users = {{"alice", hash}};
  EXPECT_TRUE(CheckLogin(list, "alice", "a long enough one"));
  EXPECT_FALSE(CheckLogin(list, "alice", "a long enough onE"));
  EXPECT_FALSE(CheckLogin(list, "bob", "a long enough one"));
}

}  // namespace
