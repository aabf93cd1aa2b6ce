// OpenSSH public key lines (as ssh-keygen writes them and authorized_keys holds them): which
// key types the host takes, and each key's type, blob, fingerprint and comment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace qorzl::host {

inline constexpr int kMinRsaBits = 2048;
inline constexpr std::size_t kMaxKeyLineBytes = 16384;  // an RSA key of 16384 bits fits

struct SshKey {
  std::string type;         // "ssh-ed25519", "ecdsa-sha2-nistp256" ... as the line names it
  std::string blob;         // the key's base64, as OpenSSH writes it
  std::string fingerprint;  // "SHA256:" and the unpadded base64 of the blob's SHA-256
  std::string comment;      // the rest of the line, trimmed; may be ""
  bool operator==(const SshKey&) const = default;
};

// The key on one line "TYPE BASE64 [COMMENT]" (fields apart by spaces or tabs, a line end
// trimmed). Invalid with the reason for: anything else (options before the key, a blob that
// is not a key of the type named), a type other than ssh-ed25519, ecdsa-sha2-nistp256/384/521
// and ssh-rsa (DSA named as refused), an RSA key under 2048 bits, a comment that holds
// control characters or is not UTF-8, a line over kMaxKeyLineBytes.
Status parse_ssh_key(std::string_view line, SshKey* out);

// A key with the number of the line it came from (1 for the first).
struct SshKeyLine {
  int line = 0;
  SshKey key;
  bool operator==(const SshKeyLine&) const = default;
};

// Every key of a file's text, one a line; blank lines and lines starting with "#" skipped.
// Invalid "line N: reason" for the first bad line, and *out untouched; an empty list when
// the text holds no key.
Status parse_ssh_key_lines(std::string_view text, std::vector<SshKeyLine>* out);

}  // namespace qorzl::host
