/*
 * Prints a certificate's subject into an OpenSSL memory buffer and copies it out as a string, with
 * an error for a subject that is empty or cannot be printed.
 */
#include "testcluster/auth/x509_subject.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>

#include "base/panic.h"

namespace testcluster::auth {

base::Result<std::string> Rfc2253Subject(X509* cert) {
  if (cert == nullptr) base::Panic("Rfc2253Subject: no certificate");
  X509_NAME* name = X509_get_subject_name(cert);
  // The deleter frees the buffer on each return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (name == nullptr || bio == nullptr ||
      X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    return base::Unexpected(base::New("the certificate's subject cannot be printed"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0) return base::Unexpected(base::New("the certificate has an empty subject"));
  // data points into the buffer and is not zero-terminated, so the length is passed along.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace testcluster::auth
