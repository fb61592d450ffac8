// The two rules a published release must pass before anything is downloaded
// or advertised: its signature names this version's installer, and its
// download lies on the update server's origin.
#include <fmt/format.h>

#include "update/signature.h"

namespace quorix::update {

// The version goes in as given: "1.4.0" yields "QUORIX_1.4.0_x64-setup.exe". Updater::install
// gives the file it writes the same name, so the rule and the hand-off agree.
std::string expected_installer_name(std::string_view release_version) {
  return fmt::format("{}_{}_{}-setup.exe", kPackageName, release_version, kInstallerArch);
}

std::optional<std::string> check_installer_name(std::string_view signature_text, std::string_view release_version,
                                                const PublicKey& key) {
  const std::string expected = expected_installer_name(release_version);
  auto text = decode_base64_lenient(signature_text);
  if (!text) return "its signature is not base64";
  if (!detail::valid_utf8(*text)) return "its signature is not text";
  auto lines = detail::signature_lines(*text);
  static constexpr std::string_view kPrefix = "trusted comment: ";
  // Index 2 is the third line, so the size test must come first. The prefix has to match exactly,
  // its closing space included.
  if (lines.size() < 3 || lines[2].compare(0, kPrefix.size(), kPrefix) != 0)
    return "its signature carries no trusted comment";
  std::string comment = lines[2].substr(kPrefix.size());
  while (!comment.empty() && comment.back() == '\r') comment.pop_back();

  // An unsigned comment could pair an old signed installer with a new name.
  auto sig = detail::read_signature_lines(lines);
  if (!sig || !detail::trusted_comment_signed(*sig, comment, key))
    return "its signature's trusted comment is not signed by the release key";

  // Walks the tab-separated fields; the first one starting with "file:" decides, and later ones
  // are not read. In "timestamp:1\tfile:X" the first field ends at the tab at 11, so the next
  // starts at 12 and its value is "X".
  size_t start = 0;
  while (true) {
    size_t tab = comment.find('\t', start);
    std::string_view field = std::string_view(comment).substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    if (field.size() >= 5 && field.substr(0, 5) == "file:") {
      std::string_view value = field.substr(5);
      if (value == expected) return std::nullopt;
      return fmt::format("its signature is for {}, not {}", value, expected);
    }
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return "its signature's trusted comment names no file";
}

std::vector<Url> read_update_endpoints(const nlohmann::json& plugin_settings) {
  std::vector<Url> out;
  if (!plugin_settings.is_object()) return out;
  auto entry = plugin_settings.find("updater");
  if (entry == plugin_settings.end()) return out;
  const nlohmann::json* settings = &*entry;
  // The endpoints may sit one level deeper, under "plugins" and then "updater". When that entry
  // exists it replaces the outer object, even if the outer one has endpoints too.
  if (settings->is_object()) {
    auto plugins = settings->find("plugins");
    if (plugins != settings->end() && plugins->is_object() && plugins->contains("updater"))
      settings = &(*plugins)["updater"];
  }
  if (!settings->is_object()) return out;
  auto endpoints = settings->find("endpoints");
  if (endpoints == settings->end() || !endpoints->is_array()) return out;
  for (const auto& e : *endpoints) {
    // An unusable entry is dropped without failing the rest. If none remains, Updater::build
    // refuses the configuration.
    if (!e.is_string()) continue;
    if (auto url = parse_url(e.get<std::string>())) out.push_back(std::move(*url));
  }
  return out;
}

bool matches_update_origin(std::string_view download_url, const std::vector<Url>& endpoints) {
  auto url = parse_url(download_url);
  if (!url) return false;
  Origin origin = url_origin(*url);
  // An opaque origin matches no endpoint, so it is refused before any comparison. With an empty
  // endpoint list the answer is false as well.
  if (origin.opaque) return false;
  for (const auto& e : endpoints)
    if (url_origin(e) == origin) return true;
  return false;
}

std::string download_origin_text(std::string_view download_url) {
  auto url = parse_url(download_url);
  return url ? serialize_origin(url_origin(*url)) : "null";
}

}  // namespace quorix::update
