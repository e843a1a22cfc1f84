// The files an operator names, read and written so that a wrong name costs an error
// message and never a file: configuration is read only from a regular file of bounded
// size (a device such as /dev/zero never ends), and the host's output files are created
// or replaced only where a regular file or nothing is (a device node, a directory or
// another program's files are never turned into a metrics file).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

/// The most a configuration file (site file, device configuration, register map,
/// record layout) may hold.
inline constexpr std::uint64_t kMaxConfigFileBytes = 16u << 20;

/// Reads all of `path`, a regular file of at most `max_bytes`. False and `why` (what is
/// wrong, without the path) otherwise; a FIFO or a device is not waited on.
bool ReadBoundedFile(const std::string& path, std::uint64_t max_bytes, std::string& text,
                     std::string& why);

/// Why a file holding a secret (`holds`: "password hashes", "a private key") with this
/// mode and owner must not be read by `reader`: it is not a regular file, it is another
/// user's (root may read any owner's, and a file of root's may be read by anyone allowed
/// to open it), or group or others may read, write or run it, as ssh asks of its keys.
/// Empty when it may be read. Pure, so every mode is tested without a file.
std::string SecretFileModeProblem(mode_t mode, uid_t owner, uid_t reader, const std::string& holds);

/// Reads a secret file of at most `max_bytes`: never through a symbolic link, a FIFO
/// not waited on, and only when SecretFileModeProblem allows it for this process's user.
/// False and `why` (without the path); `missing` tells a file that is not there from one
/// that is wrong.
bool ReadSecretFile(const std::string& path, std::uint64_t max_bytes, const std::string& holds,
                    std::string& text, std::string& why, bool* missing = nullptr);

/// How an output file may be written: appended to (records, trace), where a FIFO is a
/// pipe to a reader and is taken too, or replaced whole by a rename (metrics).
enum class OutputUse { kAppend, kReplace };

/// Why `path` cannot be an output file: something other than a regular file or nothing
/// (or, for kAppend, a FIFO) is there, or a symbolic link to anything but that. Empty
/// when it can be one. A link the operator named is followed.
std::string OutputPathProblem(const std::string& path, OutputUse use);

/// Opens `path` for appending, creating it when nothing is there; the last component is
/// never followed unless `path` itself is the link the operator named, and the opened
/// file must pass OutputPathProblem's rule. A FIFO waits for its reader (a signal
/// interrupts the wait). -1 and `why` otherwise.
int OpenForAppend(const std::string& path, std::string& why);

/// Writes `text` to PATH.tmp, created afresh (never through a link, never a leftover
/// other than a regular file), then renames it over `path`, which must be a regular
/// file or nothing; a link the operator named is followed to its file. False and `why`.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& why);

/// True when `a` and `b` name one file: the same device and inode when both exist,
/// else the same path once "." , ".." and links in the folders are resolved.
bool SameFile(const std::string& a, const std::string& b);

/// A file the host is given on its command line, by the option that names it.
struct NamedFile {
  std::string option;  ///< "--metrics"
  std::string path;
};

/// Checks the output files against what is at their paths and against the files the
/// host reads or keeps (`kept`: the site file, the history...) and each other: an output
/// file must never be one of them. False and `error` naming the option and the path.
bool CheckOutputFiles(const std::vector<NamedFile>& appended,
                      const std::vector<NamedFile>& replaced, const std::vector<NamedFile>& kept,
                      std::string& error);
