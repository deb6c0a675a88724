// Identities and decryption against what the real `age`, `age-keygen` and
// `ssh-keygen` programs make.
#include "crypto.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "age/base64.hpp"
#include "age/bech32.hpp"
#include "age_test_util.hpp"
#include "prerequisite.hpp"

namespace {

using namespace vesk::testing_age;
using Bytes = std::vector<std::uint8_t>;

// Files made by the real programs: one file to many recipients, in which each
// key finds its stanza (first, among others or last), then tampered files.
TEST(CryptoReal, FilesMadeByAge) {
  if (!have_program("age") || !have_program("age-keygen") || !have_program("ssh-keygen")) {
    VESK_MISSING() << "age, age-keygen or ssh-keygen not installed";
  }
  TempDir dir;
  // Makes an age key file; its `-r <recipient>` option for age.
  const auto new_x25519 = [&](const std::string& name) {
    run("age-keygen -o " + (dir / name) + " 2>/dev/null");
    return "-r " + capture("age-keygen -y " + (dir / name)).substr(0, 62);
  };
  const auto encrypt = [&](const std::string& plain, const std::string& recipient_args) {
    write_file(dir / "plain", plain);
    run("age " + recipient_args + " -o " + (dir / "ct") + " " + (dir / "plain"));
    return read_bytes(dir / "ct");
  };
  const std::string x25519 = new_x25519("x25519");
  std::string args = x25519 + " ";
  for (int i = 0; i < 12; ++i) args += new_x25519("other" + std::to_string(i)) + " ";
  // Refused keys with their texts, then usable ones, described by their public key line.
  struct Key {
    std::string name, keygen, id;
  };
  std::vector<Key> keys = {
      {"ecdsa", "-t ecdsa -N ''", "invalid key: unsupported SSH key type: Type(\"ecdsa-sha2-nistp256\")"},
      {"encrypted", "-t ed25519 -N hunter2",
       "invalid key: encrypted SSH keys are not yet supported — use an unencrypted key or an age key"},
      {"pem_encrypted", "-t rsa -b 2048 -m PEM -N hunter2", "invalid key: unsupported SSH key type: EncryptedPem"},
      {"ed25519", "-t ed25519 -N ''", ""}, {"rsa2048", "-t rsa -b 2048 -N ''", ""},
      {"rsa4096", "-t rsa -b 4096 -N ''", ""}, {"pem", "-t rsa -b 2048 -m PEM -N ''", ""},
  };
  for (Key& k : keys) {
    run("ssh-keygen -q " + k.keygen + " -C test -f " + (dir / k.name));
    if (!k.id.empty()) continue;
    args += "-R " + (dir / k.name) + ".pub ";
    const std::string pub = read_text((dir / k.name) + ".pub");
    k.id = "Ssh " + pub.substr(0, pub.rfind(' '));  // without the comment
  }
  keys.push_back({"x25519", "", "X25519 " + x25519.substr(3)});
  const Bytes ct = encrypt("shared secret", args);
  for (const auto& [name, keygen, id] : keys) {
    EXPECT_EQ(describe(read_text(dir / name)), id);
    EXPECT_EQ(decrypt_with(read_text(dir / name), ct), id.starts_with("invalid") ? "!" + id : "shared secret");
  }

  const std::string key = read_text(dir / "x25519"), failed = "!decryption failed: ";
  const Bytes good = encrypt(std::string(70000, 'x'), x25519);
  auto edited = [&](auto edit) {
    Bytes file = good;
    edit(file);
    return decrypt_with(key, file);
  };
  // Flip a bit of the decoded MAC and re-encode it, so the header still parses.
  EXPECT_EQ(edited([](Bytes& f) {
              const auto mac = f.begin() + std::string(f.begin(), f.end()).find("\n--- ") + 5;
              auto tag = vesk::age::base64_decode_unpadded(std::string(mac, mac + 43)).value();
              tag[5] ^= 0x01;
              const std::string text = vesk::age::base64_encode_unpadded(tag);
              std::copy(text.begin(), text.end(), mac);
            }),
            failed + "Header MAC is invalid");
  EXPECT_EQ(edited([](Bytes& f) { f.back() ^= 0x80; }), failed + "decryption error");
  EXPECT_EQ(edited([](Bytes& f) { f.pop_back(); }), failed + "decryption error");  // final chunk cut short
  EXPECT_EQ(edited([](Bytes& f) { f.resize(f.size() - (70000 - 65536 + 16)); }), failed + "age file is truncated");
  EXPECT_EQ(decrypt_with(read_text(dir / "ed25519"), good), failed + "No matching keys found");
  EXPECT_EQ(decrypt_with(key, {'h', 'i', '\n'}), failed + "Header is invalid");
  // Vault values are canonical base64 of the file: no line breaks, padding kept.
  std::string text, plain;
  while (text.find('=') == std::string::npos) text = vesk::age::base64_encode(encrypt(plain += "v", x25519));
  const std::pair<std::string, std::string> values[] = {
      {text.substr(0, 64) + "\n" + text.substr(64), failed + "invalid base64: Invalid symbol 10, offset 64."},
      {text.substr(0, text.find('=')), failed + "invalid base64: Invalid padding"},
      {"", failed + "Incomplete header"},
      {text, plain},
  };
  const auto id = vesk::crypto::parse_identity(key).value();
  for (const auto& [value, expect] : values) {
    auto r = vesk::decrypt_value(id, value);
    EXPECT_EQ(r ? std::string(r->begin(), r->end()) : "!" + r.error().display(), expect) << value;
  }
}

// Fixed keys with known public halves: an X25519 key, a plugin identity and an
// OpenSSH Ed25519 key.
constexpr const char* kAgeKey = "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
constexpr const char* kAgeRecipient = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";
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
constexpr const char* kRagePub = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHsKLqeplhpW+uObz5dvMgjz1OxfM/XXUB+VHtZ6isGN";

TEST(CryptoParse, IdentityTexts) {
  const std::string k = kAgeKey, r = kAgeRecipient, p = kPluginId, pr = kPluginRecipient, ssh = kRageEd25519;
  const std::string not_a_key = "invalid key: not an age key, SSH private key, or plugin identity file";
  const std::string missing_header =
      "invalid key: plugin identity is missing its recipient header (`# public key: age1...` or "
      "`# Recipient: age1...`). Save the plugin output (the header line PLUS the AGE-PLUGIN-... line) to a "
      "file and set VESK_KEY_FILE to its path — setting VESK_KEY to just the identity string is not enough, "
      "because vesk needs the recipient pubkey";
  const std::pair<std::string, std::string> cases[] = {
      {"\n  " + k + " \r\n\n", "X25519 " + r},
      {"age-secret-key-1gfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpq4egaex", "X25519 " + r},
      {"# Recipient: " + pr + "\n" + p + "\n", "Plugin " + pr},
      {"#public key:" + pr + "\r\n" + p, "Plugin " + pr},
      {"# public key: " + r + "\n# recipient: " + pr + "\n" + p, "Plugin " + pr},
      {p + "\n# public key: " + pr + "\n", missing_header},
      {p, missing_header},
      {"# publickey: " + pr + "\n" + p, missing_header},
      {"", not_a_key},
      {"garbage\n" + k, not_a_key},
      {ssh, "Ssh " + std::string(kRagePub)},
      {std::regex_replace(ssh, std::regex("\n"), "\r\n"), "Ssh " + std::string(kRagePub)},
      {ssh.substr(0, 120), not_a_key},
      {" " + ssh, not_a_key},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(describe(text), expect) << text;
  // The recipient header may be of any kind; an ssh-ed25519 one must hold a
  // curve point (y = 1 is one, y = 2 is not), an age one must be Bech32, not Bech32m.
  auto point = [](std::uint8_t y) {
    Bytes blob = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32, y};
    blob.resize(51);
    return "ssh-ed25519 " + vesk::age::base64_encode(blob);
  };
  const std::pair<std::string, bool> headers[] = {
      {r, true}, {pr, true}, {std::string(kRagePub) + " alice@rust", true}, {point(1), true}, {point(2), false},
      {"age1gfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpyysjzgfpqn2ttvh", false}, {"ssh-ed25519 AAAA", false},
      {"AGE1zVKYG2LQZRAA2LNJVQEJ32NKUU0UES2S82HZRYE869XEEXVN73EQUNUJWJ", false},  // mixed case
  };
  for (const auto& [header, ok] : headers) {
    EXPECT_EQ(describe("# public key: " + header + "\n" + p),
              ok ? "Plugin " + header
                 : "invalid key: `# public key:` header in identity file is not a valid recipient: invalid key: "
                   "not a valid age, SSH, or plugin public key: " + header);
  }
}

// Bech32 text is printable ASCII (33..126), even where the checksum holds.
TEST(CryptoParse, Bech32IsPrintable) {
  const std::uint8_t data[] = {1, 2, 3};
  for (const char c : {' ', '!', '~', '\x7f'}) {
    EXPECT_EQ(!!vesk::age::bech32_decode(vesk::age::bech32_encode(std::string("a") + c, data)), c > 32 && c < 127);
  }
}

}  // namespace
