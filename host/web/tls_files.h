// The web console's certificate and private key for HTTPS: both files or neither, the
// key read as a secret (file_guard's rule), each checked on its own so that a file that
// cannot be used is named, and the two checked to belong together.
#pragma once

#include <cstddef>
#include <string>

inline constexpr std::size_t kMaxCertFileBytes = 1u << 20;  ///< a chain of a few certificates
inline constexpr std::size_t kMaxKeyFileBytes = 64u << 10;

/// The two files' texts (PEM), the key wiped when it goes.
struct TlsFiles {
  std::string cert_pem;
  std::string key_pem;
  TlsFiles() = default;
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;
  ~TlsFiles() { Forget(); }
  /// Wipes the key's text.
  void Forget();
};

/// Whether TLS is asked for: true with both files, false with neither; with one of them,
/// false and `error` naming the one missing.
bool TlsWanted(const std::string& cert_file, const std::string& key_file, std::string& error);

/// Reads and checks both files; false and `error` naming the file that cannot be used
/// and why.
bool ReadTlsFiles(const std::string& cert_file, const std::string& key_file, TlsFiles& out,
                  std::string& error);

/// Checks PEM texts as ReadTlsFiles does once they are read: a certificate chain, an
/// unencrypted private key, the key the first certificate's. False and `error`, which
/// names `cert_name` or `key_name`.
bool CheckTlsPair(const std::string& cert_pem, const std::string& key_pem,
                  const std::string& cert_name, const std::string& key_name, std::string& error);
