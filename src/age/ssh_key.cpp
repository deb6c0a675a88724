// Reading an SSH private key text the way the Rust age crate does: an
// openssh-key-v1 PEM block, or a PKCS#1 "RSA PRIVATE KEY" block.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include "age/base64.hpp"
#include "age/ssh_internal.hpp"
#include "age/ssh_wire.hpp"
#include "stack.hpp"
#include "unicode.hpp"

namespace vesk::age {
namespace {

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kRsaBegin = "-----BEGIN RSA PRIVATE KEY-----";
constexpr std::string_view kRsaEnd = "-----END RSA PRIVATE KEY-----";
constexpr std::string_view kProcType = "Proc-Type: 4,ENCRYPTED\n";
constexpr std::string_view kDekInfo = "DEK-Info: ";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kNone = "none";
constexpr std::string_view kBcrypt = "bcrypt";
constexpr std::string_view kEd25519Type = "ssh-ed25519";
constexpr std::string_view kRsaType = "ssh-rsa";
constexpr std::string_view kHardwarePrefix = "sk-ssh-";
constexpr std::size_t kEd25519Len = 32;
constexpr std::string_view kSupportedCiphers[] = {"aes256-cbc", "aes128-ctr", "aes192-ctr", "aes256-ctr",
                                                  "aes256-gcm@openssh.com"};

SshRead read_error() { return {}; }
SshRead encrypted() { return {SshRead::Kind::Encrypted, std::nullopt, {}}; }
SshRead unsupported(std::string debug) { return {SshRead::Kind::Unsupported, std::nullopt, std::move(debug)}; }
SshRead unencrypted(std::optional<SshIdentity> id) {
  if (!id) return read_error();
  return {SshRead::Kind::Unencrypted, std::move(id), {}};
}

std::string debug_variant(std::string_view variant, std::span<const std::uint8_t> payload) {
  return std::string(variant) + "(" + unicode::debug_quoted(unicode::lossy_utf8(as_text(payload))) + ")";
}

bool eat(std::string_view& t, std::string_view lit) {
  if (!t.starts_with(lit)) return false;
  t.remove_prefix(lit.size());
  return true;
}
bool eat_eol(std::string_view& t) { return eat(t, "\n") || eat(t, "\r\n"); }

bool is_pem_char(char c) { return is_base64_char(c) || c == '='; }

// Base64 lines separated by line endings, a line ending, then the END marker.
// The decoded bytes are a secret key: they go to a wiping buffer.
bool pem_body(std::string_view& t, std::string_view end, SecretBytes& out) {
  SecretText joined;
  for (;;) {
    std::size_t i = 0;
    while (i < t.size() && is_pem_char(t[i])) ++i;
    if (i == 0) return false;
    joined.append(t.substr(0, i));
    t.remove_prefix(i);
    if (!eat_eol(t)) return false;
    if (eat(t, end)) break;
  }
  auto decoded = base64_decode(joined.view());
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

bool is_padding(std::span<const std::uint8_t> rest) {
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (rest[i] != static_cast<std::uint8_t>(i + 1)) return false;
  return true;
}

std::optional<SshIdentity> private_ed25519(WireReader& r, std::span<const std::uint8_t> ssh_key) {
  std::span<const std::uint8_t> pub, priv, comment;
  if (!r.string(pub) || pub.size() != kEd25519Len || !r.string(priv) || priv.size() != 2 * kEd25519Len ||
      !std::equal(pub.begin(), pub.end(), priv.begin() + kEd25519Len) || !r.string(comment) || !is_padding(r.in)) {
    return std::nullopt;
  }
  return make_ed25519_identity(priv.first(kEd25519Len), ssh_key);
}

std::optional<SshIdentity> private_rsa(WireReader& r, std::span<const std::uint8_t> ssh_key) {
  RsaParts parts;
  std::span<const std::uint8_t> iqmp, comment;
  if (!r.string(parts.n) || !r.string(parts.e) || !r.string(parts.d) || !r.string(iqmp) || !r.string(parts.p) ||
      !r.string(parts.q) || !r.string(comment) || !is_padding(r.in)) {
    return std::nullopt;
  }
  return make_rsa_identity(parts, ssh_key);
}

// The private section of an unencrypted key.
SshRead unencrypted_section(std::span<const std::uint8_t> section, std::span<const std::uint8_t> ssh_key) {
  WireReader r{section};
  std::uint32_t check1 = 0, check2 = 0;
  std::span<const std::uint8_t> type;
  if (!r.u32(check1) || !r.u32(check2) || check1 != check2 || !r.string(type)) return read_error();
  std::optional<SshIdentity> id;
  if (as_text(type) == kEd25519Type) id = private_ed25519(r, ssh_key);
  if (as_text(type) == kRsaType) id = private_rsa(r, ssh_key);
  if (id) return unencrypted(std::move(id));
  bool hardware = as_text(type).starts_with(kHardwarePrefix);
  return unsupported(debug_variant(hardware ? "Hardware" : "Type", type));
}

bool bcrypt_options_ok(std::span<const std::uint8_t> options) {
  WireReader r{options};
  std::span<const std::uint8_t> salt;
  std::uint32_t rounds = 0;
  return r.string(salt) && r.u32(rounds) && !salt.empty() && rounds != 0;
}

SshRead openssh_key(std::span<const std::uint8_t> bytes) {
  WireReader r{bytes};
  std::span<const std::uint8_t> cipher, kdf, options, ssh_key, section;
  std::uint32_t keys = 0;
  if (!as_text(bytes).starts_with(kMagic)) return read_error();
  r.in = r.in.subspan(kMagic.size());
  if (!r.string(cipher) || !r.string(kdf) || !r.string(options) || !r.u32(keys) || keys != 1 ||
      !r.string(ssh_key) || !r.string(section)) {
    return read_error();
  }
  if (as_text(cipher) == kNone && as_text(kdf) == kNone && options.empty()) {
    return unencrypted_section(section, ssh_key);
  }
  if (as_text(kdf) != kBcrypt || !bcrypt_options_ok(options)) return read_error();
  for (std::string_view c : kSupportedCiphers)
    if (as_text(cipher) == c) return encrypted();
  return unsupported(debug_variant("EncryptedSsh", cipher));
}

// A PKCS#1 RSAPrivateKey (two primes) in DER.
SshRead pkcs1_key(const SecretBytes& der) {
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  const unsigned char* data = der.data();
  std::size_t len = der.size();
  bool decoded = false;
  const auto decode = [&] { decoded = dctx && OSSL_DECODER_from_data(dctx.get(), &data, &len) == 1 && pkey; };
  stack::on_own_stack(decode, stack::kRsaDepth);
  if (!decoded) return read_error();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(pkey, EVP_PKEY_free);
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
  SecretBytes parts[5];
  stack::reaching(stack::kBignumDepth);
  for (int i = 0; i < 5; ++i) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, names[i], &bn) != 1) return read_error();
    parts[i].resize(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, parts[i].data());
    BN_clear_free(bn);
  }
  // Only two-prime keys: a third factor means a multi-prime key.
  BIGNUM* extra = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR3, &extra) == 1) {
    BN_clear_free(extra);
    return read_error();
  }
  auto blob = rsa_public_blob(parts[1], parts[0]);
  return unencrypted(make_rsa_identity({parts[0], parts[1], parts[2], parts[3], parts[4]}, blob));
}

SshRead rsa_pem(std::string_view t) {
  SecretBytes der;
  if (eat(t, kProcType)) {
    std::size_t lf = t.find('\n');
    if (!eat(t, kDekInfo) || lf == std::string_view::npos) return read_error();
    t.remove_prefix(lf + 1 - kDekInfo.size());
    if (!eat_eol(t) || !pem_body(t, kRsaEnd, der)) return read_error();
    return unsupported("EncryptedPem");
  }
  if (!pem_body(t, kRsaEnd, der)) return read_error();
  return pkcs1_key(der);
}

// The bytes the line reader takes in: every line up to the one holding the END marker.
bool consumed_text_is_utf8(std::string_view text, std::string_view end) {
  std::size_t at = text.find(end);
  std::size_t lf = at == std::string_view::npos ? std::string_view::npos : text.find('\n', at);
  return unicode::is_valid_utf8(text.substr(0, lf == std::string_view::npos ? text.size() : lf + 1));
}

}  // namespace

SshRead read_ssh_identity(std::string_view text) {
  std::string_view t = text;
  if (eat(t, kOpensshBegin)) {
    SecretBytes bytes;
    if (!eat_eol(t) || !pem_body(t, kOpensshEnd, bytes) || !consumed_text_is_utf8(text, kOpensshEnd)) {
      return read_error();
    }
    return openssh_key(bytes);
  }
  if (eat(t, kRsaBegin)) {
    if (!eat_eol(t) || !consumed_text_is_utf8(text, kRsaEnd)) return read_error();
    return rsa_pem(t);
  }
  return read_error();
}

}  // namespace vesk::age
