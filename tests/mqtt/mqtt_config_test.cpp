// The uplink's settings: URLs, the site file's "mqtt" object, topic levels and the
// secret files a login reads.
#include "mqtt_config.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>

#include <fstream>
#include <ostream>

#include "json_text.h"
#include "temp_dir.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// host, port and tls are compared when ok is true, error_part when it is false; the members not
// compared are fillers.
struct UrlCase {
  const char* url;
  bool ok;
  const char* host;
  int port;
  bool tls;
  const char* error_part;
};
// googletest finds this by argument lookup and prints the URL for a failing row; without it the
// row would appear as the raw bytes of the struct.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class MqttUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(MqttUrl, ParsesHostPortAndSchemeOrNamesTheFault) {
  const UrlCase& c = GetParam();
  MqttSettings s;
  std::string error;
  // Stops the row on a wrong verdict, since the settings mean nothing after a failed parse and the
  // error means nothing after a good one.
  ASSERT_EQ(ParseMqttUrl(c.url, s, error), c.ok) << error;
  if (c.ok) {
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.tls, c.tls);
  } else {
    EXPECT_TRUE(Contains(error, c.error_part)) << error;
    EXPECT_TRUE(Contains(error, c.url)) << error;
  }
}

// A missing port follows the scheme: 1883 for mqtt, 8883 for mqtts. 0 and 65536 lie just outside
// the valid ports, and an empty port after the colon is a fault, not the default. An IPv6 address
// needs brackets, which are stripped from host: in ::1:1883 the port could not be told from the
// address.
INSTANTIATE_TEST_SUITE_P(
    Table, MqttUrl,
    ::testing::Values(UrlCase{"mqtt://127.0.0.1:1884", true, "127.0.0.1", 1884, false, ""},
                      UrlCase{"mqtt://broker.site", true, "broker.site", 1883, false, ""},
                      UrlCase{"mqtts://broker.site", true, "broker.site", 8883, true, ""},
                      UrlCase{"mqtts://[::1]:9000", true, "::1", 9000, true, ""},
                      UrlCase{"mqtt://[::1]", true, "::1", 1883, false, ""},
                      UrlCase{"http://broker:1883", false, "", 0, false, "mqtt://"},
                      UrlCase{"mqtt://", false, "", 0, false, "no host"},
                      UrlCase{"mqtt://host:0", false, "", 0, false, "port"},
                      UrlCase{"mqtt://host:65536", false, "", 0, false, "port"},
                      UrlCase{"mqtt://host:", false, "", 0, false, "port"},
                      UrlCase{"mqtt://host:12a", false, "", 0, false, "port"},
                      UrlCase{"mqtt://user:pw@host", false, "", 0, false, "login"},
                      UrlCase{"mqtt://host/topic", false, "", 0, false, "only a host"},
                      UrlCase{"mqtt://::1:1883", false, "", 0, false, "brackets"},
                      UrlCase{"mqtt://ho st", false, "", 0, false, "character"}));

// The folder is put before relative paths and leaves absolute ones alone: with "/srv/site/", "pw"
// becomes /srv/site/pw while /etc/ca.pem stays. The folder is passed with its closing slash. qos
// is 0 here because one left out ends up as 1, so a member that was not read would show.
TEST(MqttSection, ReadsEveryMemberAndResolvesFilesFromTheSiteFolder) {
  MqttSettings s;
  std::vector<Finding> findings;
  std::string error;
  ASSERT_TRUE(ReadMqttSection(
      ParseJson(R"({"url": "mqtts://b:8884", "client_id": "c1", "topic_prefix": "site/c1",
                "keepalive_s": 20, "qos": 0, "username": "u", "password_file": "pw",
                "ca_file": "/etc/ca.pem", "cert_file": "c.pem", "key_file": "k.pem",
                "backlog_rate": 20})"),
      "/srv/site/", s, findings))
      << (findings.empty() ? "" : FindingText(findings[0]));
  EXPECT_EQ(s.host, "b");
  EXPECT_EQ(s.port, 8884);
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.client_id, "c1");
  EXPECT_EQ(s.topic_prefix, "site/c1");
  EXPECT_EQ(s.keepalive_s, 20);
  EXPECT_EQ(s.qos, 0);
  EXPECT_EQ(s.password_file, "/srv/site/pw");
  EXPECT_EQ(s.ca_file, "/etc/ca.pem");
  EXPECT_EQ(s.cert_file, "/srv/site/c.pem");
  EXPECT_EQ(s.backlog_rate, 20);
  // Settings are read first and completed second. This set has cert_file with key_file, ca_file
  // with an mqtts URL and password_file with a username, pairs that the fault table below refuses
  // when one half is missing.
  EXPECT_TRUE(CompleteMqttSettings(s, error)) << error;
  EXPECT_EQ(s.BrokerKey(), "mqtts://b:8884");
}

struct SectionCase {
  const char* json;
  const char* error_part;
};
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.json; }

class MqttSectionFault : public ::testing::TestWithParam<SectionCase> {};

// A fault may surface in either step, so the row passes if reading or completing refuses the
// section. Reading reports through findings, completing through one string; both end up in error,
// where error_part is looked for.
TEST_P(MqttSectionFault, IsRefusedNamingTheMember) {
  MqttSettings s;
  std::vector<Finding> findings;
  std::string error;
  bool ok = ReadMqttSection(ParseJson(GetParam().json), "", s, findings);
  for (const Finding& f : findings) error += FindingText(f) + "\n";
  if (ok) ok = CompleteMqttSettings(s, error);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Contains(error, GetParam().error_part)) << error;
}

// "pasword_file" is misspelled on purpose: an unknown member is a fault, so a typing error cannot
// silently drop a login. Types are strict as well: "1" is no qos and 1.5 no keep-alive. Sparkplug
// ids are judged together with the profile: both are needed with "sparkplug", and either one is
// refused without it.
INSTANTIATE_TEST_SUITE_P(
    Table, MqttSectionFault,
    ::testing::Values(
        SectionCase{R"({"url": "mqtt://b", "pasword_file": "x"})", "mqtt.pasword_file"},
        SectionCase{R"({"url": "mqtt://b", "qos": 2})", "mqtt.qos"},
        SectionCase{R"({"url": "mqtt://b", "qos": "1"})", "mqtt.qos"},
        SectionCase{R"({"url": "mqtt://b", "keepalive_s": 1.5})", "mqtt.keepalive_s"},
        SectionCase{R"({"url": "mqtt://b", "keepalive_s": 0})", "mqtt.keepalive_s"},
        SectionCase{R"({"url": "mqtt://b", "backlog_rate": 0})", "mqtt.backlog_rate"},
        SectionCase{R"({"url": 5})", "mqtt.url"}, SectionCase{R"({"url": "tcp://b"})", "mqtt.url"},
        SectionCase{R"({"client_id": "c"})", "needs a broker"},
        SectionCase{R"({"url": "mqtt://b", "client_id": "a/b"})", "client id"},
        SectionCase{R"({"url": "mqtt://b", "client_id": "c", "topic_prefix": "qrx/#"})", "prefix"},
        SectionCase{R"({"url": "mqtt://b", "client_id": "c", "topic_prefix": "qrx//c"})", "prefix"},
        SectionCase{R"({"url": "mqtt://b", "client_id": "c", "topic_prefix": "$SYS/c"})", "prefix"},
        SectionCase{R"({"url": "mqtts://b", "client_id": "c", "cert_file": "c.pem"})", "both"},
        SectionCase{R"({"url": "mqtt://b", "client_id": "c", "ca_file": "ca.pem"})", "mqtts://"},
        SectionCase{R"({"url": "mqtt://b", "client_id": "c", "password_file": "p"})", "username"},
        SectionCase{R"([1])", "object"},
        // The profile and the Sparkplug ids, each at its member and saying why.
        SectionCase{R"({"url": "mqtt://b", "profile": "sparkplugb"})",
                    "mqtt.profile: must be \"default\" or \"sparkplug\", not \"sparkplugb\""},
        SectionCase{R"({"url": "mqtt://b", "profile": 1})", "mqtt.profile"},
        SectionCase{R"({"url": "mqtt://b", "profile": "sparkplug", "edge_node_id": "e"})",
                    "mqtt.group_id: is missing"},
        SectionCase{R"({"url": "mqtt://b", "profile": "sparkplug", "group_id": "g"})",
                    "mqtt.edge_node_id: is missing"},
        SectionCase{R"({"url": "mqtt://b", "profile": "sparkplug", "group_id": "a/b",
                        "edge_node_id": "e"})",
                    "mqtt.group_id: \"a/b\" cannot be a Sparkplug id: it holds '/'"},
        SectionCase{R"({"url": "mqtt://b", "profile": "sparkplug", "group_id": "g",
                        "edge_node_id": "e+"})",
                    "mqtt.edge_node_id: \"e+\" cannot be a Sparkplug id: it holds '+'"},
        SectionCase{R"({"url": "mqtt://b", "profile": "sparkplug", "group_id": "g",
                        "edge_node_id": ""})",
                    "mqtt.edge_node_id"},
        SectionCase{R"({"url": "mqtt://b", "group_id": "g"})",
                    "mqtt.group_id: is a Sparkplug id: it needs \"profile\": \"sparkplug\""},
        SectionCase{R"({"url": "mqtt://b", "profile": "default", "edge_node_id": "e"})",
                    "mqtt.edge_node_id: is a Sparkplug id"}));

// Leaving the profile out gives the same result as writing "default", with both ids empty. The
// space in "plant 1" is allowed, while the fault table refuses '/' and '+', which have a meaning
// of their own in MQTT topics.
TEST(MqttSection, TheProfileIsTheDefaultUnlessTheSiteSaysSparkplugWithItsIds) {
  struct Case {
    const char* json;
    MqttProfile profile;
    const char *group, *edge;
  };
  const Case cases[] = {
      {R"({"url": "mqtt://b"})", MqttProfile::kDefault, "", ""},
      {R"({"url": "mqtt://b", "profile": "default"})", MqttProfile::kDefault, "", ""},
      {R"({"url": "mqtt://b", "profile": "sparkplug", "group_id": "plant 1",
           "edge_node_id": "edge-1"})",
       MqttProfile::kSparkplug, "plant 1", "edge-1"},
  };
  for (const Case& c : cases) {
    MqttSettings s;
    std::vector<Finding> findings;
    ASSERT_TRUE(ReadMqttSection(ParseJson(c.json), "", s, findings)) << c.json;
    EXPECT_EQ(s.profile, c.profile) << c.json;
    EXPECT_EQ(s.group_id, c.group) << c.json;
    EXPECT_EQ(s.edge_node_id, c.edge) << c.json;
  }
}

// The URL is all that is given, so the rest comes from CompleteMqttSettings: on a machine named
// edge7, client_id is edge7 and topic_prefix is qrx/edge7. The machine's name must itself be a
// valid client id for this test to pass.
TEST(MqttDefaults, ClientIdIsTheHostNameAndThePrefixFollowsIt) {
  MqttSettings s;
  std::string error;
  ASSERT_TRUE(ParseMqttUrl("mqtt://127.0.0.1", s, error));
  ASSERT_TRUE(CompleteMqttSettings(s, error)) << error;
  // gethostname need not terminate a name it cuts short; the zeroed buffer and the size of one
  // less keep the last byte zero.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  EXPECT_EQ(s.client_id, name);
  EXPECT_EQ(s.topic_prefix, std::string("qrx/") + name);
  EXPECT_EQ(s.qos, 1);
}

// A level is one piece of a topic, so '/' and the wildcards are refused in it, and "\xc3" is a
// two-byte character cut after its first byte. The text with a zero in the middle is built with
// its length, or it would test just "a". A prefix may hold several levels, but no empty one:
// "qrx/" ends in one and "/qrx" begins with one.
TEST(TopicLevel, RefusesWildcardsSeparatorsNulAndBadUtf8) {
  EXPECT_TRUE(IsTopicLevel("boiler"));
  EXPECT_TRUE(IsTopicLevel("pump 2 \xc3\xa9"));
  EXPECT_FALSE(IsTopicLevel(""));
  EXPECT_FALSE(IsTopicLevel("a/b"));
  EXPECT_FALSE(IsTopicLevel("a+"));
  EXPECT_FALSE(IsTopicLevel("#"));
  EXPECT_FALSE(IsTopicLevel(std::string("a\0b", 3)));
  EXPECT_FALSE(IsTopicLevel("\xc3"));
  EXPECT_FALSE(IsTopicLevel("\xff"));
  EXPECT_FALSE(IsTopicLevel(std::string(257, 'a')));
  EXPECT_TRUE(IsTopicPrefix("qrx/site-1/c"));
  EXPECT_FALSE(IsTopicPrefix("qrx/"));
  EXPECT_FALSE(IsTopicPrefix("/qrx"));
}

class SecretFile : public ::testing::Test {
 protected:
  // Each call rewrites the same path, so an earlier secret is gone. An ordinary user cannot open a
  // 0400 file for writing again, so use that mode last in a test.
  std::string Write(const std::string& content, mode_t mode) {
    const std::string path = dir.File("secret");
    // The unnamed stream closes at the end of this statement, so the content is in the file before
    // the mode changes and before a reader opens it.
    std::ofstream(path, std::ios::trunc) << content;
    chmod(path.c_str(), mode);
    return path;
  }
  TempDir dir;
};

// The line ending is taken off, "\n" or "\r\n", and the space inside the secret stays. 0400 is as
// good as 0600: neither gives group or others any access.
TEST_F(SecretFile, OwnerOnlyFileGivesItsOneLine) {
  std::string secret, error;
  ASSERT_TRUE(ReadSecretFile(Write("s3cret pass\n", 0600), "password file", secret, error))
      << error;
  EXPECT_EQ(secret, "s3cret pass");
  ASSERT_TRUE(ReadSecretFile(Write("x\r\n", 0400), "password file", secret, error)) << error;
  EXPECT_EQ(secret, "x");
}

TEST_F(SecretFile, FileOthersCanReadIsRefusedWithoutShowingTheSecret) {
  // 0640 and 0604 open the file to the group and to others one at a time. 0620 lets the group
  // write but not read, and is refused as well.
  for (const mode_t mode : {0640, 0604, 0620, 0666}) {
    std::string secret, error;
    const std::string path = Write("hunter2\n", mode);
    EXPECT_FALSE(ReadSecretFile(path, "password file", secret, error)) << mode;
    EXPECT_TRUE(Contains(error, path)) << error;
    EXPECT_TRUE(Contains(error, "chmod 600")) << error;
    EXPECT_FALSE(Contains(error, "hunter2")) << error;
    EXPECT_TRUE(secret.empty());
  }
}

TEST_F(SecretFile, MissingEmptyAndMultiLineFilesAreRefused) {
  std::string secret, error;
  EXPECT_FALSE(ReadSecretFile(dir.File("none"), "password file", secret, error));
  EXPECT_TRUE(Contains(error, "cannot open")) << error;
  EXPECT_FALSE(ReadSecretFile(Write("", 0600), "password file", secret, error));
  EXPECT_TRUE(Contains(error, "empty")) << error;
  EXPECT_FALSE(ReadSecretFile(Write("a\nb\n", 0600), "password file", secret, error));
  EXPECT_TRUE(Contains(error, "one line")) << error;
  // A directory exists, so unlike the missing file it gets past a test for existence and needs a
  // reason of its own.
  EXPECT_FALSE(ReadSecretFile(dir.Path(), "password file", secret, error));
  EXPECT_TRUE(Contains(error, "regular file")) << error;
}

TEST_F(SecretFile, PrivateKeyReadableByOthersIsRefused) {
  std::string error;
  EXPECT_TRUE(CheckPrivateFile(Write("key", 0600), "client key", error)) << error;
  EXPECT_FALSE(CheckPrivateFile(Write("key", 0644), "client key", error));
  EXPECT_TRUE(Contains(error, "client key")) << error;
}

}  // namespace
