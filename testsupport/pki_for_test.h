// Test-only: a throw-away certificate authority with a client and a server certificate (the
// server's names localhost and 127.0.0.1), the key files the TLS loaders accept, and OCSP
// responses for the server certificate, made with the `openssl` command in a fresh temporary
// directory that is removed at exit. Shared by the client library's tests and the test
// cluster's. Build once per test binary with `PkiForTest::Get()`; read only afterwards, except
// Write and OcspResponse, which add files (call them from the test's own thread).

#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

class PkiForTest {
 public:
  static constexpr const char* kPassword = "s3cret-key-pass";

  // Null (with a test failure recorded) when the files could not be made.
  static const PkiForTest* Get() {
    // Destroyed at exit, which removes the directory.
    static const std::unique_ptr<PkiForTest> pki = [] {
      std::unique_ptr<PkiForTest> p(new PkiForTest());
      if (!p->Make()) p.reset();
      return p;
    }();
    if (pki == nullptr) ADD_FAILURE() << "could not generate test certificates with openssl";
    return pki.get();
  }

  // Files: ca.pem, ca.key; client.crt, client.key (subject O=org, OU=unit, CN=client);
  // server.crt, server.key; server.pem and client.pem (certificate then key); the client key
  // encrypted with kPassword as client_pkcs8_enc.key and client_legacy_enc.key.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string Write(const std::string& name, const std::string& data) const {
    std::ofstream(Path(name), std::ios::binary) << data;
    return Path(name);
  }

  // The path of a DER OCSP response, signed by the CA, that reports the server certificate as
  // good (or revoked); empty when openssl failed.
  std::string OcspResponse(bool revoked) const {
    const std::string name = revoked ? "ocsp_revoked.der" : "ocsp_good.der";
    // The responder's database: status, expiry, revocation time, serial (hex), file, subject.
    Write("index.txt", std::string(revoked ? "R" : "V") + "\t300101000000Z\t" +
                           (revoked ? "240101000000Z" : "") + "\t03\tunknown\t/CN=localhost\n");
    bool ok = Run("ocsp -issuer ca.pem -cert server.crt -reqout ocsp_req.der") &&
              Run("ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin "
                  "ocsp_req.der -respout " +
                  name + " -ndays 1");
    return ok ? Path(name) : std::string();
  }

  ~PkiForTest() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  bool Run(const std::string& args) const {
    std::string command = "cd '" + dir_.string() + "' && openssl " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  bool Make() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tandry_pki_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    dir_ = tmpl;
    const std::string ec_key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    bool ok =
        Run("req -x509 " + ec_key + " -keyout ca.key -out ca.pem -subj /CN=test-ca -days 2") &&
        Run("req " + ec_key + " -keyout client.key -out client.csr " +
            "-subj /O=org/OU=unit/CN=client") &&
        Run("x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 "
            "-out client.crt") &&
        Run("req " + ec_key + " -keyout server.key -out server.csr -subj /CN=localhost " +
            "-addext subjectAltName=DNS:localhost,IP:127.0.0.1") &&
        Run("x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 2 "
            "-copy_extensions copy -out server.crt") &&
        Run(std::string("pkcs8 -topk8 -in client.key -v2 aes-256-cbc -passout pass:") + kPassword +
            " -out client_pkcs8_enc.key") &&
        Run(std::string("ec -in client.key -aes256 -passout pass:") + kPassword +
            " -out client_legacy_enc.key") &&
        Read("client_legacy_enc.key").find("DEK-Info") != std::string::npos;
    if (!ok) return false;
    Write("server.pem", Read("server.crt") + Read("server.key"));
    Write("client.pem", Read("client.crt") + Read("client.key"));
    return true;
  }

  std::filesystem::path dir_;
};

}  // namespace testsupport
