#pragma once
// Minisign key pairs made by Debian's minisign tool in a temporary folder,
// for signing test packages.

#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace qv::testing {

class MinisignKey {
 public:
  MinisignKey() {
    char tmpl[] = "/tmp/qv-minisign-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    run("minisign -G -W -p " + path("k.pub") + " -s " + path("k.key") + " >/dev/null");
  }
  ~MinisignKey() { std::filesystem::remove_all(dir_); }

  // base64 of the public-key file, as the updater's setting holds it.
  std::string public_b64() const { return b64(read(path("k.pub"))); }

  // base64 of the signature file of `data`.
  std::string sign(const std::string& data, bool legacy) const {
    std::ofstream(path("data"), std::ios::binary) << data;
    run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + path("k.key") + " -m " + path("data") +
        " -x " + path("data.sig") + " -t 'test package' >/dev/null");
    return b64(read(path("data.sig")));
  }

  static std::string b64(const std::string& raw) {
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }

 private:
  std::string path(const char* name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  std::filesystem::path dir_;
};

}  // namespace qv::testing
