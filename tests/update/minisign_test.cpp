// Packages and signatures made by Debian's minisign command, checked by ours.
#include <gtest/gtest.h>

#include "update/support.h"
#include "update/update.h"

namespace quorix::update {
namespace {

using test::MinisignKey;
using test::ScratchDir;

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Replaces the signature file's third line and re-encodes it for the manifest.
std::string with_comment(const std::string& signature_b64, const std::string& comment) {
  std::string file = *decode_base64_lenient(signature_b64);
  size_t first = file.find('\n'), second = file.find('\n', first + 1), third = file.find('\n', second + 1);
  return test::base64(file.substr(0, second + 1) + "trusted comment: " + comment + file.substr(third));
}

TEST(PackageSignature, MinisignOutputIsCheckedWhole) {
  ScratchDir dir;
  MinisignKey release(dir.path());
  ScratchDir other_dir;
  MinisignKey other(other_dir.path());
  auto key = parse_pubkey_setting(release.pubkey_setting());
  ASSERT_TRUE(key.ok()) << key.error();
  const std::string content = "#!/bin/sh\necho installer\n";
  test::write_file(dir / "pkg", content);
  const std::string comment = test::installer_comment("1.2.3");
  const std::string prehashed = release.sign(dir / "pkg", comment);
  const std::string legacy = release.sign(dir / "pkg", comment, /*legacy=*/true);
  const std::string by_other = other.sign(dir / "pkg", comment);

  struct Case {
    const char* label;
    std::string package;
    std::string signature;
    bool accepted;
  } cases[] = {
      {"prehashed signature", content, prehashed, true},
      {"legacy signature", content, legacy, true},
      {"a byte of the package changed", content + " ", prehashed, false},
      {"a legacy-signed package changed", "#!/bin/sh\necho installes\n", legacy, false},
      {"the trusted comment changed", content, with_comment(prehashed, test::installer_comment("9.9.9")), false},
      {"signed with another key", content, by_other, false},
      {"not a signature", content, test::base64("hello"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto verdict = verify_package(bytes(c.package), c.signature, key.value());
    EXPECT_EQ(verdict.ok(), c.accepted) << (verdict.ok() ? "" : verdict.error());
  }
}

TEST(PackageSignature, InstallerNameRuleReadsMinisignTrustedComments) {
  ScratchDir dir;
  MinisignKey release(dir.path());
  auto key = parse_pubkey_setting(release.pubkey_setting()).value();
  test::write_file(dir / "pkg", "x");
  const std::string good = release.sign(dir / "pkg", test::installer_comment("1.2.3"));
  EXPECT_EQ(check_installer_name(good, "1.2.3", key), std::nullopt);
  EXPECT_EQ(check_installer_name(good, "1.2.4", key),
            "its signature is for QUORIX_1.2.3_x64-setup.exe, not QUORIX_1.2.4_x64-setup.exe");
  // An old installer's signature with its comment rewritten to name the new one.
  EXPECT_EQ(check_installer_name(with_comment(good, test::installer_comment("1.2.4")), "1.2.4", key),
            "its signature's trusted comment is not signed by the release key");
}

TEST(PackageSignature, KeySettingMustBeAMinisignPublicKeyFile) {
  ScratchDir dir;
  MinisignKey release(dir.path());
  EXPECT_TRUE(parse_pubkey_setting(release.pubkey_setting()).ok());
  for (const std::string& bad : {std::string("not base64!"), test::base64("untrusted comment: x\n"),
                                test::base64("untrusted comment: x\nRWQ=\n")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_pubkey_setting(bad).ok());
  }
}

}  // namespace
}  // namespace quorix::update
