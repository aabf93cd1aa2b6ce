// The ssh host key of a data directory: made by `qorzl init`, loaded by the server when it
// starts, and its fingerprint as `ssh-keygen -lf` prints it.
#pragma once

#include <libssh/libssh.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/status.h"

namespace qorzl::tools {

inline constexpr std::string_view kHostKeyFile = "ssh_host_ed25519_key";

struct SshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
// A libssh key, freed with it.
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// Makes a new Ed25519 key pair: the private key at path (OpenSSH format, mode 0600 from its
// first instant) and the public key at path + ".pub" (mode 0600 too, as everything in a data
// directory). Refuses (Exists) when either is there already; on failure removes what it
// made. *fingerprint gets host_key_fingerprint of the new key.
Status make_host_key(const std::filesystem::path& path, std::string* fingerprint);

// Loads the private key at path (host_key_path of the directory's settings). NotFound when
// it is missing; IoError, naming the path, when it cannot be read; Invalid when others than
// its owner may read or write it (with the chmod that mends it) or when it is no private key
// without a passphrase. *out is untouched on failure.
Status load_host_key(const std::filesystem::path& path, SshKey* out);

// The key's SHA-256 fingerprint, "SHA256:" and unpadded base64.
Status host_key_fingerprint(ssh_key key, std::string* out);

}  // namespace qorzl::tools
