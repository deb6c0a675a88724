// Identities and decryption against what the real `age`, `age-keygen` and
// `ssh-keygen` programs make.
#include "crypto.hpp"

#include <gtest/gtest.h>

#include "age/base64.hpp"
#include "age_test_util.hpp"

namespace {

using namespace vesk::testing_age;
using vesk::crypto::parse_identity;
using vesk::crypto::parse_recipient;

class CryptoReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_program("age") || !have_program("age-keygen") || !have_program("ssh-keygen")) return;
    dir_ = new TempDir();
    ready_ = true;
    const std::string d = dir_->path();
    for (const char* spec : {"ed25519", "rsa -b 2048", "rsa -b 4096", "ecdsa"}) {
      std::string name = key_name(spec);
      run("ssh-keygen -q -t " + std::string(spec) + " -N '' -C test -f " + d + "/" + name + " >/dev/null");
    }
    run("ssh-keygen -q -t ed25519 -N hunter2 -f " + d + "/encrypted >/dev/null");
    run("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + d + "/pem >/dev/null");
    run("ssh-keygen -q -t rsa -b 2048 -m PEM -N hunter2 -f " + d + "/pem_encrypted >/dev/null");
    run("age-keygen -o " + d + "/x25519 2>/dev/null");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "age, age-keygen or ssh-keygen not installed";
  }

  static std::string key_name(std::string spec) {
    for (char& c : spec)
      if (c == ' ' || c == '-') c = '_';
    return spec;
  }
  static std::string path(const std::string& name) { return *dir_ / name; }

  // Encrypts with the real age program; `recipient_args` are its -r/-R options.
  static std::vector<std::uint8_t> encrypt(const std::string& plain, const std::string& recipient_args) {
    write_file(path("plain"), plain);
    run("age " + recipient_args + " -o " + path("ct") + " " + path("plain"));
    return read_bytes(path("ct"));
  }

  static std::string b64(const std::vector<std::uint8_t>& b) { return vesk::age::base64_encode(b); }

  static std::string decrypt_text(const vesk::crypto::VeskIdentity& id, const std::string& value) {
    auto r = vesk::decrypt_value(id, value);
    return r ? std::string(r->begin(), r->end()) : "!" + r.error().display();
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool ready_ = false;
};

std::string public_line_without_comment(const std::string& pub) {
  auto first = pub.find(' ');
  return pub.substr(0, pub.find(' ', first + 1));
}

TEST_F(CryptoReal, SshKeysDecryptWhatAgeEncrypted) {
  for (const char* name : {"ed25519", "rsa__b_2048", "rsa__b_4096", "pem"}) {
    auto id = parse_identity(read_text(path(name)));
    ASSERT_TRUE(id) << name << ": " << id.error().display();
    EXPECT_EQ(id->kind(), vesk::crypto::VeskIdentity::Kind::Ssh);
    auto pub = id->pubkey_string();
    ASSERT_TRUE(pub) << name;
    EXPECT_EQ(*pub, public_line_without_comment(read_text(path(std::string(name) + ".pub")))) << name;
    auto ct = encrypt(std::string("value of ") + name, "-R " + path(std::string(name) + ".pub"));
    EXPECT_EQ(decrypt_text(*id, b64(ct)), std::string("value of ") + name);
  }
}

TEST_F(CryptoReal, X25519AmongManyRecipientsOursLast) {
  std::string args;
  for (int i = 0; i < 12; ++i) {
    std::string k = path("other" + std::to_string(i));
    run("age-keygen -o " + k + " 2>/dev/null");
    args += "-r " + capture("age-keygen -y " + k).substr(0, 62) + " ";
  }
  args += "-R " + path("ed25519.pub") + " -r " + capture("age-keygen -y " + path("x25519")).substr(0, 62);
  auto ct = encrypt("shared secret", args);
  auto id = parse_identity(read_text(path("x25519")));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->kind(), vesk::crypto::VeskIdentity::Kind::X25519);
  EXPECT_EQ(decrypt_text(*id, b64(ct)), "shared secret");
  auto ssh = parse_identity(read_text(path("ed25519")));
  EXPECT_EQ(decrypt_text(*ssh, b64(ct)), "shared secret");
  EXPECT_EQ(*id->pubkey_string() + "\n", capture("age-keygen -y " + path("x25519")));
}

TEST_F(CryptoReal, RefusedSshKeys) {
  auto enc = parse_identity(read_text(path("encrypted")));
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().display(),
            "invalid key: encrypted SSH keys are not yet supported — use an unencrypted key or an age key");
  auto pem = parse_identity(read_text(path("pem_encrypted")));
  ASSERT_FALSE(pem);
  EXPECT_EQ(pem.error().display(), "invalid key: unsupported SSH key type: EncryptedPem");
  auto ecdsa = parse_identity(read_text(path("ecdsa")));
  ASSERT_FALSE(ecdsa);
  EXPECT_EQ(ecdsa.error().display(), "invalid key: unsupported SSH key type: Type(\"ecdsa-sha2-nistp256\")");
}

TEST_F(CryptoReal, TamperedFilesFail) {
  auto id = parse_identity(read_text(path("x25519")));
  std::string recipient = "-r " + capture("age-keygen -y " + path("x25519")).substr(0, 62);
  auto good = encrypt(std::string(70000, 'x'), recipient);
  std::size_t mac_pos = std::string(good.begin(), good.end()).find("\n--- ") + 5;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
    std::string error;
  };
  auto flipped_mac = good;
  flipped_mac[mac_pos + 3] ^= 0x01;
  auto payload_flip = good;
  payload_flip.back() ^= 0x80;
  auto truncated = good;
  truncated.resize(truncated.size() - 1);
  auto no_final_chunk = good;
  no_final_chunk.resize(good.size() - (70000 - 65536 + 16));
  auto appended = good;
  appended.push_back('!');
  std::vector<Case> cases = {
      {"flipped MAC", flipped_mac, "decryption failed: Header MAC is invalid"},
      {"flipped payload byte", payload_flip, "decryption failed: decryption error"},
      {"truncated final chunk", truncated, "decryption failed: decryption error"},
      {"final chunk missing", no_final_chunk, "decryption failed: age file is truncated"},
      {"appended byte", appended, "decryption failed: decryption error"},
      {"other recipient", encrypt("x", "-R " + path("ed25519.pub")), "decryption failed: No matching keys found"},
      {"empty", {}, "decryption failed: Incomplete header"},
      {"not age", {'h', 'i', '\n'}, "decryption failed: Header is invalid"},
  };
  for (const auto& c : cases) {
    auto r = vesk::crypto::decrypt(*id, c.file);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.error) << c.what;
  }
  EXPECT_EQ(decrypt_text(*id, b64(good)), std::string(70000, 'x'));
}

TEST_F(CryptoReal, ValueTextMustBeCanonicalBase64) {
  auto id = parse_identity(read_text(path("x25519")));
  std::string good, plain;
  // A ciphertext whose base64 ends in padding (its length is not a multiple of 3).
  while (good.find('=') == std::string::npos) {
    plain += "v";
    good = b64(encrypt(plain, "-r " + capture("age-keygen -y " + path("x25519")).substr(0, 62)));
  }
  const std::pair<std::string, std::string> cases[] = {
      {good.substr(0, 64) + "\n" + good.substr(64), "!decryption failed: invalid base64: Invalid symbol 10, offset 64."},
      {good.substr(0, good.find('=')), "!decryption failed: invalid base64: Invalid padding"},
      {"", "!decryption failed: Incomplete header"},
      {good, plain},
  };
  for (const auto& [value, expect] : cases) EXPECT_EQ(decrypt_text(*id, value), expect) << value;
}

}  // namespace

namespace {

constexpr const char* kSpecKey = "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
constexpr const char* kSpecRecipient = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";
constexpr const char* kPluginId = "AGE-PLUGIN-FOOBAR-1QVHULF";
constexpr const char* kPluginRecipient = "age1foobar10t5vyf";
constexpr const char* kRageEd25519 =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACB7Ci6nqZYaVvrjm8+XbzII89TsXzP111AflR7WeorBjQAAAJCfEwtqnxML\n"
    "agAAAAtzc2gtZWQyNTUxOQAAACB7Ci6nqZYaVvrjm8+XbzII89TsXzP111AflR7WeorBjQ\n"
    "AAAEADBJvjZT8X6JRJI8xVq/1aU8nMVgOtVnmdwqWwrSlXG3sKLqeplhpW+uObz5dvMgjz\n"
    "1OxfM/XXUB+VHtZ6isGNAAAADHN0cjRkQGNhcmJvbgE=\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

const std::string kNotAKey = "invalid key: not an age key, SSH private key, or plugin identity file";
const std::string kMissingHeader =
    "invalid key: plugin identity is missing its recipient header (`# public key: age1...` or "
    "`# Recipient: age1...`). Save the plugin output (the header line PLUS the AGE-PLUGIN-... line) to a "
    "file and set VESK_KEY_FILE to its path — setting VESK_KEY to just the identity string is not enough, "
    "because vesk needs the recipient pubkey";

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// "X25519 <pubkey>", "Ssh <pubkey>", "Plugin <pubkey>" or the error's display text.
std::string describe(const std::string& text) {
  auto id = parse_identity(text);
  if (!id) return id.error().display();
  const char* kinds[] = {"X25519", "Ssh", "Plugin"};
  auto pub = id->pubkey_string();
  return std::string(kinds[static_cast<int>(id->kind())]) + " " + (pub ? *pub : pub.error().display());
}

TEST(CryptoParse, IdentityTexts) {
  const std::string k = kSpecKey, r = kSpecRecipient, p = kPluginId, pr = kPluginRecipient;
  const std::pair<std::string, std::string> cases[] = {
      {"\n  " + k + " \r\n\n", "X25519 " + r},
      {"# created: today\n# public key: " + r + "\n" + k + "\n", "X25519 " + r},
      {"age-secret-key-1gfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpq4egaex", "X25519 " + r},
      {"# Recipient: " + pr + "\n" + p + "\n", "Plugin " + pr},
      {"#public key:" + pr + "\r\n" + p, "Plugin " + pr},
      {"#   PUBLIC KEY:   " + pr + "  \n" + p, "Plugin " + pr},
      {"# public key: " + r + "\n# recipient: " + pr + "\n" + p, "Plugin " + pr},
      {p + "\n# public key: " + pr + "\n", kMissingHeader},
      {p, kMissingHeader},
      {"# public key:\n" + p,
       "invalid key: `# public key:` header in identity file is not a valid recipient: invalid key: not a valid "
       "age, SSH, or plugin public key: "},
      {"# publickey: " + pr + "\n" + p, kMissingHeader},
      {"", kNotAKey},
      {"# only a comment\n\n", kNotAKey},
      {"garbage\n" + k, kNotAKey},
      {kRageEd25519, "Ssh ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHsKLqeplhpW+uObz5dvMgjz1OxfM/XXUB+VHtZ6isGN"},
      {std::string(kRageEd25519).substr(0, 120), kNotAKey},
      {crlf(kRageEd25519), "Ssh ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHsKLqeplhpW+uObz5dvMgjz1OxfM/XXUB+VHtZ6isGN"},
      {" " + std::string(kRageEd25519), kNotAKey},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(describe(text), expect) << text;
}

TEST(CryptoParse, RecipientTexts) {
  const std::pair<std::string, bool> cases[] = {
      {kSpecRecipient, true},
      {kPluginRecipient, true},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHsKLqeplhpW+uObz5dvMgjz1OxfM/XXUB+VHtZ6isGN alice@rust", true},
      {std::string(kSpecRecipient) + " ", false},
      {"age1gfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpqn2ttvh", false},  // Bech32m
      {"ssh-ed25519 AAAA", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    auto r = parse_recipient(text);
    EXPECT_EQ(r.has_value(), ok) << text;
    if (!ok) {
      EXPECT_EQ(r.error().display(), "invalid key: not a valid age, SSH, or plugin public key: " + text);
    }
  }
}

}  // namespace
