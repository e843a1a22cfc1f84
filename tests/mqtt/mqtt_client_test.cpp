// The MQTT client's pure pieces: why a connection ended, in words, for each way it can
// end; how long a login may take; whether a broker's first bytes can start a CONNACK.
#include "mqtt_client.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cerrno>
#include <string>

namespace {

// The words depend on the phase as well as on the code: MOSQ_ERR_TLS is a failed handshake during
// the TCP connect and the login but a plain "TLS error" once connected, and a closed stream gains
// "before the login completed" in the login rows. A non-empty tls_error is added in parentheses,
// even to a closed connection.
TEST(MqttLossReason, NamesWhatHappened) {
  struct Case {
    MqttPhase phase;
    // error_number decides the words where rc is MOSQ_ERR_ERRNO. The MOSQ_ERR_CONN_LOST row with
    // EAGAIN shows that an errno left beside another code must not change them.
    int rc, error_number;
    const char* tls_error;
    const char* reason;  // with a keep-alive of 20 s
  };
  const MqttPhase tcp = MqttPhase::kTcpConnect, login = MqttPhase::kHandshake,
                  up = MqttPhase::kConnected;
  // EHOSTUNREACH has no words of its own and falls back to the system's text, "No route to host".
  // MOSQ_ERR_NO_CONN likewise gets libmosquitto's text, and the unknown 9999 keeps its number.
  const Case cases[] = {
      // The end of the stream, as libmosquitto reports it with and without an errno.
      {up, MOSQ_ERR_CONN_LOST, 0, "", "the broker closed the connection"},
      {up, MOSQ_ERR_ERRNO, 0, "", "the broker closed the connection"},
      {login, MOSQ_ERR_CONN_LOST, EAGAIN, "",
       "the broker closed the connection before the login completed"},
      {login, MOSQ_ERR_ERRNO, 0, "", "the broker closed the connection before the login completed"},
      {up, MOSQ_ERR_ERRNO, ECONNRESET, "", "the broker reset the connection"},
      {tcp, MOSQ_ERR_ERRNO, ECONNREFUSED, "",
       "the broker's address refused the connection (nothing listens on that port)"},
      {up, MOSQ_ERR_ERRNO, ETIMEDOUT, "",
       "the connection timed out: the broker's address stopped answering"},
      {tcp, MOSQ_ERR_ERRNO, EHOSTUNREACH, "", "the connection failed: No route to host"},
      {up, MOSQ_ERR_KEEPALIVE, 0, "",
       "no answer from the broker to the keep-alive ping within 20 s"},
      {tcp, MOSQ_ERR_TIMEOUT, 0, "",
       "no answer from the broker's address: the TCP connection was not set up within 20 s"},
      {login, MOSQ_ERR_TIMEOUT, 0, "",
       "the broker accepted the connection but the login did not complete within 20 s"},
      {login, MOSQ_ERR_PROTOCOL, 0, "",
       "the broker sent bytes that are not MQTT (a packet out of place)"},
      {up, MOSQ_ERR_MALFORMED_PACKET, 0, "",
       "the broker sent bytes that are not MQTT (a malformed packet)"},
      {login, MOSQ_ERR_TLS, 0, "certificate verify failed",
       "the TLS handshake failed (certificate verify failed)"},
      {up, MOSQ_ERR_TLS, 0, "bad record mac", "TLS error (bad record mac)"},
      {login, MOSQ_ERR_CONN_LOST, 0, "unexpected eof",
       "the broker closed the connection before the login completed (unexpected eof)"},
      {tcp, MOSQ_ERR_TLS, 0, "wrong version number",
       "the TLS handshake failed (wrong version number)"},
      {tcp, MOSQ_ERR_EAI, 0, "", "the broker's host name could not be looked up"},
      {up, MOSQ_ERR_NO_CONN, 0, "", "The client is not currently connected."},
      {up, 9999, 0, "", "libmosquitto error 9999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LossReason(c.phase, c.rc, c.error_number, c.tls_error, 20), c.reason)
        << "rc " << c.rc << ", errno " << c.error_number;
  }
}

TEST(MqttLossReason, NoneIsEmptyOrLibmosquittosPlaceholder) {
  // The sweep starts above success and runs five codes past MOSQ_ERR_ALREADY_EXISTS, so unfamiliar
  // codes need usable words too. errno is 0 throughout: for MOSQ_ERR_ERRNO a plain strerror(0)
  // would read "Success" on Linux, which the last check forbids.
  for (int rc = MOSQ_ERR_NOMEM; rc <= MOSQ_ERR_ALREADY_EXISTS + 5; ++rc) {
    for (MqttPhase phase : {MqttPhase::kTcpConnect, MqttPhase::kHandshake, MqttPhase::kConnected}) {
      const std::string reason = LossReason(phase, rc, 0, "", 30);
      EXPECT_FALSE(reason.empty()) << rc;
      EXPECT_EQ(reason.find("Unknown error"), std::string::npos) << rc;
      EXPECT_EQ(reason.find("Success"), std::string::npos) << rc;
    }
  }
}

TEST(MqttHandshakeLimit, IsTheKeepAliveUpToThirtySeconds) {
  // Both sides of the bend at 30 are here: 29 gives 29, 31 gives 30. 65535 is the longest
  // keep-alive that MQTT's 16-bit field can carry, and it must not stretch the login.
  const std::pair<int, int> cases[] = {{5, 5}, {29, 29}, {30, 30}, {31, 30}, {65535, 30}};
  for (const auto& [keepalive, limit] : cases) {
    EXPECT_EQ(HandshakeLimit(keepalive).count(), limit) << keepalive;
  }
}

// A reply can arrive in pieces, so each prefix of 20 02 passes, the empty one too, and a reply
// fails at the first byte that contradicts it.
TEST(MqttReplyStart, OnlyTheStartOfAConnackPasses) {
  struct Case {
    // Rows with binary bytes give their length: built from a bare C string, "\x20\x02\x00\x05"
    // would stop at its zero and test two bytes instead of four.
    std::string bytes;
    bool connack;
  };
  const Case cases[] = {
      {"", true},
      {std::string("\x20", 1), true},
      {std::string("\x20\x02", 2), true},
      {std::string("\x20\x02\x00\x05", 4), true},  // a refusal is still MQTT
      {std::string("\x20\x03", 2), false},
      {std::string("\x30\x02", 2), false},  // a PUBLISH first
      {"220 mail", false},
      {"HTTP/1.1", false},
      {std::string("\x16\x03\x01", 3), false},  // a TLS server's record
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        BeginsLikeConnack(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
        c.connack)
        << c.bytes;
  }
}

TEST(MqttReplyStart, ANonMqttReplyShowsItsFirstEightBytesInHex) {
  const std::string greeting = "220 mail.example.com\r\n";
  EXPECT_EQ(NotMqttReason(reinterpret_cast<const unsigned char*>(greeting.data()), greeting.size()),
            "the broker's port answered with bytes that are not MQTT "
            "(32 32 30 20 6d 61 69 6c, where a CONNACK begins 20 02)");
  // Fewer than eight bytes are shown without padding, and each takes two digits, so 0x00 becomes
  // 00. An array rather than a string literal keeps a terminating zero out of sizeof.
  const unsigned char control[] = {0x00, 0x1b, 0xff};
  EXPECT_EQ(NotMqttReason(control, sizeof control),
            "the broker's port answered with bytes that are not MQTT "
            "(00 1b ff, where a CONNACK begins 20 02)");
}

}  // namespace
