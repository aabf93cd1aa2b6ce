// OpenSSH public key lines (see ssh_keys.h); libssh parses and fingerprints the keys.
#include "host/ssh_keys.h"

#include <libssh/libssh.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "host/accounts.h"
#include "host/text.h"

namespace qorzl::host {
namespace {

// Turns public key text into SshKey records. parse_ssh_key_lines walks the text and hands each
// line that is neither blank nor a comment to parse_ssh_key, which splits it, settles the type
// word before libssh decodes the blob, and then checks the decoded key's type, RSA size and
// comment. The stored blob and fingerprint come from the decoded key, not from the line. Results
// are built in locals and moved to the caller once everything has passed.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The next field of *s, blanks before it and after it taken off.
std::string_view next_field(std::string_view* s) {
  while (!s->empty() && is_blank(s->front())) s->remove_prefix(1);
  std::size_t end = 0;
  while (end < s->size() && !is_blank((*s)[end])) ++end;
  std::string_view field = s->substr(0, end);
  s->remove_prefix(end);
  while (!s->empty() && is_blank(s->front())) s->remove_prefix(1);
  return field;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  // CR and LF go only from the end, so lines of a CRLF file parse alike.
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Lets the early returns of parse_ssh_key free the key.
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// The bits of an RSA key's modulus, from its blob (string "ssh-rsa", mpint e, mpint n);
// 0 when the blob does not hold them.
int rsa_bits(std::string_view b64) {
  // Decoded base64 is shorter than its text, so this size is enough.
  std::string raw(b64.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64.data(),
                        b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return 0;
  }
  std::string_view rest(raw.data(), len);
  std::string_view field;
  for (int i = 0; i < 3; ++i) {
    if (rest.size() < 4) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    // Each field starts with its length in four bytes, highest first: 00 00 00 07 precedes
    // "ssh-rsa".
    const uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    // Compared by subtraction, since 4 + n could wrap in 32 bits for a huge n; the test above
    // keeps the subtraction from going below zero.
    if (n > rest.size() - 4) return 0;
    field = rest.substr(4, n);
    rest.remove_prefix(4 + n);
  }
  while (!field.empty() && field.front() == '\0') field.remove_prefix(1);
  if (field.empty()) return 0;
  // Counts full bytes below the top one, then the top one's bits: 256 bytes starting with 0x80
  // give 255 * 8 + 8 = 2048, starting with 0x7F only 2047.
  int bits = static_cast<int>(field.size() - 1) * 8;
  for (auto top = static_cast<unsigned char>(field.front()); top != 0; top >>= 1) ++bits;
  return bits;
}

Status fingerprint_of(ssh_key key, std::string* out) {
  unsigned char* hash = nullptr;
  std::size_t hlen = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != SSH_OK) {
    return Status::Invalid("the key cannot be fingerprinted");
  }
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
  // Freed before fp is tested, so both outcomes release it.
  ssh_clean_pubkey_hash(&hash);
  if (fp == nullptr) return Status::Invalid("the key cannot be fingerprinted");
  *out = fp;
  ssh_string_free_char(fp);
  return Status::Ok();
}

constexpr std::string_view kTaken[] = {"ssh-ed25519", "ecdsa-sha2-nistp256",
                                       "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa"};

}  // namespace

Status parse_ssh_key(std::string_view line, SshKey* out) {
  if (line.size() > kMaxKeyLineBytes) {
    return Status::Invalid("the line is too long for a public key (at most " +
                           std::to_string(kMaxKeyLineBytes) + " bytes)");
  }
  std::string_view rest = trimmed(line);
  const std::string type(next_field(&rest));
  const std::string b64(next_field(&rest));
  const std::string comment(rest);
  // Comes before the list so that DSA gets its own advice.
  if (type == "ssh-dss") {
    return Status::Invalid("DSA keys are refused: they are weak and OpenSSH dropped them; "
                           "make an ed25519 key (ssh-keygen -t ed25519)");
  }
  // Matched exactly, letter case included. A line with options in front fails here, because its
  // first option is read as the type.
  if (std::find(std::begin(kTaken), std::end(kTaken), type) == std::end(kTaken)) {
    if (type.empty()) return Status::Invalid("no public key on the line");
    return Status::Invalid(in_quotes(type) + " is not a key type this host takes (" +
                           "ssh-ed25519, ecdsa-sha2-nistp256/384/521, ssh-rsa; options " +
                           "before the key are not taken)");
  }
  ssh_key raw = nullptr;
  if (b64.empty() ||
      ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &raw) !=
          SSH_OK) {
    // No KeyPtr owns raw yet; it is still null when the base64 was missing, which ssh_key_free
    // accepts.
    ssh_key_free(raw);
    return Status::Invalid("not a valid " + type + " public key");
  }
  KeyPtr key(raw);
  // The blob names its own type: a line whose type word says another is refused.
  const char* actual = ssh_key_type_to_char(ssh_key_type(key.get()));
  // The null test must come first: a string cannot be compared with a null pointer.
  if (actual == nullptr || type != actual) {
    return Status::Invalid("the key is not of the type " + type + " the line names");
  }
  if (type == "ssh-rsa") {
    const int bits = rsa_bits(b64);
    // A blob rsa_bits cannot take apart counts as 0 bits and is refused here too.
    if (bits < kMinRsaBits) {
      return Status::Invalid("an RSA key of " + std::to_string(bits) + " bits is too weak: " +
                             "at least " + std::to_string(kMinRsaBits) + " bits");
    }
  }
  if (!text::valid_utf8(comment) ||
      std::any_of(comment.begin(), comment.end(), [](char c) {
        // Where char is signed, the bytes of "é" are negative and would pass for control
        // characters without the cast.
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && c != '\t') || b == 0x7F;
      })) {
    return Status::Invalid("the comment holds control characters or is not UTF-8 text");
  }
  SshKey k;
  char* canonical = nullptr;
  // Exporting again gives one spelling per key, so equal keys have equal blobs.
  if (ssh_pki_export_pubkey_base64(key.get(), &canonical) != SSH_OK || canonical == nullptr) {
    return Status::Invalid("not a valid " + type + " public key");
  }
  k.blob = canonical;
  ssh_string_free_char(canonical);
  Status s = fingerprint_of(key.get(), &k.fingerprint);
  if (!s.ok()) return s;
  k.type = type;
  k.comment = comment;
  *out = std::move(k);
  return Status::Ok();
}

Status parse_ssh_key_lines(std::string_view text, std::vector<SshKeyLine>* out) {
  std::vector<SshKeyLine> keys;
  int number = 0;
  while (!text.empty()) {
    // Counted before any skip, so a key after a comment and a blank line is number 3.
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; npos + 1 would wrap to 0 and the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::string_view content = trimmed(line);
    if (content.empty() || content.front() == '#') continue;
    SshKeyLine k{number, {}};
    // Gets the untrimmed line, so blanks around the key count towards the size limit.
    Status s = parse_ssh_key(line, &k.key);
    if (!s.ok()) return Status::Invalid("line " + std::to_string(number) + ": " + s.message());
    // Repeated keys are kept, each with its own line number.
    keys.push_back(std::move(k));
  }
  *out = std::move(keys);
  return Status::Ok();
}

}  // namespace qorzl::host
