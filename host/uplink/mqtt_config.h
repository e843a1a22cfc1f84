// Where the uplink sends records and how it logs in: the site file's "mqtt" object
// and --mqtt URL, checked before anything starts.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

#include "json_schema.h"

/// What the uplink publishes: today's JSON topics, or Sparkplug B.
enum class MqttProfile { kDefault, kSparkplug };

struct MqttSettings {
  std::string host;
  int port = 1883;
  bool tls = false;          ///< mqtts://: TLS, the broker's certificate verified
  std::string client_id;     ///< empty: the host name
  std::string topic_prefix;  ///< empty: "qrx/<client id>"
  int keepalive_s = 30;
  int qos = 1;  ///< for records: 0 or 1 (1: the cursor follows PUBACKs)
  std::string username;
  std::string password_file;        ///< the password itself is read at start, never stored here
  std::string ca_file;              ///< empty with TLS: the system's certificate authorities
  std::string cert_file, key_file;  ///< a client certificate, both or neither
  double backlog_rate = 50;         ///< records a second sent from the backlog, at most
  MqttProfile profile = MqttProfile::kDefault;
  std::string group_id, edge_node_id;  ///< Sparkplug: the node's ids (IdProblem passed)
  std::string host_version;            ///< Sparkplug: what the node's birth says of the host

  /// The broker as the outbox cursor knows it: "mqtt://HOST:PORT" or "mqtts://HOST:PORT".
  std::string BrokerKey() const;
};

/// "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" (IPv6 hosts in brackets); default
/// ports 1883 and 8883. False and `error` naming what is wrong otherwise.
bool ParseMqttUrl(const std::string& url, MqttSettings& settings, std::string& error);

/// The members the site file's "mqtt" object may hold, their types and ranges.
const SchemaNode& MqttSchema();

/// Reads the site file's "mqtt" object into `settings`, once it passes MqttSchema;
/// relative file paths are taken from `folder`. False with what is wrong appended to
/// `findings`, each at its path under `path`.
bool ReadMqttSection(const Json::Value& section, const std::string& folder, MqttSettings& settings,
                     std::vector<Finding>& findings, const std::string& path = "mqtt");

/// Fills the defaults (client id from the host name, prefix from the client id) and
/// checks the whole: a URL given, topic levels without wildcards, cert and key paired.
bool CompleteMqttSettings(MqttSettings& settings, std::string& error);

/// True when `text` can stand as one level of a topic: not empty, no '/', '+', '#'
/// or NUL, valid UTF-8, at most 256 bytes.
bool IsTopicLevel(const std::string& text);
/// True for a topic prefix: one or more topic levels joined by '/', not starting with '$'.
bool IsTopicPrefix(const std::string& text);

/// Reads a secret (a password) from `path`: the file must be a regular file that
/// neither group nor others can read or write; one trailing line end is dropped.
/// `what` names the secret in messages; the secret never appears in one.
bool ReadSecretFile(const std::string& path, const std::string& what, std::string& secret,
                    std::string& error);

/// Refuses a private key file that group or others can read (it is not read here:
/// the TLS library loads it).
bool CheckPrivateFile(const std::string& path, const std::string& what, std::string& error);
