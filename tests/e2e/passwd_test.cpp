// qrxhost passwd as an engineer runs it from a script: the password on standard input,
// the users file written 0600 with a hash libsodium itself accepts, other users' lines
// kept, --delete, refusals that change nothing, and neither password nor hash shown.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

// gtest builds a new fixture for each test, so no test sees another's users file. Within a test
// the users file carries over from one RunPasswd to the next, while output is replaced at each
// call: a check on output speaks of the latest run alone.
class Passwd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on
    // failure, so a second test in the same process still passes here.
    ASSERT_GE(sodium_init(), 0);
  }
  // Runs `qrxhost passwd ARGS` with `input` on standard input; its exit status, and
  // everything it wrote in `output`.
  int RunPasswd(std::vector<std::string> args, const std::string& input) {
    const std::string in = dir.File("stdin");
    // The temporary stream is closed at the end of this statement, so the whole input is on disk
    // before the child starts reading it.
    std::ofstream(in, std::ios::binary) << input;
    // Both files go before the run, so text left by an earlier call cannot satisfy or break a
    // check on this one.
    std::remove(dir.File("out").c_str());
    std::remove(dir.File("err").c_str());
    args.insert(args.begin(), {QRXHOST, "passwd"});
    ChildProcess host(args, dir.File("out"), dir.File("err"), ChildProcess::Runs::kOnTarget, in);
    const auto status = host.Wait(std::chrono::seconds(60));
    output = ReadFile(dir.File("out")) + ReadFile(dir.File("err"));
    // A run that gives no status within the 60 seconds becomes -1, which equals none of the
    // statuses 0, 1 and 2 that the tests name.
    return status ? *status : -1;
  }
  std::string Users() const { return dir.File("users"); }
  // The users file's NAME:HASH lines, by name.
  std::string HashOf(const std::string& name) const {
    for (const std::string& line : ReadLines(Users())) {
      // Searching back from position 0 can match at the start of the line alone, and the colon
      // keeps bob from matching a line of bobby. For alice the hash starts at index 6. The first
      // matching line wins.
      if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    }
    // A user without a line gives an empty text, which Verifies turns down before libsodium sees
    // it.
    return {};
  }
  static bool Verifies(const std::string& hash, const std::string& password) {
    // The stored text carries its own salt and cost settings, so the password is all that
    // libsodium needs besides it; 0 means that they match.
    return !hash.empty() &&
           crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  }
  mode_t ModeOf(const std::string& path) const {
    struct stat st {};
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A
    // file that is not there gives 0, so it cannot pass for 0600.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  TempDir dir;
  std::string output;
};

TEST_F(Passwd, AddsUsersKeepingTheOthersAndDeletesThem) {
  const std::string alice = "alice's long password";
  ASSERT_EQ(RunPasswd({"--users", Users(), "alice"}, alice + "\n"), 0) << output;
  EXPECT_EQ(ModeOf(Users()), 0600u);
  // Kept to show later that adding bob leaves this line unchanged; hashing the same password again
  // would give another text, because the salt is random.
  const std::string alice_hash = HashOf("alice");
  EXPECT_TRUE(Verifies(alice_hash, alice)) << alice_hash;
  EXPECT_EQ(output.find(alice), std::string::npos) << output;
  // If alice had no line, the empty hash would be found at position 0 and this check would fail
  // too.
  EXPECT_EQ(output.find(alice_hash), std::string::npos) << output;

  // A comment the engineer wrote stays, and so does alice's line, byte for byte.
  { std::ofstream(Users(), std::ios::app) << "# bob is the night shift\n"; }
  const std::string bob = "bob-Passw0rd-2026";
  ASSERT_EQ(RunPasswd({"--users", Users(), "bob"}, bob), 0) << output;  // no line end
  // The expected hash of bob is read from the same file, so this comparison pins the order and
  // number of the lines; whether the hash is right is checked next.
  EXPECT_EQ(ReadLines(Users()),
            (std::vector<std::string>{"alice:" + alice_hash, "# bob is the night shift",
                                      "bob:" + HashOf("bob")}));
  EXPECT_TRUE(Verifies(HashOf("bob"), bob));
  EXPECT_FALSE(Verifies(HashOf("bob"), alice));
  EXPECT_EQ(ModeOf(Users()), 0600u);
  EXPECT_EQ(output.find(bob), std::string::npos) << output;

  // A new password for alice replaces her line in its place.
  const std::string alice2 = "alice's second password";
  // The input ends in CR LF here. If the CR stayed in the password, the hash would not verify
  // against alice2 below.
  ASSERT_EQ(RunPasswd({"--users", Users(), "alice"}, alice2 + "\r\n"), 0) << output;
  EXPECT_TRUE(Verifies(HashOf("alice"), alice2));
  EXPECT_FALSE(Verifies(HashOf("alice"), alice));
  // Still alice, the comment and bob: an appended second line for alice would make four.
  EXPECT_EQ(ReadLines(Users()).size(), 3u);

  ASSERT_EQ(RunPasswd({"--users", Users(), "--delete", "alice"}, ""), 0) << output;
  EXPECT_EQ(ReadLines(Users()),
            (std::vector<std::string>{"# bob is the night shift", "bob:" + HashOf("bob")}));
  EXPECT_EQ(ModeOf(Users()), 0600u);
  EXPECT_NE(RunPasswd({"--users", Users(), "--delete", "alice"}, ""), 0);
  EXPECT_NE(output.find("there is no user alice"), std::string::npos) << output;
}

TEST_F(Passwd, RefusalsNameWhyAndLeaveTheFileAsItWas) {
  ASSERT_EQ(RunPasswd({"--users", Users(), "alice"}, "a good long password\n"), 0) << output;
  const std::string before = ReadFile(Users());
  // In these rows status 1 goes with a password that is refused and status 2 with arguments that
  // are wrong. The name of 33 letters is one over the limit of 32.
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* says;
  } cases[] = {
      {{"--users", Users(), "bob"},
       "short pw\n",
       1,
       "the password is shorter than 10 characters; nothing was changed"},
      {{"--users", Users(), "bob"}, "", 1, "no password on standard input"},
      {{"--users", Users(), "bob smith"}, "a good long password\n", 2, "a user's name has"},
      {{"--users", Users(), std::string(33, 'b')},
       "a good long password\n",
       2,
       "longer than 32 characters"},
      {{"--users", Users()}, "a good long password\n", 2, "passwd needs one user NAME"},
      {{"bob"}, "a good long password\n", 2, "passwd needs --users FILE"},
      {{"--users", Users(), "bob", "a good long password"}, "", 2, "passwd needs one user NAME"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunPasswd(c.args, c.input), c.status) << c.says << ": " << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    // Compared after each case, so a refusal that touches the file is reported with its own
    // message.
    EXPECT_EQ(ReadFile(Users()), before) << c.says;
  }
  // output now holds the last case alone, where the password was given as an argument: the refusal
  // must not repeat it.
  EXPECT_EQ(output.find("a good long password"), std::string::npos);
}

TEST_F(Passwd, AUsersFileOthersMayReadIsRefusedNamingItsMode) {
  ASSERT_EQ(RunPasswd({"--users", Users(), "alice"}, "a good long password\n"), 0) << output;
  ASSERT_EQ(::chmod(Users().c_str(), 0644), 0);
  const std::string before = ReadFile(Users());
  EXPECT_EQ(RunPasswd({"--users", Users(), "bob"}, "another long password\n"), 1);
  EXPECT_NE(output.find(Users() + ": its mode 0644 lets group or others at it"), std::string::npos)
      << output;
  EXPECT_EQ(ReadFile(Users()), before);
  // The refusal does not tighten the mode by itself either; the file stays at 0644 as chmod left
  // it.
  EXPECT_EQ(ModeOf(Users()), 0644u);
}

}  // namespace
