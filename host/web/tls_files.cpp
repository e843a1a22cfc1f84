/*
 * Loads a PEM certificate chain and private key and proves them usable before a server is given
 * them. ReadTlsFiles reads both texts and hands them to CheckTlsPair, which parses each alone and
 * then loads the two together into throwaway GnuTLS credentials. The GnuTLS objects made here
 * serve only the checks and are freed before their results are judged; what the caller keeps is
 * the text in TlsFiles, whose key is wiped on failure and on destruction.
 */
#include "tls_files.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include "file_guard.h"

namespace {

// Borrows the string's bytes without copying, so the string must outlive the datum and stay
// unchanged. The const_cast is there only because gnutls_datum_t has a non-const pointer; the
// imports read from it.
gnutls_datum_t DatumOf(const std::string& text) {
  gnutls_datum_t d;
  d.data = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
  d.size = static_cast<unsigned>(text.size());
  return d;
}

bool CheckCertificates(const std::string& pem, const std::string& name, std::string& error) {
  const gnutls_datum_t datum = DatumOf(pem);
  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  const int rc = gnutls_x509_crt_list_import2(&list, &count, &datum, GNUTLS_X509_FMT_PEM, 0);
  // GnuTLS allocates both the certificates and the array holding them, so each is released, before
  // the result is looked at, to cover every return below.
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(list[i]);
  gnutls_free(list);
  if (rc < 0 || count == 0) {
    error = "cert_file " + name + ": it holds no certificate that can be read (PEM, \"-----BEGIN " +
            "CERTIFICATE-----\"): " + (rc < 0 ? gnutls_strerror(rc) : "none found");
    return false;
  }
  return true;
}

bool CheckKey(const std::string& pem, const std::string& name, std::string& error) {
  gnutls_x509_privkey_t key = nullptr;
  if (gnutls_x509_privkey_init(&key) < 0) {
    error = "key_file " + name + ": out of memory";
    return false;
  }
  const gnutls_datum_t datum = DatumOf(pem);
  // No password is passed, so an encrypted key fails here and gets the message about the
  // passphrase.
  const int rc = gnutls_x509_privkey_import2(key, &datum, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_x509_privkey_deinit(key);
  if (rc < 0) {
    error = "key_file " + name +
            ": it holds no private key that can be read (PEM, without a passphrase): " +
            gnutls_strerror(rc);
    return false;
  }
  return true;
}

bool CheckBelongTogether(const std::string& cert_pem, const std::string& key_pem,
                         const std::string& cert_name, const std::string& key_name,
                         std::string& error) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
    error = "cert_file " + cert_name + ": out of memory";
    return false;
  }
  const gnutls_datum_t cert = DatumOf(cert_pem);
  const gnutls_datum_t key = DatumOf(key_pem);
  const int rc = gnutls_certificate_set_x509_key_mem(credentials, &cert, &key, GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(credentials);
  // A mismatch has its own message because both files are good by themselves and only the pairing
  // is wrong.
  if (rc == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
    error = "key_file " + key_name + " is not the private key of the certificate in cert_file " +
            cert_name;
    return false;
  }
  if (rc < 0) {
    error = "cert_file " + cert_name + " and key_file " + key_name +
            " cannot be used together: " + gnutls_strerror(rc);
    return false;
  }
  return true;
}

}  // namespace

void TlsFiles::Forget() {
  // The bytes are overwritten before clear(), which only sets the length to zero and would leave
  // the key in the buffer. A second call finds an empty string and does nothing.
  if (!key_pem.empty()) sodium_memzero(key_pem.data(), key_pem.size());
  key_pem.clear();
}

bool TlsWanted(const std::string& cert_file, const std::string& key_file, std::string& error) {
  // Both empty gives false and both named gives true, with `error` untouched. A caller that passes
  // an empty `error` can thus tell "no TLS" from "one file missing".
  if (cert_file.empty() == key_file.empty()) return !cert_file.empty();
  error = cert_file.empty()
              ? "a key_file (" + key_file + ") without a cert_file: HTTPS needs both"
              : "a cert_file (" + cert_file + ") without a key_file: HTTPS needs both";
  return false;
}

bool ReadTlsFiles(const std::string& cert_file, const std::string& key_file, TlsFiles& out,
                  std::string& error) {
  std::string why;
  if (!ReadBoundedFile(cert_file, kMaxCertFileBytes, out.cert_pem, why)) {
    error = "cert_file " + cert_file + ": " + why;
    return false;
  }
  if (!ReadSecretFile(key_file, kMaxKeyFileBytes, "a private key", out.key_pem, why)) {
    // The key is wiped on each failure from here on, while cert_pem may stay filled; it is public
    // data.
    out.Forget();
    error = "key_file " + key_file + ": " + why;
    return false;
  }
  if (!CheckTlsPair(out.cert_pem, out.key_pem, cert_file, key_file, error)) {
    out.Forget();
    return false;
  }
  return true;
}

bool CheckTlsPair(const std::string& cert_pem, const std::string& key_pem,
                  const std::string& cert_name, const std::string& key_name, std::string& error) {
  // The order matters: the pair is tried only once each text has parsed alone, so a broken file is
  // reported under its own name. The first failure stops the chain and leaves its message in
  // `error`.
  return CheckCertificates(cert_pem, cert_name, error) && CheckKey(key_pem, key_name, error) &&
         CheckBelongTogether(cert_pem, key_pem, cert_name, key_name, error);
}
