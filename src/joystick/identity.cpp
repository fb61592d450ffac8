#include <fmt/format.h>

#include "base/text.h"
#include "joystick/joystick.h"

namespace quorix {
namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string device_form(const std::string& path) {
  const size_t cut = path.rfind("#{");
  return "dev:" + (cut == std::string::npos ? path : path.substr(0, cut));
}

}  // namespace

std::optional<std::string> controller_identifier(std::string_view device_name) {
  const std::string_view trimmed = trim_space(device_name);
  if (trimmed.empty()) return std::nullopt;
  const std::string path = ascii_upper(trimmed);
  const auto fields = split(path, '#');
  if (fields.size() < 3 || fields[0].size() < 3 || !fields[0].ends_with("HID")) return device_form(path);
  std::string_view vendor, product;
  std::vector<std::string_view> others;
  for (std::string_view token : split(fields[1], '&')) {
    if (token.empty()) continue;
    if (token.size() >= 4 && token.starts_with("VID_")) {
      vendor = token;
    } else if (token.size() >= 4 && token.starts_with("PID_")) {
      product = token;
    } else {
      others.push_back(token);
    }
  }
  if (vendor.empty() || product.empty()) return device_form(path);
  std::string tail;
  for (size_t i = 0; i < others.size(); ++i) {
    if (i) tail += '&';
    tail += others[i];
  }
  if (!tail.empty()) tail += ':';
  tail += fields[2];
  return fmt::format("hid:{}:{}:{}", vendor, product, tail);
}

std::optional<std::string> vid_pid_of(std::string_view identifier) {
  if (!identifier.starts_with("hid:")) return std::nullopt;
  const std::string_view rest = identifier.substr(4);
  const size_t first_end = rest.find(':');
  if (first_end == std::string_view::npos) return std::nullopt;
  const std::string_view vendor = rest.substr(0, first_end);
  std::string_view product = rest.substr(first_end + 1);
  product = product.substr(0, product.find(':'));
  if (vendor.size() < 4 || !vendor.starts_with("VID_") || product.size() < 4 || !product.starts_with("PID_"))
    return std::nullopt;
  return fmt::format("{}:{}", vendor, product);
}

std::string fallback_controller_name(std::string_view identifier) {
  const auto pair = vid_pid_of(identifier);
  if (!pair) return "Controller";
  // Every ":PID_" becomes ":", then every "VID_" goes.
  std::string step, out = "Controller ";
  const std::string_view text = *pair;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with(":PID_")) {
      step += ':';
      i += 5;
    } else {
      step += text[i++];
    }
  }
  for (size_t i = 0; i < step.size();) {
    if (std::string_view(step).substr(i).starts_with("VID_")) {
      i += 4;
    } else {
      out += step[i++];
    }
  }
  return out;
}

std::optional<std::string> ControllerNameCache::find(std::string_view identifier) const {
  std::lock_guard g(lock_);
  for (const auto& [id, name] : entries_)
    if (id == identifier) return name;
  return std::nullopt;
}

void ControllerNameCache::add(std::string identifier, std::string name) {
  std::lock_guard g(lock_);
  entries_.emplace_back(std::move(identifier), std::move(name));
}

ControllerNameCache& controller_name_cache() {
  static ControllerNameCache cache;
  return cache;
}

std::optional<ControllerIdentity> controller_identity(
    std::string_view device_name, const std::function<std::optional<std::string>()>& read_product_string,
    ControllerNameCache& cache) {
  auto id = controller_identifier(device_name);
  if (!id) return std::nullopt;
  if (auto cached = cache.find(*id)) return ControllerIdentity{*id, *cached};
  if (read_product_string) {
    if (auto product = read_product_string()) {
      const std::string_view name = trim_space(*product);
      if (!name.empty()) {
        cache.add(*id, std::string(name));
        return ControllerIdentity{*id, std::string(name)};
      }
    }
  }
  return ControllerIdentity{*id, fallback_controller_name(*id)};
}

}  // namespace quorix
