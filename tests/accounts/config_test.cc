// The host's settings: defaults, the file `qorzl init` writes read back, listening addresses,
// and a bad file refused with one line naming the file, the line and the setting.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/config.h"
#include "tests/accounts/scratch.h"

namespace qorzl::host {
namespace {

TEST(ConfigDefaults, AreWhatTheHostPromises) {
  Config c;
  ASSERT_OK(parse_config("", "qorzl.conf", &c));
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.telnet, "127.0.0.1:2323");
  EXPECT_EQ(c.ssh, "127.0.0.1:2222");
  EXPECT_EQ(c.ssh_host_key, "ssh_host_ed25519_key");
  EXPECT_FALSE(c.ssh_legacy_algorithms);
  EXPECT_EQ(c.durability, btv::Durability::full);
  EXPECT_GE(c.min_password_length, 8);
  EXPECT_EQ(c.login_minutes, 2);
  EXPECT_EQ(c.signups_per_address_per_hour, 3);
  Endpoint e;
  ASSERT_OK(parse_endpoint(c.telnet, &e));
  EXPECT_EQ(e, (Endpoint{"127.0.0.1", 2323}));
}

TEST(ConfigFile, TheDefaultFileReadsBackAsTheDefaults) {
  testing::ScratchDir dir;
  const auto path = dir.path() / std::string(kConfigFile);
  ASSERT_OK(write_default_config(path));
  Config c;
  c.max_users = 1;  // every value must come from the file or the defaults
  c.new_user_keys.clear();
  ASSERT_OK(load_config(path, &c));
  EXPECT_EQ(c, Config{});
}

TEST(ConfigFile, EverySettingIsCommentedAndShown) {
  std::istringstream in(config_text(Config{}));
  std::string line;
  std::string previous;
  int settings = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#' && line[0] != '[') {
      ++settings;
      EXPECT_EQ(previous.rfind("#", 0), 0u) << "no comment above: " << line;
    }
    previous = line;
  }
  // telnet address; ssh address, host key and login time; web address, origins and trusted
  // proxies; five limits, four account settings, durability and the back end; the older ssh
  // algorithms, the hasher's threads and the database's settings stay commented out
  EXPECT_EQ(settings, 18);
  EXPECT_NE(config_text(Config{}).find("\n# legacy_algorithms = true\n"), std::string::npos);
  EXPECT_NE(config_text(Config{}).find("\n# hasher_threads = 4\n"), std::string::npos);
  EXPECT_NE(config_text(Config{}).find("\n# statement_seconds = 3\n"), std::string::npos);
}

TEST(ConfigFile, GoodSshSettingsAreRead) {
  struct Case {
    std::string text;
    Config want;
  };
  auto with = [](auto change) {
    Config c;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"[ssh]\naddress = \"0.0.0.0:22\"\n", with([](Config& c) { c.ssh = "0.0.0.0:22"; })},
      {"[ssh]\naddress = \"[::1]:0\"\n", with([](Config& c) { c.ssh = "[::1]:0"; })},
      {"[ssh]\nhost_key = \"keys/host\"\n",
       with([](Config& c) { c.ssh_host_key = "keys/host"; })},
      {"[ssh]\nhost_key = \"/etc/qorzl/key\"\n",
       with([](Config& c) { c.ssh_host_key = "/etc/qorzl/key"; })},
      {"[ssh]\nlegacy_algorithms = true\n",
       with([](Config& c) { c.ssh_legacy_algorithms = true; })},
      {"[ssh]\nlogin_seconds = 5\n", with([](Config& c) { c.ssh_login_seconds = 5; })},
      {"[web]\naddress = \"0.0.0.0:80\"\n", with([](Config& c) { c.web = "0.0.0.0:80"; })},
      {"[web]\norigins = [\"https://bbs.example.org\", \"http://10.0.0.1:8080\"]\n",
       with([](Config& c) {
         c.web_origins = {"https://bbs.example.org", "http://10.0.0.1:8080"};
       })},
      {"[web]\ntrusted_proxies = [\"127.0.0.1\", \"::1\"]\n",
       with([](Config& c) { c.web_trusted_proxies = {"127.0.0.1", "::1"}; })},
  };
  for (const Case& c : cases) {
    Config got;
    ASSERT_OK(parse_config(c.text, "qorzl.conf", &got));
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ConfigFile, TheHostKeyIsInTheDataDirectoryUnlessAbsolute) {
  Config c;
  EXPECT_EQ(host_key_path("/srv/data", c), "/srv/data/ssh_host_ed25519_key");
  c.ssh_host_key = "keys/host";
  EXPECT_EQ(host_key_path("data", c), "data/keys/host");
  c.ssh_host_key = "/etc/qorzl/key";
  EXPECT_EQ(host_key_path("/srv/data", c), "/etc/qorzl/key");
}

TEST(ConfigFile, ChangedSettingsRoundTrip) {
  Config c;
  c.telnet = "[::1]:0";
  c.ssh = "localhost:22";
  c.ssh_host_key = "/etc/qorzl/\"key\"";
  c.ssh_legacy_algorithms = true;
  c.ssh_login_seconds = 3600;
  c.web = "[::]:8080";
  c.web_origins = {"https://bbs.example.org"};
  c.web_trusted_proxies = {"10.0.0.2", "fe80::1"};
  c.max_users = 3;
  c.connections_per_address = 2;
  c.idle_minutes_before_login = 1;
  c.idle_minutes_after_login = 1440;
  c.login_minutes = 7;
  c.hasher_threads = 3;
  c.signup = false;
  c.signups_per_address_per_hour = 1000;
  c.new_user_keys = {"CL\xc3\xa9 \"Q\"", "DIRECTORY", "GUEST", "PUBLIC KEY"};
  c.min_password_length = 12;
  c.statement_seconds = 7;
  c.durability = btv::Durability::normal;
  c.backend = Backend::postgresql;
  c.database = "host=/run/postgresql dbname='qorzl dir' user=qorzl";
  c.password_file = "/etc/qorzl/db-password";
  Config back;
  ASSERT_OK(parse_config(config_text(c), "qorzl.conf", &back));
  EXPECT_EQ(back, c);
}

TEST(ConfigFile, SettingsLeftOutKeepTheirDefaults) {
  Config c;
  ASSERT_OK(parse_config("[limits]\nmax_users = 5\n[accounts]\nnew_user_keys = [\"guest\", "
                         "\"Guest\", \"DIRECTORY\", \"public key\"]\n[files]\n"
                         "durability = \"normal\"\n",
                         "qorzl.conf", &c));
  Config want;
  want.max_users = 5;
  want.new_user_keys = {"DIRECTORY", "GUEST", "PUBLIC KEY"};
  want.durability = btv::Durability::normal;
  EXPECT_EQ(c, want);
}

TEST(ConfigFile, WriterRefusesAnExistingFile) {
  testing::ScratchDir dir;
  const auto path = dir.path() / "qorzl.conf";
  { std::ofstream(path) << "[limits]\nmax_users = 7\n"; }
  EXPECT_EQ(write_default_config(path).code(), Status::Code::exists);
  Config c;
  ASSERT_OK(load_config(path, &c));
  EXPECT_EQ(c.max_users, 7);
}

TEST(ConfigFile, AMissingFileIsNotFound) {
  testing::ScratchDir dir;
  Config c;
  Status s = load_config(dir.path() / "qorzl.conf", &c);
  EXPECT_EQ(s.code(), Status::Code::not_found);
  EXPECT_NE(s.message().find("qorzl.conf"), std::string::npos);
}

struct BadCase {
  const char* what;
  std::string text;
  int line;
  std::string setting;  // "" for a syntax error, which names no setting
};

TEST(ConfigFile, BadFilesAreRefusedNamingFileLineAndSetting) {
  const std::vector<BadCase> cases = {
      {"syntax error", "[limits]\nmax_users = \n", 2, ""},
      {"unclosed table", "[limits\nmax_users = 5\n", 1, ""},
      {"key given twice", "[limits]\nmax_users = 5\nmax_users = 6\n", 3, ""},
      {"unknown section", "# hello\n[network]\nport = 23\n", 2, "network"},
      {"unknown key", "[limits]\n\nmax_user = 5\n", 3, "limits.max_user"},
      {"known key in the wrong section", "[accounts]\nmax_users = 5\n", 2,
       "accounts.max_users"},
      {"setting outside its section", "max_users = 5\n", 1, "max_users"},
      {"section as a value", "limits = 5\n", 1, "limits"},
      {"integer as text", "[limits]\nmax_users = \"64\"\n", 2, "limits.max_users"},
      {"integer as float", "[limits]\nmax_users = 64.0\n", 2, "limits.max_users"},
      {"max_users 0", "[limits]\nmax_users = 0\n", 2, "limits.max_users"},
      {"max_users 10001", "[limits]\nmax_users = 10001\n", 2, "limits.max_users"},
      {"max_users past 32 bits", "[limits]\nmax_users = 4294967297\n", 2, "limits.max_users"},
      {"connections 0", "[limits]\nconnections_per_address = 0\n", 2,
       "limits.connections_per_address"},
      {"idle before 0", "[limits]\nidle_minutes_before_login = 0\n", 2,
       "limits.idle_minutes_before_login"},
      {"idle before 1441", "[limits]\nidle_minutes_before_login = 1441\n", 2,
       "limits.idle_minutes_before_login"},
      {"idle after -1", "[limits]\nidle_minutes_after_login = -1\n", 2,
       "limits.idle_minutes_after_login"},
      {"login time 0", "[limits]\nlogin_minutes = 0\n", 2, "limits.login_minutes"},
      {"login time 1441", "[limits]\nlogin_minutes = 1441\n", 2, "limits.login_minutes"},
      {"hasher threads 0", "[limits]\nhasher_threads = 0\n", 2, "limits.hasher_threads"},
      {"hasher threads 5", "[limits]\nhasher_threads = 5\n", 2, "limits.hasher_threads"},
      {"signup as text", "[accounts]\nsignup = \"yes\"\n", 2, "accounts.signup"},
      {"sign-ups 0", "[accounts]\nsignups_per_address_per_hour = 0\n", 2,
       "accounts.signups_per_address_per_hour"},
      {"sign-ups 1001", "[accounts]\nsignups_per_address_per_hour = 1001\n", 2,
       "accounts.signups_per_address_per_hour"},
      {"keys as one text", "[accounts]\nnew_user_keys = \"DIRECTORY\"\n", 2,
       "accounts.new_user_keys"},
      {"key beginning with a space",
       "[accounts]\nnew_user_keys = [\n  \"GOOD KEY\",\n  \" NOT GOOD\",\n]\n", 4,
       "accounts.new_user_keys"},
      {"key with a tab", "[accounts]\nnew_user_keys = [\"NOT\\tGOOD\"]\n", 2,
       "accounts.new_user_keys"},
      {"key as a number", "[accounts]\nnew_user_keys = [\"A\", 5]\n", 2,
       "accounts.new_user_keys"},
      {"key too long", "[accounts]\nnew_user_keys = [\"SIXTEEN_LETTERS_\"]\n", 2,
       "accounts.new_user_keys"},
      {"password length 0", "[accounts]\nmin_password_length = 0\n", 2,
       "accounts.min_password_length"},
      {"password length 129", "[accounts]\nmin_password_length = 129\n", 2,
       "accounts.min_password_length"},
      {"a good setting, then a bad one", "[limits]\nmax_users = 5\n[files]\ndurability = \"x\"\n",
       4, "files.durability"},
      {"durability unknown", "[files]\ndurability = \"SOMETIMES\"\n", 2, "files.durability"},
      {"database wait 0 s", "[files]\nstatement_seconds = 0\n", 2, "files.statement_seconds"},
      {"database wait 61 s", "[files]\nstatement_seconds = 61\n", 2, "files.statement_seconds"},
      {"durability as number", "[files]\ndurability = 1\n", 2, "files.durability"},
      {"address without port", "[telnet]\naddress = \"localhost\"\n", 2, "telnet.address"},
      {"port past 65535", "[telnet]\naddress = \"127.0.0.1:65536\"\n", 2, "telnet.address"},
      {"bare IPv6", "[telnet]\naddress = \"::1:2323\"\n", 2, "telnet.address"},
      {"bad IPv4", "[telnet]\naddress = \"300.1.1.1:23\"\n", 2, "telnet.address"},
      {"address as number", "[telnet]\naddress = 2323\n", 2, "telnet.address"},
      {"ssh address without port", "[ssh]\naddress = \"127.0.0.1\"\n", 2, "ssh.address"},
      {"ssh port past 65535", "[ssh]\naddress = \"127.0.0.1:65536\"\n", 2, "ssh.address"},
      {"ssh bare IPv6", "[ssh]\naddress = \"::1:22\"\n", 2, "ssh.address"},
      {"ssh address as number", "[ssh]\naddress = 22\n", 2, "ssh.address"},
      {"host key empty", "[ssh]\nhost_key = \"\"\n", 2, "ssh.host_key"},
      {"host key a folder", "[ssh]\nhost_key = \"keys/\"\n", 2, "ssh.host_key"},
      {"host key with a newline", "[ssh]\nhost_key = \"a\\nb\"\n", 2, "ssh.host_key"},
      {"host key as number", "[ssh]\nhost_key = 1\n", 2, "ssh.host_key"},
      {"legacy as text", "[ssh]\nlegacy_algorithms = \"yes\"\n", 2, "ssh.legacy_algorithms"},
      {"login time too short", "[ssh]\nlogin_seconds = 4\n", 2, "ssh.login_seconds"},
      {"web address without port", "[web]\naddress = \"localhost\"\n", 2, "web.address"},
      {"origin with a path", "[web]\norigins = [\"https://a.org/bbs\"]\n", 2, "web.origins"},
      {"origin without scheme", "[web]\norigins = [\"a.org\"]\n", 2, "web.origins"},
      {"origins not a list", "[web]\norigins = \"https://a.org\"\n", 2, "web.origins"},
      {"proxy by name", "[web]\ntrusted_proxies = [\"proxy.lan\"]\n", 2,
       "web.trusted_proxies"},
      {"ssh setting unknown", "[ssh]\nciphers = [\"none\"]\n", 2, "ssh.ciphers"},
      {"backend unknown", "[files]\nbackend = \"mysql\"\n", 2, "files.backend"},
      {"backend in capitals", "[files]\nbackend = \"SQLITE\"\n", 2, "files.backend"},
      {"postgresql without a database", "[files]\n\nbackend = \"postgresql\"\n", 3,
       "files.backend"},
      {"a database for sqlite", "[files]\ndatabase = \"dbname=q\"\n", 2, "files.database"},
      {"a password file for sqlite", "[files]\nbackend = \"sqlite\"\npassword_file = \"p\"\n",
       3, "files.password_file"},
      {"database empty", "[files]\nbackend = \"postgresql\"\ndatabase = \"\"\n", 3,
       "files.database"},
      {"database not a conninfo", "[files]\nbackend = \"postgresql\"\ndatabase = \"nonsense\"\n",
       3, "files.database"},
      {"database as number", "[files]\nbackend = \"postgresql\"\ndatabase = 5\n", 3,
       "files.database"},
      {"password file empty", "[files]\nbackend = \"postgresql\"\ndatabase = \"dbname=q\"\n"
       "password_file = \"\"\n", 4, "files.password_file"},
  };
  const Config sentinel = [] {
    Config c;
    c.max_users = 42;
    return c;
  }();
  for (const BadCase& c : cases) {
    Config got = sentinel;
    Status s = parse_config(c.text, "data/qorzl.conf", &got);
    ASSERT_EQ(s.code(), Status::Code::invalid) << c.what << ": " << s.ToString();
    const std::string& m = s.message();
    EXPECT_EQ(m.find('\n'), std::string::npos) << c.what << ": " << m;
    const std::string head = "data/qorzl.conf:" + std::to_string(c.line) + ": ";
    EXPECT_EQ(m.rfind(head, 0), 0u) << c.what << ": " << m;
    if (!c.setting.empty()) {
      EXPECT_EQ(m.rfind(head + c.setting + ": ", 0), 0u) << c.what << ": " << m;
    }
    EXPECT_EQ(got, sentinel) << c.what << ": a refused file changed the settings";
  }
}

// qorzl.conf is no secret: a password in the connection string is refused, in either of
// libpq's forms, and the message never repeats it.
TEST(ConfigDatabase, APasswordInTheConnectionStringIsRefusedUnshown) {
  const char* databases[] = {
      "host=db.lan dbname=qorzl password=Hunter2secret",
      "host=db.lan password = 'Hunter2secret' dbname=qorzl",
      "postgresql://qorzl:Hunter2secret@db.lan/qorzl",
      "postgresql://qorzl@db.lan/qorzl?password=Hunter2secret",
  };
  for (const char* db : databases) {
    Config c;
    const std::string text =
        std::string("[files]\nbackend = \"postgresql\"\ndatabase = \"") + db + "\"\n";
    Status s = parse_config(text, "qorzl.conf", &c);
    ASSERT_EQ(s.code(), Status::Code::invalid) << db;
    EXPECT_EQ(s.message().rfind("qorzl.conf:3: files.database: ", 0), 0u) << s.message();
    EXPECT_NE(s.message().find("password_file"), std::string::npos) << s.message();
    EXPECT_EQ(s.message().find("Hunter2secret"), std::string::npos) << s.message();
    EXPECT_EQ(c, Config{});
  }
}

// What libpq makes of a connection string, keyword by keyword.
std::map<std::string, std::string> conninfo_keywords(const std::string& conninfo) {
  std::map<std::string, std::string> out;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  PQfreemem(err);
  if (!opts) return {{"unreadable", conninfo}};
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

TEST(ConfigDatabase, ThePasswordComesFromItsFileIntoTheConnectionString) {
  testing::ScratchDir dir;
  { std::ofstream(dir.path() / "pw") << "it's a \\ secret\n"; }
  { std::ofstream(dir.path() / "pw-crlf") << "crlf\r\nsecond line\n"; }
  struct Case {
    std::string database;
    std::string password_file;
    std::map<std::string, std::string> want;
  };
  const std::string absolute = (dir.path() / "pw").string();
  const Case cases[] = {
      {"host=db dbname=q", "", {{"host", "db"}, {"dbname", "q"}}},
      {"host=db dbname='a b'", "pw", {{"host", "db"}, {"dbname", "a b"}, {"password", "it's a \\ secret"}}},
      {"dbname=q", absolute, {{"dbname", "q"}, {"password", "it's a \\ secret"}}},
      {"dbname=q", "pw-crlf", {{"dbname", "q"}, {"password", "crlf"}}},
      {"postgresql://u@db:5433/q", "pw",
       {{"user", "u"}, {"host", "db"}, {"port", "5433"}, {"dbname", "q"}, {"password", "it's a \\ secret"}}},
  };
  for (const Case& c : cases) {
    Config config;
    config.backend = Backend::postgresql;
    config.database = c.database;
    config.password_file = c.password_file;
    std::string conninfo;
    ASSERT_OK(database_conninfo(dir.path(), config, &conninfo));
    EXPECT_EQ(conninfo_keywords(conninfo), c.want) << c.database << " / " << c.password_file;
  }
}

TEST(ConfigDatabase, AnUnreadableOrEmptyPasswordFileIsRefusedNamingIt) {
  testing::ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "folder");
  { std::ofstream(dir.path() / "empty"); }
  { std::ofstream(dir.path() / "blank-line") << "\nsecret on line two\n"; }
  for (const char* file : {"missing", "folder", "empty", "blank-line"}) {
    Config config;
    config.backend = Backend::postgresql;
    config.database = "dbname=q";
    config.password_file = file;
    std::string conninfo = "untouched";
    Status s = database_conninfo(dir.path(), config, &conninfo);
    ASSERT_EQ(s.code(), Status::Code::invalid) << file;
    EXPECT_NE(s.message().find((dir.path() / file).string()), std::string::npos) << s.message();
    EXPECT_EQ(s.message().find("secret"), std::string::npos) << s.message();
    EXPECT_EQ(conninfo, "untouched");
  }
}

TEST(ConfigFile, TheHasherHasOneThreadPerCoreUnlessSet) {
  struct Row {
    int setting;
    unsigned cores;
    int want;
  };
  const Row rows[] = {
      {0, 0, 1}, {0, 1, 1}, {0, 3, 3}, {0, 4, 4}, {0, 64, 4}, {2, 64, 2}, {4, 1, 4}, {1, 0, 1},
  };
  for (const Row& r : rows) {
    Config c;
    c.hasher_threads = r.setting;
    EXPECT_EQ(hasher_threads(c, r.cores), r.want) << r.setting << " set, " << r.cores << " cores";
  }
}

struct EndpointCase {
  std::string text;
  bool ok;
  Endpoint want;
};

TEST(Endpoints, Table) {
  const std::vector<EndpointCase> cases = {
      {"127.0.0.1:2323", true, {"127.0.0.1", 2323}},
      {"0.0.0.0:0", true, {"0.0.0.0", 0}},
      {"localhost:65535", true, {"localhost", 65535}},
      {"[::1]:23", true, {"::1", 23}},
      {"[::]:2323", true, {"::", 2323}},
      {"127.0.0.1:65536", false, {}},
      {"127.0.0.1:", false, {}},
      {":2323", false, {}},
      {"127.0.0.1", false, {}},
      {"127.0.0.1:-1", false, {}},
      {"127.0.0.1:23x", false, {}},
      {"127.0.0.1:099999", false, {}},
      {"1.2.3:23", false, {}},
      {"::1:23", false, {}},
      {"[::1]23", false, {}},
      {"[::1:23", false, {}},
      {"[nope]:23", false, {}},
      {"[]:23", false, {}},
      {"bad host:23", false, {}},
  };
  for (const EndpointCase& c : cases) {
    Endpoint e;
    Status s = parse_endpoint(c.text, &e);
    EXPECT_EQ(s.ok(), c.ok) << c.text << ": " << s.ToString();
    if (c.ok && s.ok()) {
      EXPECT_EQ(e, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace qorzl::host
