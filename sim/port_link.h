// A symbolic link at a fixed path to the pseudo-terminal the simulator serves, so that a
// master can be pointed at one path while simulators come and go behind it.
#pragma once

#include <stdexcept>
#include <string>

namespace tq8031sim {

/// The link could not be made; the message names the path and the cause.
class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Creates `link_path` pointing to `target` for its lifetime and removes it afterwards,
/// unless the link was pointed elsewhere meanwhile (by a newer simulator).
class PortLink {
 public:
  /// An existing symbolic link is replaced when it dangles or points to a pseudo-terminal
  /// slave (a link a simulator left behind); anything else at `link_path` (a regular file,
  /// a directory, a link to one of those or to another device) is refused with LinkError.
  /// The new link replaces the old one atomically, so that a master reopening the path
  /// finds either the old link or the new one.
  PortLink(std::string link_path, std::string target);
  ~PortLink();
  PortLink(const PortLink&) = delete;
  PortLink& operator=(const PortLink&) = delete;

  const std::string& path() const { return link_path_; }

 private:
  std::string link_path_;
  std::string target_;
};

/// True when `path` names a pseudo-terminal slave device (/dev/pts/N or a node of
/// another devpts mount).
bool IsPseudoTerminalSlave(const std::string& path);

}  // namespace tq8031sim
