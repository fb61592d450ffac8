// The live configuration: copies for readers, one writer at a time.
#include "config/config.h"

namespace quorix {

LiveConfig::LiveConfig(std::filesystem::path dir, Config loaded) : dir_(std::move(dir)), config_(std::move(loaded)) {}

Config LiveConfig::snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return config_;
}

void LiveConfig::replace(Config next) {
  std::lock_guard<std::mutex> guard(lock_);
  config_ = std::move(next);
}

LiveConfig::Writer::Writer(LiveConfig& live) : live_(live), guard_(live.writer_lock_) {}

Status LiveConfig::Writer::save_then_replace(const Config& next) {
  if (Status s = save(live_.dir_, next); !s) return s;
  live_.replace(next);
  return Status::success();
}

Status LiveConfig::Writer::replace_then_save(Config next) {
  live_.replace(std::move(next));
  // Only this writer changes it, so it is read here without the holder's lock.
  return save(live_.dir_, live_.config_);
}

}  // namespace quorix
