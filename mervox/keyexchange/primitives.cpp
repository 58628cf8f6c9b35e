/*
 * Wraps OpenSSL's key agreement, key derivation and authenticated encryption in functions that
 * take string views and give back a byte string or an error. They check sizes wherever OpenSSL
 * would read a fixed length, hold its objects in unique_ptr and make its calls in the order it
 * needs. Failed OpenSSL calls go through OpenSSLError, which empties the thread's error queue. The
 * secret from X25519Agree can feed HKDFSHA256, whose 32-byte output can then be the key for
 * AESGCMSeal and AESGCMOpen.
 */
#include "mervox/keyexchange/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

namespace mervox::keyexchange::internal {

namespace {

// With these deleters unique_ptr owns the OpenSSL objects, so an early error return releases
// whatever was built so far.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
// OpenSSL's cipher calls take int lengths.
constexpr size_t kMaxMessage = 1u << 30;

// Overload chosen for a non-const Bytes. OpenSSL writes through the raw pointer and cannot grow
// the string, so the string must already have its full size.
unsigned char* U(Bytes& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// OpenSSL keeps a per-thread error queue; clear what a failed call left so it
// never surfaces in an unrelated later call.
base::Error OpenSSLError(const char* what) {
  ERR_clear_error();
  return base::Error::New(what);
}

Pkey PrivateKey(std::string_view raw) {
  // A wrong size gives null before OpenSSL is called; callers turn null into their size error.
  if (raw.size() != kKeySize) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(raw), raw.size()));
}

}  // namespace

base::Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n, '\0');
  // A request for 0 bytes succeeds with an empty string and does not reach RAND_bytes.
  if (n > 0 && RAND_bytes(U(out), static_cast<int>(n)) != 1) {
    return OpenSSLError("crypto/rand: random source failed");
  }
  return out;
}

base::Result<Bytes> X25519PublicKey(std::string_view privateKey) {
  Pkey key = PrivateKey(privateKey);
  if (!key) return OpenSSLError("crypto/ecdh: invalid private key size");
  Bytes pub(kKeySize, '\0');
  // len goes in as the room in pub and comes back as the number of bytes written.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), U(pub), &len) != 1 || len != kKeySize) {
    return OpenSSLError("crypto/ecdh: invalid private key");
  }
  return pub;
}

base::Result<Bytes> X25519Agree(std::string_view privateKey, std::string_view peerPublicKey) {
  if (peerPublicKey.size() != kKeySize) return base::Error::New("crypto/ecdh: invalid public key");
  Pkey own = PrivateKey(privateKey);
  if (!own) return OpenSSLError("crypto/ecdh: invalid private key size");
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(peerPublicKey),
                                        peerPublicKey.size()));
  if (!peer) return OpenSSLError("crypto/ecdh: invalid public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  // One text serves setup, derivation and the zero check below, so the message does not tell these
  // failures apart.
  const auto lowOrder = "crypto/ecdh: bad X25519 remote ECDH input: low order point";
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return OpenSSLError(lowOrder);
  }
  Bytes secret(kKeySize, '\0');
  size_t len = secret.size();
  if (EVP_PKEY_derive(ctx.get(), U(secret), &len) != 1 || len != kKeySize) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return OpenSSLError(lowOrder);
  }
  // OpenSSL refuses an all-zero result itself; the check stays so that the
  // rule does not depend on the library version.
  unsigned char acc = 0;
  // ORs all the bytes together, so acc stays 0 only if every byte is 0. There is no early exit, so
  // the time does not show where the first non-zero byte is.
  for (char c : secret) acc |= static_cast<unsigned char>(c);
  if (acc == 0) return base::Error::New(lowOrder);
  return secret;
}

base::Result<Bytes> HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return OpenSSLError("hkdf: not available");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return OpenSSLError("hkdf: out of memory");
  // The params hold pointers, not copies, so digest, ikm, salt and info must stay alive until
  // EVP_KDF_derive returns. The array is writable because the constructor takes a char*, and the
  // size 0 makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                                  ikm.size());
  // An empty salt is HKDF's default, a string of zeros of the digest size.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.data()), info.size());
  }
  // With salt and info both empty the end marker lands in params[2]; with both given it lands in
  // params[4], the last of the five entries.
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length, '\0');
  // HKDF can give at most 255 digest blocks, 8160 bytes for SHA-256, so a longer request fails
  // here.
  if (EVP_KDF_derive(ctx.get(), U(out), out.size(), params) != 1) {
    return OpenSSLError("hkdf: derivation failed");
  }
  return out;
}

base::Result<Bytes> AESGCMSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  // The init call below takes bare pointers for key and nonce and reads 32 and 12 bytes, so a
  // shorter view would be read past its end.
  if (key.size() != kKeySize) return base::Error::New("crypto/aes: invalid key size");
  if (nonce.size() != kAEADNonceSize) return base::Error::New("cipher: incorrect nonce length");
  if (plaintext.size() > kMaxMessage || aad.size() > kMaxMessage) {
    return base::Error::New("cipher: message too large");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), U(key), U(nonce), nullptr) != 1) {
    return OpenSSLError("cipher: aes-gcm setup failed");
  }
  int len = 0;
  // A null output pointer marks the input as additional data, which must go in before any
  // plaintext. It also sets len to the size of that data, which is why written is counted
  // separately.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return OpenSSLError("cipher: aes-gcm failed");
  }
  // Leaves room for the tag behind the ciphertext: 5 bytes of plaintext need 5 + 16 = 21.
  Bytes out(plaintext.size() + kAEADTagSize, '\0');
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), U(out), &len, U(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
      return OpenSSLError("cipher: aes-gcm failed");
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), U(out) + written, &len) != 1) {
    return OpenSSLError("cipher: aes-gcm failed");
  }
  written += len;
  // The tag exists only after the final call. GCM does not pad, so written equals the plaintext
  // size and marks where the tag goes.
  if (static_cast<size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAEADTagSize, U(out) + written) != 1) {
    return OpenSSLError("cipher: aes-gcm failed");
  }
  return out;
}

base::Result<Bytes> AESGCMOpen(std::string_view key, std::string_view nonce, std::string_view box,
                               std::string_view aad) {
  // Bad sizes and a failed tag check share one message, so a caller learns only that opening
  // failed.
  const auto failed = "cipher: message authentication failed";
  if (key.size() != kKeySize || nonce.size() != kAEADNonceSize || box.size() < kAEADTagSize ||
      box.size() > kMaxMessage || aad.size() > kMaxMessage) {
    return base::Error::New(failed);
  }
  // The size check above keeps this subtraction from wrapping. A 21-byte box splits into 5 bytes
  // of ciphertext and 16 of tag; a 16-byte box has no ciphertext and authenticates just the
  // additional data.
  std::string_view ct = box.substr(0, box.size() - kAEADTagSize);
  Bytes tag(box.substr(ct.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), U(key), U(nonce), nullptr) != 1) {
    return OpenSSLError(failed);
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return OpenSSLError(failed);
  }
  Bytes out(ct.size(), '\0');
  int written = 0;
  if (!ct.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), U(out), &len, U(ct), static_cast<int>(ct.size())) != 1) {
      return OpenSSLError(failed);
    }
    written = len;
  }
  // The final call compares the tag, so the expected one must be set first. Until it returns 1,
  // out holds plaintext that nothing has vouched for.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAEADTagSize, U(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(out) + written, &len) != 1) {
    // Nothing of an unauthenticated message leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return OpenSSLError(failed);
  }
  return out;
}

}  // namespace mervox::keyexchange::internal
