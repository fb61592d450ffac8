// The pure rules: base64 as manifests carry it, semantic versions, the
// installer-name rule over hand-built signature files, and origins.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include "update/support.h"
#include "update/update.h"

namespace quorix::update {
namespace {

using test::base64;

// A release key made with libsodium, writing minisign files byte by byte so
// every layout the rule must cope with can be built.
struct HandKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

  HandKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk, sk);
  }
  PublicKey key() const {
    std::string file = "untrusted comment: minisign public key 0807060504030201\n" +
                       base64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n";
    auto parsed = parse_pubkey_setting(base64(file));
    if (!parsed.ok()) throw std::runtime_error(parsed.error());
    return parsed.value();
  }
  std::string sig(const std::string& message) const {
    unsigned char s[crypto_sign_BYTES];
    crypto_sign_detached(s, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return std::string(reinterpret_cast<char*>(s), sizeof s);
  }
  // The signature file's text; comment_line is the third line as written,
  // signed_comment what the global signature covers.
  std::string file(const std::string& comment_line, const std::string& signed_comment, const std::string& eol = "\n",
                   const std::string& package = "package") const {
    std::string file_sig = sig(package);
    std::string global = sig(file_sig + signed_comment);
    return "untrusted comment: signature from minisign secret key" + eol + base64("Ed" + key_id + file_sig) + eol +
           comment_line + eol + base64(global) + eol;
  }
  std::string signed_file(const std::string& comment, const std::string& eol = "\n") const {
    return file("trusted comment: " + comment, comment, eol);
  }
};

const std::string kGood = "QUORIX_1.2.3_x64-setup.exe";

std::string spaced(const std::string& b64) {
  std::string out;
  for (size_t i = 0; i < b64.size(); ++i) {
    out += b64[i];
    if (i % 10 == 9) out += (i % 20 == 19) ? "\r\n" : " \t";
  }
  return out;
}

TEST(InstallerNameRule, AcceptsOnlyASignedCommentNamingThisVersionsInstaller) {
  HandKey k;
  HandKey other;
  const std::string good = "timestamp:1700000000\tfile:" + kGood + "\thashed";
  std::string unpadded = base64(k.signed_file(good));
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string padded_mid = base64(k.signed_file(good));
  padded_mid.insert(8, "=");
  struct Case {
    const char* label;
    std::string text;
    std::string version;
    std::optional<std::string> reason;
  } cases[] = {
      {"timestamp, file and a further field", base64(k.signed_file(good)), "1.2.3", std::nullopt},
      {"the file field alone", base64(k.signed_file("file:" + kGood)), "1.2.3", std::nullopt},
      {"base64 broken over lines and spaces", spaced(base64(k.signed_file(good))), "1.2.3", std::nullopt},
      {"base64 without its padding", unpadded, "1.2.3", std::nullopt},
      {"CR LF line ends", base64(k.signed_file(good, "\r\n")), "1.2.3", std::nullopt},
      {"padding in the middle", padded_mid, "1.2.3", "its signature is not base64"},
      {"a vertical tab", "dW50cnVzdGVk\vY29tbWVudA==", "1.2.3", "its signature is not base64"},
      {"a URL-safe character", "dW50cnVzd-Vk", "1.2.3", "its signature is not base64"},
      {"bytes that are not UTF-8", base64("\xff\xfe\n\n\n"), "1.2.3", "its signature is not text"},
      {"two lines", base64("untrusted comment: x\nRWQ=\n"), "1.2.3", "its signature carries no trusted comment"},
      {"Trusted with a capital T", base64(k.file("Trusted comment: " + good, good)), "1.2.3",
       "its signature carries no trusted comment"},
      {"no space after the colon", base64(k.file("trusted comment:" + good, good)), "1.2.3",
       "its signature carries no trusted comment"},
      {"a space after the name", base64(k.signed_file("file:" + kGood + " ")), "1.2.3",
       "its signature is for " + kGood + " , not " + kGood},
      {"the name in another case", base64(k.signed_file("file:quorix_1.2.3_x64-setup.exe")), "1.2.3",
       "its signature is for quorix_1.2.3_x64-setup.exe, not " + kGood},
      {"only a filename: field", base64(k.signed_file("filename:" + kGood)), "1.2.3",
       "its signature's trusted comment names no file"},
      {"no fields at all", base64(k.signed_file("")), "1.2.3", "its signature's trusted comment names no file"},
      {"the first file: field decides", base64(k.signed_file("file:old.exe\tfile:" + kGood)), "1.2.3",
       "its signature is for old.exe, not " + kGood},
      {"an empty file name", base64(k.signed_file("file:")), "1.2.3", "its signature is for , not " + kGood},
      {"another version's installer", base64(k.signed_file("file:QUORIX_1.2.2_x64-setup.exe")), "1.2.3",
       "its signature is for QUORIX_1.2.2_x64-setup.exe, not " + kGood},
      {"another architecture", base64(k.signed_file("file:QUORIX_1.2.3_arm64-setup.exe")), "1.2.3",
       "its signature is for QUORIX_1.2.3_arm64-setup.exe, not " + kGood},
      {"a comment the key did not sign", base64(k.file("trusted comment: file:" + kGood, "file:QUORIX_1.0.0_x64-setup.exe")),
       "1.2.3", "its signature's trusted comment is not signed by the release key"},
      {"a comment signed by another key", base64(other.signed_file(good)), "1.2.3",
       "its signature's trusted comment is not signed by the release key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check_installer_name(c.text, c.version, k.key()), c.reason);
  }
}

TEST(Base64AsManifestsCarryIt, SkipsWhiteSpaceAndToleratesPadding) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"TWFu", "Man"},          {" TW\tFu\r\n", "Man"}, {"TWE", "Ma"},   {"TWE=", "Ma"},
      {"TWE====", "Ma"},        {"TQ==TQ", std::nullopt}, {"TW\vFu", std::nullopt},
      {"TW_u", std::nullopt},   {"", ""},               {"T", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_base64_lenient(c.in), c.out);
  }
}

TEST(SemanticVersions, ParseStrictlyAndOrderByPrecedence) {
  for (const char* bad : {"v1.2.3", "1.2", "1.2.3.4", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                          "1.2.3/../x", "1.2.3 ", "../1.2.3", "99999999999999999999.0.0", "1.2.3-ä"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semver(bad));
  }
  // Ascending, from the semantic-versioning document's own example.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(ascending[i]);
    EXPECT_LT(compare_semver(*parse_semver(ascending[i]), *parse_semver(ascending[i + 1])), 0);
    EXPECT_GT(compare_semver(*parse_semver(ascending[i + 1]), *parse_semver(ascending[i])), 0);
  }
  EXPECT_EQ(compare_semver(*parse_semver("1.2.3+build.7"), *parse_semver("1.2.3")), 0);
  EXPECT_EQ(to_string(*parse_semver("0.1.45-rc.1+b.002")), "0.1.45-rc.1+b.002");
}

TEST(DownloadOriginRule, ComparesSchemeHostAndPortAsTheUrlStandardDoes) {
  struct Case {
    const char* download;
    const char* endpoint;
    bool match;
  } cases[] = {
      {"https://updates.quorix.test/pkg/QUORIX.exe", "https://updates.quorix.test/updates/latest.json", true},
      {"https://updates.quorix.test:443/pkg", "https://updates.quorix.test/updates/latest.json", true},
      {"https://updates.quorix.test/pkg", "https://updates.quorix.test:443/updates/latest.json", true},
      {"HTTPS://UPDATES.Quorix.TEST/pkg", "https://updates.quorix.test/u", true},
      {"https://user:secret@updates.quorix.test/pkg", "https://updates.quorix.test/u", true},
      {"https://%75pdates.quorix.test/pkg", "https://updates.quorix.test/u", true},
      {"https://updates.quor\tix.test/pkg", "https://updates.quorix.test/u", true},
      {"https:updates.quorix.test/pkg", "https://updates.quorix.test/u", true},
      {"https://updates.quorix.test\\@evil.test/pkg", "https://updates.quorix.test/u", true},
      {"https://updates.quorix.test:8443/pkg", "https://updates.quorix.test/u", false},
      {"http://updates.quorix.test/pkg", "https://updates.quorix.test/u", false},
      {"http://updates.quorix.test:443/pkg", "https://updates.quorix.test/u", false},
      {"https://updates.quorix.test@evil.test/pkg", "https://updates.quorix.test/u", false},
      {"https://updates.quorix.test./pkg", "https://updates.quorix.test/u", false},
      {"https://updates.quorix.test/pkg", "https://updates.quorix.test./u", false},
      {"https://evil-updates.quorix.test/pkg", "https://updates.quorix.test/u", false},
      {"https://127.0.0.1/pkg", "https://localhost/u", false},
      {"https://0x7f.1:8443/pkg", "https://127.0.0.1:8443/u", true},
      {"https://127.0.0.1.:8443/pkg", "https://127.0.0.1:8443/u", true},
      {"https://2130706433:8443/pkg", "https://127.0.0.1:8443/u", true},
      {"https://[0:0::1]:8443/pkg", "https://[::1]:8443/u", true},
      {"https://[::1]:8443/pkg", "https://127.0.0.1:8443/u", false},
      {"https://xn--bcher-kva.example/pkg", "https://bücher.example/u", true},
      {"https://BÜCHER.example/pkg", "https://xn--bcher-kva.example/u", true},
      {"https://bucher.example/pkg", "https://bücher.example/u", false},
      {"https://bücher.example%00.evil.test/pkg", "https://xn--bcher-kva.example/u", false},
      {"blob:https://updates.quorix.test/0b6e", "https://updates.quorix.test/u", true},
      {"blob:data:text/plain,x", "https://updates.quorix.test/u", false},
      {"file:///tmp/QUORIX.exe", "file:///tmp/u", false},
      {"data:text/plain,x", "https://updates.quorix.test/u", false},
      {"updates.quorix.test/pkg", "https://updates.quorix.test/u", false},
      {"https://updates.quorix.test:65536/pkg", "https://updates.quorix.test/u", false},
      {"https://updates.quorix.test:44a/pkg", "https://updates.quorix.test/u", false},
      {"https://256.0.0.1/pkg", "https://256.0.0.1/u", false},
      {"https://up dates.quorix.test/pkg", "https://up dates.quorix.test/u", false},
      {"https:///pkg", "https://updates.quorix.test/u", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.download, c.endpoint));
    std::vector<Url> endpoints;
    if (auto e = parse_url(c.endpoint)) endpoints.push_back(*e);
    EXPECT_EQ(matches_update_origin(c.download, endpoints), c.match);
  }
  EXPECT_FALSE(matches_update_origin("https://updates.quorix.test/pkg", {}));
}

TEST(DownloadOriginRule, WritesTheOriginWithoutPathQueryOrUserInformation) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://user:pw@evil.test:8443/pkg?q=1#f", "https://evil.test:8443"},
      {"https://EVIL.test:443/pkg", "https://evil.test"},
      {"http://[0:0::1]:80/", "http://[::1]"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]"},
      {"ftp://files.test:2121/x", "ftp://files.test:2121"},
      {"file:///tmp/x", "null"},
      {"https://bücher.example%00.evil.test/pkg", "null"},
      {"not a url", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(download_origin_text(c.url), c.origin);
  }
  // The client is handed the parsed address, so it fetches from the host the rule saw.
  EXPECT_EQ(parse_url("https://updates.quorix.test\\@evil.test/pkg")->href, "https://updates.quorix.test/@evil.test/pkg");
}

// curl is handed the written form as a C string: whatever it holds must reach
// curl whole, so the fetch goes to the host the rule judged.
TEST(DownloadOriginRule, TheWrittenAddressCarriesNoRawControlOrNonAsciiByte) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string url;
    std::string href;
  } cases[] = {
      {"a NUL in the user name", "https://evil.test\0@updates.quorix.test/pkg"s,
       "https://evil.test%00@updates.quorix.test/pkg"},
      {"a NUL in the path", "https://updates.quorix.test/pkg\0.exe"s, "https://updates.quorix.test/pkg%00.exe"},
      {"controls, DEL and UTF-8 after the host", "https://u.test/a\x01/\xC3\xBC?q=\x7F#\x1Bz",
       "https://u.test/a%01/%C3%BC?q=%7F#%1Bz"},
      {"spaces, quotes and angle brackets", "https://u.test/a b?c\"d#<e>", "https://u.test/a%20b?c%22d#%3Ce%3E"},
      {"an escape already written stays as it is", "https://u.test/a%20b", "https://u.test/a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto url = parse_url(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href, c.href);
    EXPECT_EQ(parse_url(url->href)->href, c.href);
  }
}

TEST(UpdateEndpoints, KeepOnlyStringsThatParseAsUrls) {
  struct Case {
    const char* label;
    nlohmann::json settings;
    std::vector<std::string> hrefs;
  } cases[] = {
      {"a number, a non-URL and one URL",
       {{"updater", {{"endpoints", {5, "not a url", "https://u.test/updates/latest.json"}}}}},
       {"https://u.test/updates/latest.json"}},
      {"nested under plugins", {{"updater", {{"plugins", {{"updater", {{"endpoints", {"https://u.test/a"}}}}}}}}},
       {"https://u.test/a"}},
      {"endpoints not a list", {{"updater", {{"endpoints", "https://u.test/a"}}}}, {}},
      {"no updater entry", {{"other", {{"endpoints", {"https://u.test/a"}}}}}, {}},
      {"an empty map", nlohmann::json::object(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> got;
    for (const auto& u : read_update_endpoints(c.settings)) got.push_back(u.href);
    EXPECT_EQ(got, c.hrefs);
  }
}

}  // namespace
}  // namespace quorix::update

namespace quorix::update {
namespace {

TEST(DownloadSizeWatch, RaisesTheFlagOnlyPastTheCap) {
  struct Case {
    const char* label;
    std::vector<std::uint64_t> pieces;
    std::optional<std::uint64_t> declared;
    bool too_large;
  } cases[] = {
      {"exactly the cap, declared", {kDownloadCap - 1, 1}, kDownloadCap, false},
      {"exactly the cap, undeclared", {kDownloadCap}, std::nullopt, false},
      {"one byte past the cap", {kDownloadCap, 1}, std::nullopt, true},
      {"a declared length past the cap", {10}, kDownloadCap + 1, true},
      {"a small body", {10, 20}, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DownloadState state;
    for (auto p : c.pieces) note_piece(state, p, c.declared);
    EXPECT_EQ(state.too_large.load(), c.too_large);
  }
}

}  // namespace
}  // namespace quorix::update
