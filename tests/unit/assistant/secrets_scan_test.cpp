// The secret scanner: which files are never shown, and what of a text is
// masked, detector by detector, with the near misses that must stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assistant/secret_rules.hpp"
#include "assistant/secrets_scan.hpp"

namespace corvidel {

void PrintTo(const secretFinding& f, std::ostream* os) { *os << "{" << f.type << ", " << f.line << "}"; }

namespace {

const std::string M(secretMask);
// Random-looking values: letters and digits, well over 3.5 bits a character.
const std::string R1 = "u8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8dKLzd";
const std::string R2 = "ocJ2isAjIhKtJ0RlgLKOmxgJTeKdNnFRIBXuDL7D";
const std::string N36 = "xtpYlSXpfKtHF4vUCsMehGAkWvj7FAc9QeWJ";
const std::string G35 = "KY40uvSwMFLZDe1f8rESQedUStPKR0CsTy4";
const std::string JWT =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";

std::size_t lineBreaks(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(SecretsBlocked, NamesAndContents) {
  struct row {
    std::string name, text, reason;
  };
  const std::vector<row> rows = {
      {".env", "", "env"},
      {"prod.env", "", "env"},
      {".env.local", "", "env"},
      {"app/config/.env", "", "env"},
      {"C:\\proj\\.ENV", "", "env"},
      {".env.example", "", ""},
      {".env.template", "", ""},
      {"server.pem", "", "private-key"},
      {"deploy.key", "", "private-key"},
      {"putty.ppk", "", "private-key"},
      {"store.p12", "", "certificate-store"},
      {"release.keystore", "", "certificate-store"},
      {"id_rsa.pub", "", "ssh-key"},
      {"ID_ED25519", "", "ssh-key"},
      {".netrc", "", "netrc"},
      {"_netrc", "", "netrc"},
      {".git-credentials", "", "netrc"},
      {"credentials.json", "", "credentials"},
      {"notes.txt", "password=x", ""},
      {"", "", ""},
      {"dir/", "", ""},
      // A registry token is the reason, not the name; a commented one is none.
      {".npmrc", "registry=https://registry.example/\n", ""},
      {".npmrc", "registry=https://r.example/\n//r.example/:_authToken=abc\n", "npmrc"},
      {".npmrc", "# //r.example/:_authToken=abc\n; _auth = x\n", ""},
      {".yarnrc", "_password = x\n", "npmrc"},
      {".yarnrc.yml", "npmRegistries:\n  x:\n    npmAuthToken: abc\n", "npmrc"},
  };
  for (const row& r : rows) EXPECT_EQ(secretsBlocked(r.name, r.text), r.reason) << r.name << " / " << r.text;
}

struct scanCase {
  const char* what;
  std::string name, text, masked;
  std::vector<secretFinding> findings;
};

std::vector<scanCase> scanCases() {
  return {
      // Key blocks: the markers stay, every line between becomes the mask.
      {"key block", "notes.txt",
       "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabcd\nefgh\n-----END RSA PRIVATE KEY-----\nb\n",
       "a\n-----BEGIN RSA PRIVATE KEY-----\n" + M + "\n" + M + "\n" + M + "\n-----END RSA PRIVATE KEY-----\nb\n",
       {{"private-key", 2}}},
      {"unclosed key block", "notes.txt", "x\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\nbnNz",
       "x\n-----BEGIN OPENSSH PRIVATE KEY-----\n" + M + "\n" + M, {{"private-key", 2}}},
      {"PuTTY private lines", "notes.txt", "Private-Lines: 2\nAAAA\nBBBB\nPrivate-MAC: ab12\n",
       "Private-Lines: 2\n" + M + "\n" + M + "\nPrivate-MAC: ab12\n", {{"private-key", 1}}},

      // Vendor tokens keep their prefix; each has a near miss that stays.
      {"AWS", "notes.txt", "id AKIAIOSFODNN7EXAMPLE and ASIAY34FZKBOKMUTVV7A\n",
       "id AKIA" + M + " and ASIA" + M + "\n", {{"aws-access-key", 1}}},
      {"AWS near", "notes.txt", "AKIAIOSFODNN7EXAMPLE9 AKIAIOSFODNN7EXAMPL xAKIAIOSFODNN7EXAMPLE\n",
       "AKIAIOSFODNN7EXAMPLE9 AKIAIOSFODNN7EXAMPL xAKIAIOSFODNN7EXAMPLE\n", {}},
      {"Stripe", "notes.txt", "sk_live_" + R1 + "\nrk_test_" + R2 + "\nwhsec_" + R1 + "\n",
       "sk_l" + M + "\nrk_t" + M + "\nwhse" + M + "\n",
       {{"stripe-key", 1}, {"stripe-key", 2}, {"stripe-key", 3}}},
      {"Stripe near", "notes.txt", "sk_prod_" + R1 + " whsec_abc123\n", "sk_prod_" + R1 + " whsec_abc123\n", {}},
      {"GitHub", "notes.txt", "ghp_" + N36 + " gho_" + N36 + "\ngithub_pat_11AB_" + R1 + "\n",
       "ghp_" + M + " gho_" + M + "\ngith" + M + "\n", {{"github-token", 1}, {"github-token", 2}}},
      {"GitHub near", "notes.txt", "ghx_" + N36 + " ghp_" + N36.substr(0, 29) + " github_pat_short\n",
       "ghx_" + N36 + " ghp_" + N36.substr(0, 29) + " github_pat_short\n", {}},
      {"GitLab", "notes.txt", "glpat-abcdefghij_klmnopqrs-\n", "glpa" + M + "\n", {{"gitlab-token", 1}}},
      {"GitLab near", "notes.txt", "glpat-abcdefghij\n", "glpat-abcdefghij\n", {}},
      {"Slack", "notes.txt",
       "xoxb-1234567890-abcdef\nhttps://hooks.slack.com/services/T00000000/B00000000/XXXXXXXX\n",
       "xoxb" + M + "\nhttps://hooks.slack.com/services/" + M + "\n", {{"slack-token", 1}, {"slack-webhook", 2}}},
      {"Slack near", "notes.txt", "xoxz-1234567890-abcdef https://hooks.slack.com/workflows/T0\n",
       "xoxz-1234567890-abcdef https://hooks.slack.com/workflows/T0\n", {}},
      {"Google", "notes.txt", "AIza" + G35 + "\n", "AIza" + M + "\n", {{"google-api-key", 1}}},
      {"Google near", "notes.txt", "AIza" + G35.substr(0, 34) + "\n", "AIza" + G35.substr(0, 34) + "\n", {}},
      {"npm", "notes.txt", "npm_" + N36 + "\n", "npm_" + M + "\n", {{"npm-token", 1}}},
      {"npm near", "notes.txt", "npm_" + N36.substr(0, 35) + "\n", "npm_" + N36.substr(0, 35) + "\n", {}},
      {"SendGrid", "notes.txt", "SG.abcdefghijklmnop." + R2 + "\n", "SG." + M + "\n", {{"sendgrid-key", 1}}},
      {"SendGrid near", "notes.txt", "SG.abc.def\n", "SG.abc.def\n", {}},
      {"OpenAI and Anthropic", "notes.txt", "sk-proj-" + R1 + "\nsk-ant-api03-" + R2 + "\n",
       "sk-" + M + "\nsk-" + M + "\n", {{"api-key", 1}, {"api-key", 2}}},
      {"API key that does not look random", "notes.txt", "sk-" + std::string(40, 'a') + "\n",
       "sk-" + std::string(40, 'a') + "\n", {}},
      {"JWT", "notes.txt", "t " + JWT + "\n", "t eyJh" + M + "\n", {{"jwt", 1}}},
      {"JWT near", "notes.txt", "eyJhbGciOiJIUzI1NiJ9.abc.defghijklmn\n", "eyJhbGciOiJIUzI1NiJ9.abc.defghijklmn\n", {}},

      // Addresses and headers.
      {"address password", "notes.txt", "db postgres://admin:s3cr3tPass@db.example.com/app\n",
       "db postgres://admin:" + M + "@db.example.com/app\n", {{"url-password", 1}}},
      {"address placeholder", "notes.txt", "x https://user:${DB_PASS}@host/\n", "x https://user:${DB_PASS}@host/\n", {}},
      {"bearer header", "notes.txt", "Authorization: Bearer abcdef0123456789ABCDEF\n",
       "Authorization: Bearer " + M + "\n", {{"authorization", 1}}},
      // A scheme word is followed by a credential, letters only or not.
      {"basic header", "notes.txt", "Authorization: Basic dXNlcjpwYXNz\n", "Authorization: Basic " + M + "\n",
       {{"authorization", 1}}},
      {"header naming a variable", "notes.txt", "authorization = authHeader\n", "authorization = authHeader\n", {}},

      // Assignments: unquoted values count outside code, and on a code
      // file's environment lines.
      {"ini password", "config.ini", "password = hunter2\n", "password = " + M + "\n", {{"password", 1}}},
      {"py unquoted", "app.py", "password = hunter2\n", "password = hunter2\n", {}},
      {"py quoted", "app.py", "password = \"hunter2\"\n", "password = \"" + M + "\"\n", {{"password", 1}}},
      {"py environment line", "app.py", "PASSWORD=hunter2\n", "PASSWORD=" + M + "\n", {{"password", 1}}},
      {"py prose", "app.py", "password = \"Enter password\"\n", "password = \"Enter password\"\n", {}},
      {"comparison", "check.txt", "if password == \"x\":\n", "if password == \"x\":\n", {}},
      {"scheme after a key", "see.txt", "see secret://vault/db for it\n", "see secret://vault/db for it\n", {}},
      {"comment after a value", "config.ini", "pwd = hunter2 # old\napi_key=ab#cd\n",
       "pwd = " + M + " # old\napi_key=" + M + "\n", {{"password", 1}, {"api-key", 2}}},
      // YAML syntax starts no value in YAML only.
      {"ini value with YAML's first characters", "config.ini", "password = !Xk9pQ2sLm\nsecret = *star\n",
       "password = " + M + "\nsecret = " + M + "\n", {{"password", 1}, {"secret", 2}}},
      {"YAML tag and alias", "config.yml", "password: !Xk9pQ2sLm\nsecret: *default\n",
       "password: !Xk9pQ2sLm\nsecret: *default\n", {}},
      {"YAML block scalar", "config.yaml", "db:\n  password: |\n    first-secret\n    second-secret\n  user: bob\n",
       "db:\n  password: |\n    " + M + "\n" + M + "\n  user: bob\n", {{"password", 3}}},
      {"JSON", "config.json",
       "{\n  \"password\": \"hunter2\",\n  \"token\": 12345678,\n  \"secrets\": {\"a\": 1},\n  \"list\": [1]\n}\n",
       "{\n  \"password\": \"" + M + "\",\n  \"token\": " + M + ",\n  \"secrets\": {\"a\": 1},\n  \"list\": [1]\n}\n",
       {{"password", 2}, {"token", 3}}},
      {"lock file", "package-lock.json",
       "{\n  \"password\": \"hunter2\",\n  \"integrity\": \"sha512-abc\",\n"
       "  \"resolved\": \"https://u:p4ss@registry.example/x\",\n  \"t\": \"ghp_" + N36 + "\"\n}\n",
       "{\n  \"password\": \"hunter2\",\n  \"integrity\": \"sha512-abc\",\n"
       "  \"resolved\": \"https://u:" + M + "@registry.example/x\",\n  \"t\": \"ghp_" + M + "\"\n}\n",
       {{"url-password", 4}, {"github-token", 5}}},

      // Overlaps: the token's kind wins, and its prefix shows only when it
      // starts the masked stretch.
      {"token after its key", "keys.txt", "github_token = ghp_" + N36 + "\n", "github_token = ghp_" + M + "\n",
       {{"github-token", 1}}},
      {"token inside a longer value", "keys.txt", "auth_token = id ghp_" + N36 + "\n", "auth_token = " + M + "\n",
       {{"github-token", 1}}},
      {"random values and checksums", "sig.txt", "signature: sha512-" + R1 + "\nsignature: " + R2 + "\n",
       "signature: sha512-" + R1 + "\nsignature: " + M + "\n", {{"high-entropy", 2}}},

      // The other detectors.
      {"XML", "web.xml", "<password>hunter2</password>\n<apiKey>  </apiKey>\n<session_key>abc</session_key>\n",
       "<password>" + M + "</password>\n<apiKey>  </apiKey>\n<session_key>abc</session_key>\n", {{"password", 1}}},
      {"netrc line", "hosts.txt", "machine example.com login bob password hunter2\n",
       "machine example.com login bob password " + M + "\n", {{"password", 1}}},
      {"constant definitions", "wp-config.php",
       "define('DB_PASSWORD', 'hunter2');\ndefine('NONCE_SALT', '" + R1 + "');\ndefine('SITE_NAME', 'Blog');\n",
       "define('DB_PASSWORD', '" + M + "');\ndefine('NONCE_SALT', '" + M + "');\ndefine('SITE_NAME', 'Blog');\n",
       {{"password", 1}, {"secret", 2}}},
      {"long value after a key word", "notes.txt", "the api key is " + R1 + " here\n", "the api key is " + M + " here\n",
       {{"high-entropy", 1}}},
      {"already masked", "config.ini", "password = " + M + "\nid AKIA" + M + "\n", "password = " + M + "\nid AKIA" + M + "\n", {}},
      {"nothing", "empty.txt", "", "", {}},
  };
}

TEST(ScanSecrets, Table) {
  for (const scanCase& c : scanCases()) {
    SCOPED_TRACE(c.what);
    const secretScan s = scanSecrets(c.name, c.text);
    EXPECT_EQ(s.masked, c.masked);
    EXPECT_EQ(s.findings, c.findings);
    // A masked text keeps its lines, and masking it again changes nothing.
    EXPECT_EQ(lineBreaks(s.masked), lineBreaks(c.text));
    EXPECT_EQ(scanSecrets(c.name, s.masked).masked, s.masked);
  }
}

TEST(ScanSecrets, ApplyMergesByPriority) {
  // Equal starts keep the detector order; a later, stronger span wins the
  // kind but shows no prefix; a kept prefix stops before a line break and
  // never splits a character.
  const std::string text = "abcdefgh\nij\xC3\xA9kl";
  const secretScan s = secretApply(text, {{0, 4, 2, 3, "password"}, {2, 6, 4, 1, "jwt"}, {9, 14, 3, 2, "token"}});
  EXPECT_EQ(s.masked, M + "gh\nij" + M + "l");
  EXPECT_EQ(s.findings, (std::vector<secretFinding>{{"jwt", 1}, {"token", 2}}));
  EXPECT_EQ(secretApply("a\r\nb", {{0, 4, 3, 0, "x"}}).masked, "a\r\n" + M);
  EXPECT_EQ(secretMaskRuns("ab\r\ncd\n\nef"), M + "\r\n" + M + "\n\n" + M);
}

TEST(SecretRules, KeyNames) {
  struct row {
    std::string key;
    std::string_view kind;
    bool random;
  };
  const std::vector<row> rows = {
      {"db_password", "password", false}, {"AWS_SECRET_ACCESS_KEY", "secret", false},
      {"apiKey", "api-key", false},       {"APIKey", "api-key", false},
      {"auth_token", "token", false},     {"password_length", "high-entropy", true},
      {"session_key", "high-entropy", true}, {"user_token", "high-entropy", true},
      {"hostname", "", false},            {"client_secret", "secret", false},
      {"api_key", "api-key", false},      {"private_key", "api-key", false},
      {"privateKeyPassword", "password", false}, {"refreshToken", "token", false},
      {"", "", false},                    {std::string(77, 'a') + "_pwd", "", false},
      {std::string(76, 'a') + "_pwd", "password", false},
  };
  for (const row& r : rows) {
    const secretKeyClass k = secretKeyKind(r.key);
    EXPECT_EQ(k.kind, r.kind) << r.key;
    EXPECT_EQ(k.needsRandom, r.random) << r.key;
  }
  EXPECT_EQ(secretSplit("APIKey"), (std::vector<std::string>{"api", "key"}));
  EXPECT_EQ(secretSplit("x.dbPassword--v2"), (std::vector<std::string>{"x", "db", "password", "v2"}));
}

TEST(SecretRules, Values) {
  auto value = [](std::string_view text, bool code, bool json, bool yaml) -> std::string {
    auto v = secretValue(text, 0, code, json, yaml);
    return v ? std::string(text.substr(v->start, v->end - v->start)) + (v->quoted ? " (quoted)" : "") : "none";
  };
  EXPECT_EQ(value("hunter2 # old", false, false, false), "hunter2");
  EXPECT_EQ(value("ab#cd;ef", false, false, false), "ab#cd;ef");
  EXPECT_EQ(value("x ;y\r\nnext", false, false, false), "x");
  EXPECT_EQ(value("12,}  \n", false, true, false), "12");
  EXPECT_EQ(value("'a\\'b' c", true, false, false), "a\\'b (quoted)");
  EXPECT_EQ(value("\"unclosed\nline\"", false, false, false), "none");
  EXPECT_EQ(value("hunter2", true, false, false), "none");
  EXPECT_EQ(value("*alias", false, false, true), "none");
  EXPECT_EQ(value("&anchor", false, false, true), "none");
  EXPECT_EQ(value("[1]", false, true, false), "none");
  EXPECT_EQ(value("[1]", false, false, false), "[1]");

  EXPECT_TRUE(secretPlaceholder(" " + M + "x "));
  for (const char* p : {"${DB}", "$DB", "%DB%", "{{ db }}", "{db.pw}", "<password>", "%s", "xxxx",
                        "your_api_key_here", "process.env.DB", "changeme", "[REDACTED]", "''"})
    EXPECT_TRUE(secretPlaceholder(p)) << p;
  EXPECT_FALSE(secretPlaceholder("hunter2"));

  EXPECT_TRUE(secretExpression("dXNlcjpwYXNz"));
  EXPECT_FALSE(secretExpression("dXNlcjpwYXNz", true));
  EXPECT_TRUE(secretExpression("a$b", true));
  EXPECT_FALSE(secretExpression("abcdefghijklmnopqrst"));
  EXPECT_TRUE(secretProse("Welcome"));
  EXPECT_FALSE(secretProse("welcome"));

  EXPECT_FALSE(secretRandom(std::string(16, 'a') + std::string(16, 'b')));
  EXPECT_FALSE(secretRandom("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"));  // no digit
  EXPECT_TRUE(secretRandom(R1));
  EXPECT_TRUE(secretHighEntropy(R1));
  EXPECT_FALSE(secretHighEntropy("sha512-" + R1));
  EXPECT_FALSE(secretHighEntropy(R1.substr(0, 31)));
}

}  // namespace
}  // namespace corvidel
