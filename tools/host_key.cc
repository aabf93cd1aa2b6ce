// The ssh host key (see host_key.h).
#include "tools/host_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/private_files.h"

namespace qorzl::tools {
namespace {

namespace fs = std::filesystem;

// Reads errno as it stands, so call it straight after the failed call, before close or another
// call can change it.
std::string why() { return std::strerror(errno); }


struct CharFree {
  void operator()(char* p) const { ssh_string_free_char(p); }
};

}  // namespace

// Works in two steps: libssh hashes the public part of the key into a buffer it allocates, then
// turns that digest into text. *out is set only once both have succeeded.
Status host_key_fingerprint(ssh_key key, std::string* out) {
  unsigned char* hash = nullptr;
  std::size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) {
    return Status::Invalid("the key has no fingerprint");
  }
  std::unique_ptr<char, CharFree> text(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len));
  // Released before text is checked, so the failure return below does not leak the digest.
  ssh_clean_pubkey_hash(&hash);
  if (!text) return Status::Invalid("the key has no fingerprint");
  *out = text.get();
  return Status::Ok();
}

// Everything that needs no disk comes first: the key, its public text and its fingerprint. A
// failure there leaves no file to remove.
Status make_host_key(const fs::path& path, std::string* fingerprint) {
  const fs::path pub = path.string() + ".pub";
  ssh_key raw = nullptr;
  // The size is 0 because Ed25519 keys have one fixed length.
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK) {
    return Status::IoError(path.string() + ": no Ed25519 key could be made");
  }
  SshKey key(raw);
  std::unique_ptr<char, CharFree> b64;
  {
    char* p = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &p) != SSH_OK) {
      return Status::IoError(pub.string() + ": the public key cannot be written out");
    }
    b64.reset(p);
  }
  std::string f;
  Status s = host_key_fingerprint(key.get(), &f);
  if (!s.ok()) return s;

  // Made empty with mode 0600 first, so libssh's export only ever fills a private file.
  s = write_new_private(path, "");
  // Nothing is unlinked here, since the failure can mean that an earlier key already stands at
  // path.
  if (!s.ok()) return s;
  // The first null is the passphrase: the key is stored unencrypted, as load_host_key passes none
  // when it reads it back.
  if (ssh_pki_export_privkey_file(key.get(), nullptr, nullptr, nullptr, path.c_str()) != SSH_OK) {
    ::unlink(path.c_str());
    return Status::IoError(path.string() + ": the private key cannot be written");
  }
  s = write_new_private(pub, fmt::format("{} {} qorzl host key\n", ssh_key_type_to_char(ssh_key_type(key.get())),
                                 b64.get()));
  // Without its public half the new private key goes too, so a later run does not find path taken.
  if (!s.ok()) {
    ::unlink(path.c_str());
    return s;
  }
  *fingerprint = std::move(f);
  return Status::Ok();
}

// The type and mode are checked on the open descriptor, not on the path, so the file checked is
// the very one read.
Status load_host_key(const fs::path& path, SshKey* out) {
  const std::string file = path.string();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return Status::NotFound(file + ": the ssh host key is missing (qorzl init makes one; "
                              "ssh-keygen -t ed25519 -N '' -f " + file + " makes another)");
    }
    return Status::IoError(file + ": the ssh host key cannot be read: " + why());
  }
  struct stat st {};
  std::string text;
  Status s;
  if (::fstat(fd, &st) != 0) {
    s = Status::IoError(file + ": the ssh host key cannot be read: " + why());
  } else if (!S_ISREG(st.st_mode)) {
    s = Status::IoError(file + ": the ssh host key cannot be read: not a file");
  } else if ((st.st_mode & 077) != 0) {
    // Mode 0640 & 077 leaves 040 and ends here; 0600 and 0400 leave 0 and go on to be read.
    s = Status::Invalid(fmt::format("{}: the ssh host key is open to others than its owner "
                                    "(mode {:04o}); run: chmod 600 {}",
                                    file, st.st_mode & 07777, file));
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) s = Status::IoError(file + ": the ssh host key cannot be read: " + why());
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  ssh_key raw = nullptr;
  // An earlier error in s skips the import and keeps its own message. A public key that happens to
  // parse is still refused.
  if (s.ok() && (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &raw) !=
                     SSH_OK ||
                 !ssh_key_is_private(raw))) {
    s = Status::Invalid(file + ": not an ssh private key without a passphrase");
  }
  // Takes ownership even when the key was refused, so it is freed on return; a null raw is fine.
  SshKey key(raw);
  std::fill(text.begin(), text.end(), '\0');
  if (s.ok()) *out = std::move(key);
  return s;
}

}  // namespace qorzl::tools
