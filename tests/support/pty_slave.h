// A pseudo-terminal for tests of the host's side of a line: the test holds the master
// (non-blocking), the code under test opens the slave by its path.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

class PtySlave {
 public:
  PtySlave() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) == 0) slave_ = name;
  }
  ~PtySlave() {
    if (master_ >= 0) close(master_);
  }
  PtySlave(const PtySlave&) = delete;
  PtySlave& operator=(const PtySlave&) = delete;

  bool Ok() const { return master_ >= 0 && !slave_.empty(); }
  const std::string& Slave() const { return slave_; }
  int Master() const { return master_; }

 private:
  int master_ = -1;
  std::string slave_;
};
