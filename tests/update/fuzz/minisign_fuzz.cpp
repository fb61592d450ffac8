// libFuzzer target: a minisign signature file (as bytes; the target encodes
// it the way release manifests carry it) through the package check and the
// installer-name rule, checked against one fixed release key and package.
// The seeds are that key's real signatures of the package. Invariants checked:
// - manifest base64 decodes back to the bytes it encodes;
// - a signature the package check accepts fails for any other package;
// - for an accepted signature the installer-name rule finds the trusted
//   comment signed too: both readers see the same lines.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/fuzz_check.h"
#include "update/update.h"

using namespace quorix;
using fuzz::check;
using namespace quorix::update;

namespace {

// The public-key file of the key that signed the seeds (minisign -G).
constexpr std::string_view kReleaseKeyFile =
    "untrusted comment: minisign public key EA85FB0198310392\n"
    "RWSSAzGYAfuF6oD8SP7r2D0aCZn79YucIORP4js0+rcQ7GEKraGZf2oM\n";
constexpr std::string_view kPackage = "#!/bin/sh\necho installer\n";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

const PublicKey& release_key() {
  static const PublicKey key = [] {
    if (sodium_init() < 0) std::abort();
    auto parsed = parse_pubkey_setting(base64(kReleaseKeyFile));
    if (!parsed) std::abort();
    return *parsed;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PublicKey& key = release_key();
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const std::string text = base64(file);

  check(decode_base64_lenient(text) == std::string(file), "base64 decodes back to its bytes");
  (void)decode_base64_lenient(file);
  (void)parse_pubkey_setting(text);

  const std::vector<unsigned char> package(kPackage.begin(), kPackage.end());
  const auto verdict = verify_package(package, text, key);
  const auto name = check_installer_name(text, "1.2.3", key);
  if (verdict.ok()) {
    std::vector<unsigned char> other = package;
    other.push_back('\n');
    check(!verify_package(other, text, key).ok(), "a signature fits one package");
    check(
        !name || name->starts_with("its signature is for ") || *name == "its signature's trusted comment names no file",
        "both readers find an accepted signature's comment signed");
  }
  return 0;
}
