/*
 * Pure string work for serving the web root. RootVersion hashes the whole root into one version,
 * VersionLinks writes that version into the links between the root's own files, and
 * KeptUntilChanged later compares it with the one a request brings back. NoneMatchNames looks for
 * a tag made by EntityTag among those a browser sends. Files are looked up by URL path, such as
 * /static/app.js, in the map passed in.
 */
#include "static_files.h"

#include <sodium.h>

#include <array>
#include <cstring>

namespace {

constexpr char kStatic[] = "/static/";

bool EndsWith(const std::string& text, const char* tail) {
  const std::size_t n = std::strlen(tail);
  // The size test must come first: for a text shorter than the tail the subtraction would wrap
  // round.
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Every occurrence of `lead` + NAME + `tail` in `text`, for each NAME of `names`, with
// "?v=VERSION" put before the tail.
std::string AppendVersion(const std::string& text, const std::string& lead, const char* tail,
                          const std::map<std::string, std::string>& files,
                          const std::string& version) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at)) {
    const std::size_t name_at = at + lead.size();
    const std::size_t end = text.find(tail, name_at);
    // The search resumes just after this lead, so a skipped link cannot be found again. `from` is
    // the first byte not yet copied and moves only when a version is put in.
    at = name_at;
    if (end == std::string::npos) break;
    const std::string name = text.substr(name_at, end - name_at);
    // A name that already has a query or fragment, runs over a line end or is not in the root
    // stays untouched; its text is copied with the next piece.
    if (name.find_first_of("?#\n") != std::string::npos || files.count(kStatic + name) == 0) {
      continue;
    }
    // With version 12ab, href="/static/a.css" is copied up to its closing quote, gets ?v=12ab, and
    // the quote itself opens the next piece.
    out.append(text, from, end - from);
    out += "?v=" + version;
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace

std::string RootVersion(const std::map<std::string, std::string>& files) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 8);
  // The map iterates in path order, so the same files give the same version however they were
  // inserted.
  for (const auto& [path, body] : files) {
    // Each part's length before it, so that no two roots hash the same bytes.
    for (const std::string* part : {&path, &body}) {
      const unsigned long long n = part->size();
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&n), sizeof n);
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(part->data()),
                                part->size());
    }
  }
  std::array<unsigned char, 8> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return Hex(hash.data(), hash.size());
}

std::string EntityTag(const std::string& body) {
  std::array<unsigned char, 12> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(body.data()),
                     body.size(), nullptr, 0);
  return "\"" + Hex(hash.data(), hash.size()) + "\"";
}

std::string VersionLinks(const std::string& path, const std::string& text,
                         const std::map<std::string, std::string>& files,
                         const std::string& version) {
  if (EndsWith(path, ".html")) {
    std::string out = AppendVersion(text, "href=\"/static/", "\"", files, version);
    // The second pass works on the first one's result, so a page gets both kinds of link
    // versioned.
    return AppendVersion(out, "src=\"/static/", "\"", files, version);
  }
  if (path.rfind(kStatic, 0) == 0 && (EndsWith(path, ".js") || EndsWith(path, ".mjs"))) {
    return AppendVersion(text, "from './", "'", files, version);
  }
  return text;
}

bool NoneMatchNames(const std::string& header, const std::string& etag) {
  std::size_t at = 0;
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t' || header[at] == ',')) {
      ++at;
    }
    if (at >= header.size()) break;
    if (header[at] == '*') return true;
    // The comparison is weak (RFC 9110 13.1.2): "W/" is left out on both sides.
    if (header.compare(at, 2, "W/") == 0) at += 2;
    // After a bare "W/" at the header's end `at` equals the size; a const string yields a NUL
    // there, so this returns false.
    if (header[at] != '"') return false;  // not a list of tags: nothing matches
    const std::size_t close = header.find('"', at + 1);
    if (close == std::string::npos) return false;
    if (header.compare(at, close + 1 - at, etag) == 0) return true;
    at = close + 1;
  }
  return false;
}

bool KeptUntilChanged(const std::string& path, const std::string& asked_version,
                      const std::string& version) {
  // The test for an empty version keeps a plain request revalidating even if `version` were empty
  // too.
  return path.rfind(kStatic, 0) == 0 && !asked_version.empty() && asked_version == version;
}
