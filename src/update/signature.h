// Private to src/update: the pieces of a minisign signature file shared by the
// installer-name rule and the package check.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/update.h"

namespace quorix::update::detail {

bool valid_utf8(std::string_view text);

// Lines split at LF; a CR right before the LF belongs to the break, and a
// closing LF starts no further line.
std::vector<std::string> signature_lines(const std::string& text);

struct SignatureLines {
  std::array<unsigned char, 2> algorithm{};  // "Ed" plain, "ED" prehashed with BLAKE2b-512
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::array<unsigned char, 64> global_signature{};
};

// Reads the signature (second) and global signature (fourth) lines.
std::optional<SignatureLines> read_signature_lines(const std::vector<std::string>& lines);

// True when the release key made the global signature over signature and comment.
bool trusted_comment_signed(const SignatureLines& sig, std::string_view trusted_comment, const PublicKey& key);

std::string hex(const unsigned char* data, size_t size);

}  // namespace quorix::update::detail
