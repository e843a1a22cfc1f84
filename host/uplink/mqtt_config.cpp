/*
 * Reads, completes and checks the MQTT settings. ReadMqttSection comes first: it holds the site
 * file's section against the schema, copies the members that are given over what the settings
 * already hold, resolves file paths and has the URL split into TLS flag, host and port.
 * CompleteMqttSettings must run after that, since it fills in what is still empty and judges
 * members against each other. The secret-file functions stand apart and judge an opened file by
 * its descriptor before its content is used. Refusals come back as false with a text for a person
 * or as findings at the member's path.
 */
#include "mqtt_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "log.h"
#include "sparkplug_ids.h"

namespace {

// Bytes in one level, not in the whole prefix: IsTopicPrefix applies it to each level separately.
constexpr std::size_t kMaxTopicLevel = 256;
constexpr std::size_t kMaxSecret = 4096;
// The keep-alive field of an MQTT CONNECT packet is 16 bits wide.
constexpr int kMaxKeepalive = 65535;

// Joins without adding a separator, so `folder` must bring its own trailing slash: "/etc/x/" and
// "pw" give "/etc/x/pw". An empty path stays empty because CompleteMqttSettings reads empty as
// "not given".
std::string Resolve(const std::string& folder, const std::string& path) {
  return path.empty() || path[0] == '/' ? path : folder + path;
}

// The site file's "mqtt" object; the URL's form and the pairing of files are checked when
// the settings are made whole.
const SchemaNode kText = TextNode();
const SchemaNode kAnyText = TextNode(false);
const SchemaNode kKeepalive = IntegerNode(5, kMaxKeepalive);
const SchemaNode kQos = IntegerNode(0, 1);
const SchemaNode kBacklogRate = NumberNode(1, 10000);
// The defaults named in these texts set nothing. ParseMqttUrl applies the one for the port,
// CompleteMqttSettings those for the client id and the prefix, so a change has to be made in both
// places.
const SchemaNode kMqtt = ObjectNode({
    {"url", &kText, false,
     "mqtt://HOST[:PORT] (default port 1883) or mqtts://HOST[:PORT] (TLS, the broker's "
     "certificate verified; default 8883); IPv6 hosts in brackets; --mqtt overrides it"},
    {"client_id", &kText, false, "the MQTT client id (default: the host name)"},
    {"topic_prefix", &kText, false,
     "the topics' first levels, without wildcards (default: qrx/<client id>)"},
    {"keepalive_s", &kKeepalive, false,
     "seconds between keep-alive pings (default 30); also how long the connect and the "
     "login may take together, at most 30 s"},
    {"qos", &kQos, false,
     "the QoS of records: 1 (default; delivered once the broker acknowledges) or 0 (sent "
     "once, counted as delivered)"},
    {"username", &kText, false, "the login's user name"},
    {"password_file", &kText, false,
     "a file holding the login's password, readable by its owner only (chmod 600); the "
     "password never appears in a message"},
    {"ca_file", &kText, false,
     "TLS: the certificate authorities the broker's certificate must verify against "
     "(default: the system's)"},
    {"cert_file", &kText, false, "TLS: a client certificate; with key_file"},
    {"key_file", &kText, false,
     "TLS: the client certificate's private key, readable by its owner only; with cert_file"},
    {"backlog_rate", &kBacklogRate, false,
     "records a second sent from the backlog after an outage, at most (default 50)"},
    {"profile", &kText, false,
     "what the uplink publishes: \"default\" (JSON records, status and control topics under "
     "the prefix) or \"sparkplug\" (Sparkplug B under spBv1.0/<group_id>)"},
    {"group_id", &kText, false,
     "Sparkplug: the node's group id, 1 to 64 bytes without '/', '+', '#' or a control "
     "character; with \"profile\": \"sparkplug\" only"},
    {"edge_node_id", &kText, false,
     "Sparkplug: the node's edge node id, the same rules as group_id"},
    {"comment", &kAnyText, false, "free text for whoever edits the file; qrxhost ignores it"},
});

// A member the schema passed, where it is given.
void Take(const Json::Value& section, const char* key, std::string& out) {
  // An absent member leaves `out` untouched, which is how a default already in the settings
  // survives.
  if (section.isMember(key)) out = section[key].asString();
}
void Take(const Json::Value& section, const char* key, int& out) {
  if (section.isMember(key)) out = section[key].asInt();
}
void Take(const Json::Value& section, const char* key, double& out) {
  if (section.isMember(key)) out = section[key].asDouble();
}

// At most five digits means the value cannot pass 99999, so the int cannot overflow before the
// range is checked. `port` is written only on success, and leading zeros are accepted: "01883"
// gives 1883.
bool ParsePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

// Checked on the descriptor, so the file judged is the file read.
bool CheckOwnerOnly(int fd, const std::string& path, const std::string& what, std::string& error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  // The openers use O_NONBLOCK, so a FIFO or a device can get this far; it is turned away here
  // before anything is read.
  if (!S_ISREG(st.st_mode)) {
    error = what + " " + path + " is not a regular file";
    return false;
  }
  // One bit for group or others is enough to refuse: 0640 leaves 0040 under the mask, while 0600
  // and 0400 leave nothing.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = what + " " + path + " can be read or written by group or others (mode " + mode +
            "); make it readable by its owner only (chmod 600)";
    return false;
  }
  return true;
}

// "profile" and the Sparkplug ids, each refusal at its member.
bool ReadProfile(const Json::Value& section, const std::string& path, MqttSettings& s,
                 std::vector<Finding>& findings) {
  // Returns false in every case, so a caller can either return it at once or store it in `ok` and
  // carry on.
  const auto refuse = [&](const char* member, const std::string& why) {
    findings.push_back({Finding::Severity::kError, MemberPath(path, member), why});
    return false;
  };
  std::string profile = "default";
  Take(section, "profile", profile);
  if (profile == "sparkplug") {
    s.profile = MqttProfile::kSparkplug;
  } else if (profile != "default") {
    return refuse("profile",
                  "must be \"default\" or \"sparkplug\", not \"" + EscapeText(profile) + "\"");
  }
  // A refused id does not end the loop, so one run reports the problems of both ids.
  bool ok = true;
  for (const char* member : {"group_id", "edge_node_id"}) {
    const bool given = section.isMember(member);
    if (s.profile != MqttProfile::kSparkplug) {
      if (given) ok = refuse(member, "is a Sparkplug id: it needs \"profile\": \"sparkplug\"");
      continue;
    }
    if (!given) {
      ok = refuse(member,
                  "is missing: the sparkplug profile needs the node's group_id and "
                  "edge_node_id");
      continue;
    }
    const std::string id = section[member].asString();
    // An empty answer means the id is acceptable; otherwise the text continues the sentence after
    // "it".
    const std::string problem = sparkplug::IdProblem(id);
    if (!problem.empty()) {
      ok = refuse(member, "\"" + EscapeText(id) + "\" cannot be a Sparkplug id: it " + problem);
      continue;
    }
    (std::string(member) == "group_id" ? s.group_id : s.edge_node_id) = id;
  }
  return ok;
}

}  // namespace

std::string MqttSettings::BrokerKey() const {
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

bool ParseMqttUrl(const std::string& url, MqttSettings& s, std::string& error) {
  const auto fail = [&](const std::string& why) {
    error = "MQTT URL '" + url + "' " + why;
    return false;
  };
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    s.tls = false;
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    s.tls = true;
    rest = url.substr(8);
  } else {
    return fail("must start with mqtt:// or mqtts://");
  }
  if (rest.find_first_of("@/?#") != std::string::npos) {
    return fail("must be only a host and a port (the login goes in the site file)");
  }
  std::string host, port_text;
  bool port_given = false;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return fail("has an IPv6 address without its ']'");
    // For "[::1]:8883" the bracket closes at index 4, so three characters, "::1", are the host and
    // ":8883" is left over.
    host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty() && after[0] != ':') return fail("has text after the IPv6 address");
    if (!after.empty()) {
      port_text = after.substr(1);
      port_given = true;
    }
    // Tests the characters only; whether they form a real address is not decided here.
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return fail("has an invalid IPv6 address");
    }
  } else {
    // Searching from the end makes an unbracketed IPv6 address show itself: "fe80::1" leaves the
    // host "fe80:", whose remaining colon is refused below.
    const auto colon = rest.rfind(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = rest.substr(colon + 1);
      // Kept apart from the text so that "host:" is refused for its empty port instead of quietly
      // getting the default.
      port_given = true;
    }
    if (host.find(':') != std::string::npos) return fail("needs brackets around an IPv6 address");
    for (const char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
      if (!ok) return fail("has a host name with a character it cannot have");
    }
  }
  if (host.empty()) return fail("has no host");
  int port = s.tls ? 8883 : 1883;
  if (port_given) {
    if (!ParsePort(port_text, port)) return fail("needs a port from 1 to 65535");
  }
  s.host = host;
  s.port = port;
  return true;
}

const SchemaNode& MqttSchema() { return kMqtt; }

bool ReadMqttSection(const Json::Value& section, const std::string& folder, MqttSettings& s,
                     std::vector<Finding>& findings, const std::string& path) {
  // The list may already hold the caller's findings; only errors added from here on stop the
  // reading, and lesser findings do not.
  const std::size_t before = findings.size();
  CheckAgainstSchema(section, kMqtt, path, findings);
  for (std::size_t i = before; i < findings.size(); ++i) {
    if (findings[i].severity == Finding::Severity::kError) return false;
  }
  std::string url;
  Take(section, "url", url);
  Take(section, "client_id", s.client_id);
  Take(section, "topic_prefix", s.topic_prefix);
  Take(section, "keepalive_s", s.keepalive_s);
  Take(section, "qos", s.qos);
  Take(section, "username", s.username);
  Take(section, "password_file", s.password_file);
  Take(section, "ca_file", s.ca_file);
  Take(section, "cert_file", s.cert_file);
  Take(section, "key_file", s.key_file);
  Take(section, "backlog_rate", s.backlog_rate);
  if (!ReadProfile(section, path, s, findings)) return false;
  s.password_file = Resolve(folder, s.password_file);
  s.ca_file = Resolve(folder, s.ca_file);
  s.cert_file = Resolve(folder, s.cert_file);
  s.key_file = Resolve(folder, s.key_file);
  std::string error;
  // A missing URL is no error at this point, because --mqtt may still supply the host;
  // CompleteMqttSettings insists on one.
  if (!url.empty() && !ParseMqttUrl(url, s, error)) {
    findings.push_back({Finding::Severity::kError, MemberPath(path, "url"), error});
    return false;
  }
  return true;
}

// The order matters: the default prefix is built from the client id, so the id is settled and
// checked first. A host named "rx1" with nothing else set gives the id "rx1" and the prefix
// "qrx/rx1".
bool CompleteMqttSettings(MqttSettings& s, std::string& error) {
  if (s.host.empty()) {
    error = "MQTT needs a broker: \"url\" in the site file's \"mqtt\" or --mqtt URL";
    return false;
  }
  if (s.client_id.empty()) {
    // Zeroed and offered one byte short, so the name is terminated even if gethostname cuts it
    // off.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
      error = "MQTT: cannot read the host name for the client id; set \"client_id\"";
      return false;
    }
    s.client_id = name;
  }
  // The id has to be a valid topic level because it becomes one in the default prefix. The product
  // allows 184 bytes, tighter than the limit for a level.
  if (!IsTopicLevel(s.client_id) || s.client_id.size() > 23 * 8) {
    error = "MQTT client id '" + s.client_id +
            "' cannot be used: it must be UTF-8 without '/', '+', '#' (set \"client_id\")";
    return false;
  }
  if (s.topic_prefix.empty()) s.topic_prefix = "qrx/" + s.client_id;
  if (!IsTopicPrefix(s.topic_prefix)) {
    error = "MQTT topic prefix '" + s.topic_prefix +
            "' must be topic levels joined by '/', without '+', '#', an empty level or a "
            "leading '$'";
    return false;
  }
  // True when exactly one of the two is given.
  if (s.cert_file.empty() != s.key_file.empty()) {
    error = "MQTT: a client certificate needs both \"cert_file\" and \"key_file\"";
    return false;
  }
  // A key file needs no test of its own: without a certificate it was already refused above.
  if (!s.tls && (!s.ca_file.empty() || !s.cert_file.empty())) {
    error = "MQTT: certificates are given but the URL is not mqtts://";
    return false;
  }
  if (!s.password_file.empty() && s.username.empty()) {
    error = "MQTT: \"password_file\" needs a \"username\"";
    return false;
  }
  return true;
}

bool IsTopicLevel(const std::string& text) {
  if (text.empty() || text.size() > kMaxTopicLevel) return false;
  // The explicit length 4 keeps the NUL in the set; built from the bare literal, the string would
  // end before it.
  if (text.find_first_of(std::string("/+#\0", 4)) != std::string::npos) return false;
  return IsUtf8(text);
}

// Topics starting with '$' are set aside for the broker's own use, hence the refusal. Each piece
// between slashes must be a valid level, so "a//b", "/a" and "a/" all fail on an empty one.
bool IsTopicPrefix(const std::string& text) {
  if (text.empty() || text[0] == '$') return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    if (!IsTopicLevel(text.substr(start, slash == std::string::npos ? slash : slash - start))) {
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// `secret` is written only when every check has passed; on failure it keeps its old value.
bool ReadSecretFile(const std::string& path, const std::string& what, std::string& secret,
                    std::string& error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = what + " " + path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  bool ok = CheckOwnerOnly(fd, path, what, error);
  std::string text;
  char buffer[512];
  // Not entered when the owner check failed, so a refused file is never read.
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = what + " " + path + ": cannot read: " + std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (text.size() + static_cast<std::size_t>(n) > kMaxSecret) {
      // Tested before appending, so `text` never grows past the limit. The line ending counts too:
      // 4096 bytes with it still pass.
      error = what + " " + path + " is longer than " + std::to_string(kMaxSecret) + " bytes";
      ok = false;
    } else {
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Every outcome after a successful open comes through here, so the descriptor is closed exactly
  // once.
  close(fd);
  if (!ok) return false;
  // Takes off one line ending, newline first so that "pw\r\n" also becomes "pw". Other white space
  // stays as part of the secret, and of "pw\n\n" one newline remains, which is refused below.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    error = what + " " + path + " is empty";
    return false;
  }
  if (text.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
    error = what + " " + path + " must hold one line";
    return false;
  }
  secret = std::move(text);
  return true;
}

// Applies the same test as ReadSecretFile without reading the content. The open itself also shows
// that this process may read the file.
bool CheckPrivateFile(const std::string& path, const std::string& what, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = what + " " + path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  const bool ok = CheckOwnerOnly(fd, path, what, error);
  close(fd);
  return ok;
}
