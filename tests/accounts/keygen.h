// Test helper: public keys made by ssh-keygen in a folder, with the fingerprint ssh-keygen
// itself prints for them, so the host's parsing is checked against OpenSSH's own.
#pragma once

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qorzl::testing {

struct MadeKey {
  std::filesystem::path pub;  // the .pub file
  std::string line;           // its one line, without the line end
  std::string fingerprint;    // "SHA256:..." as ssh-keygen -lf prints it
};

inline std::string command_output(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error(command + ": cannot be run");
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error(command + ": failed: " + out);
  return out;
}

// A new key pair "dir/stem" of the type (and bits, where not 0) with the comment.
inline MadeKey make_key(const std::filesystem::path& dir, const std::string& stem,
                        const std::string& type, int bits = 0,
                        const std::string& comment = "someone@example") {
  const std::filesystem::path priv = dir / stem;
  command_output("ssh-keygen -q -t " + type + (bits ? " -b " + std::to_string(bits) : "") +
                 " -N '' -C '" + comment + "' -f '" + priv.string() + "' 2>&1");
  MadeKey k;
  k.pub = priv.string() + ".pub";
  std::ifstream in(k.pub);
  std::getline(in, k.line);
  // "BITS SHA256:... COMMENT (TYPE)"
  std::istringstream listed(command_output("ssh-keygen -lf '" + k.pub.string() + "'"));
  std::string size;
  listed >> size >> k.fingerprint;
  return k;
}

}  // namespace qorzl::testing
