// The web root's files as the console serves them: each with its entity tag, its links to
// the root's own /static files carrying the root's version, and the cache rule of the URL
// it is asked for. A reload then asks again for the page alone (answered 304 while it is
// unchanged); its styles and scripts, named with the version, stay in the browser's
// cache until the next installation changes them. Pure: no I/O, no libmicrohttpd.
#pragma once

#include <map>
#include <string>

/// The cache rule of a file kept until the version changes.
inline constexpr char kCacheImmutable[] = "max-age=31536000, immutable";
/// The cache rule of everything else served from the root: kept, but asked again each
/// time with its entity tag.
inline constexpr char kCacheRevalidate[] = "no-cache";

/// One version of the whole root, from every file's path and bytes: it changes whenever
/// any file does.
std::string RootVersion(const std::map<std::string, std::string>& files);

/// The entity tag of `body`, quoted as it goes in the header ("\"1f0c...\"").
std::string EntityTag(const std::string& body);

/// `text` (the file at `path`) with each of its links to a file of `files` under
/// /static given "?v=VERSION": in a page (.html) the `href="/static/NAME"` and
/// `src="/static/NAME"`, in a script under /static its imports `from './NAME'`. Other
/// files, and links to files not in the root, are left as they are.
std::string VersionLinks(const std::string& path, const std::string& text,
                         const std::map<std::string, std::string>& files,
                         const std::string& version);

/// Whether an If-None-Match header names `etag` (a list, weak tags, or "*").
bool NoneMatchNames(const std::string& header, const std::string& etag);

/// Whether the file at `path`, asked for with `asked_version` (the "v" argument, "" when
/// none), may be kept without asking again: a /static file named with the current version.
bool KeptUntilChanged(const std::string& path, const std::string& asked_version,
                      const std::string& version);
