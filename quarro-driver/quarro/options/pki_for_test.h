// Test-only: a throw-away certificate authority with a client and a server certificate, and the
// key files the TLS loaders accept, made with the `openssl` command in a fresh temporary
// directory that is removed at exit. Build once per test binary with `PkiForTest::Get()`; read
// only afterwards.

#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quarro::options {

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
    return Run("req -x509 " + ec_key + " -keyout ca.key -out ca.pem -subj /CN=test-ca -days 2") &&
           Run("req " + ec_key + " -keyout client.key -out client.csr " +
               "-subj /O=org/OU=unit/CN=client") &&
           Run("x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 "
               "-out client.crt") &&
           Run("req " + ec_key + " -keyout server.key -out server.csr -subj /CN=localhost") &&
           Run("x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 2 "
               "-out server.crt") &&
           Run(std::string("pkcs8 -topk8 -in client.key -v2 aes-256-cbc -passout pass:") +
               kPassword + " -out client_pkcs8_enc.key") &&
           Run(std::string("ec -in client.key -aes256 -passout pass:") + kPassword +
               " -out client_legacy_enc.key") &&
           Read("client_legacy_enc.key").find("DEK-Info") != std::string::npos;
  }

  std::filesystem::path dir_;
};

}  // namespace quarro::options
