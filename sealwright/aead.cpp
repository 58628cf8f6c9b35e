/*
 * Derives symmetric keys with HKDF and seals or opens messages with AES-GCM or ChaCha20-Poly1305.
 * The functions named after a cipher forward to Seal and Open, which agree on one box layout and
 * pick the OpenSSL cipher through CipherFor. AEADEncrypt and AEADDecrypt choose the cipher at run
 * time and add the base64 layer around the box. Salts and nonces come from the random functions,
 * and a derived key is passed in by the caller. No state is kept between calls; each operation
 * builds its own OpenSSL context.
 */
#include "sealwright/aead.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/base64.hpp"
#include "sealwright/errors.hpp"
#include "sealwright/openssl_util.hpp"

namespace sealwright {

using namespace internal;

namespace {

// OpenSSL's cipher calls take int lengths.
constexpr size_t kMaxMessage = size_t{1} << 30;

// Has no unknown member, so the public functions must turn KeyExchangeAEAD::unknown away before
// they reach Seal or Open.
enum class Cipher { aesgcm, chachapoly };

// The key length selects the AES variant, while ChaCha20-Poly1305 takes one length only. The check
// has to come before the init calls, because those receive a bare key pointer and read as many
// bytes as the cipher wants.
base::Result<const EVP_CIPHER*> CipherFor(Cipher c, size_t keySize) {
  if (c == Cipher::chachapoly) {
    if (keySize != 32) return ErrIncorrectKeySize();
    return EVP_chacha20_poly1305();
  }
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return ErrIncorrectKeySize();
  }
}

// Builds the box in one buffer sized up front. A 5-byte message gives 12 + 5 + 16 = 33 bytes, with
// the ciphertext at offset 12 and the tag at offset 17. The caller must not use a nonce twice with
// the same key; nothing here detects it.
base::Result<Bytes> Seal(Cipher c, std::string_view key, std::string_view message,
                         std::string_view nonce, std::string_view aad) {
  auto cipher = CipherFor(c, key.size());
  if (!cipher.ok()) return cipher.error();
  if (nonce.size() != kAEADNonceSize) return ErrIncorrectParameterSize();
  // Keeps the casts to int below exact; a length of exactly 2^30 still passes.
  if (message.size() > kMaxMessage || aad.size() > kMaxMessage) {
    return ErrIncorrectParameterSize();
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), *cipher, U(key), U(nonce), nullptr) != 1) {
    return Failed(ErrUnderlyingCrypto());
  }
  int len = 0;
  // A null output pointer makes OpenSSL take the input as additional data, which is authenticated
  // but not encrypted. It has to be fed in before the message.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return Failed(ErrUnderlyingCrypto());
  }
  Bytes box(nonce);
  box.resize(nonce.size() + message.size() + kAEADTagSize);
  unsigned char* out = U(box) + nonce.size();
  int written = 0;
  if (!message.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out, &len, U(message), static_cast<int>(message.size())) !=
        1) {
      return Failed(ErrUnderlyingCrypto());
    }
    written = len;
  }
  // Both ciphers work like streams, so this adds no bytes to the output, but the tag can only be
  // read after it.
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &len) != 1) {
    return Failed(ErrUnderlyingCrypto());
  }
  written += len;
  // The ciphertext must be as long as the message, or the tag would land at the wrong offset in
  // the box.
  if (static_cast<size_t>(written) != message.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAEADTagSize, out + written) != 1) {
    return Failed(ErrUnderlyingCrypto());
  }
  return box;
}

// Cuts the box from both ends: the first 12 bytes are the nonce, the last 16 the tag, and what
// lies between is ciphertext. A 33-byte box leaves 5 bytes of ciphertext, and a 28-byte box leaves
// none, which is a valid empty message.
base::Result<Bytes> Open(Cipher c, std::string_view key, std::string_view combined,
                         std::string_view aad) {
  auto cipher = CipherFor(c, key.size());
  if (!cipher.ok()) return cipher.error();
  if (combined.size() < kAEADNonceSize + kAEADTagSize || combined.size() > kMaxMessage ||
      aad.size() > kMaxMessage) {
    return ErrIncorrectParameterSize();
  }
  std::string_view nonce = combined.substr(0, kAEADNonceSize);
  std::string_view ct =
      combined.substr(kAEADNonceSize, combined.size() - kAEADNonceSize - kAEADTagSize);
  // Copied into a mutable buffer, since EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  Bytes tag(combined.substr(combined.size() - kAEADTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), *cipher, U(key), U(nonce), nullptr) != 1) {
    return Failed(ErrUnderlyingCrypto());
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return Failed(ErrUnderlyingCrypto());
  }
  Bytes out(ct.size(), '\0');
  int written = 0;
  if (!ct.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), U(out), &len, U(ct), static_cast<int>(ct.size())) != 1) {
      return Failed(ErrUnderlyingCrypto());
    }
    written = len;
  }
  // The expected tag must be set before the final call, which compares it with the computed one.
  // Until that succeeds, out holds plaintext that has not been authenticated.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAEADTagSize, U(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(out) + written, &len) != 1) {
    // Nothing of a message that failed authentication leaves this function.
    Wipe(out);
    return Failed(ErrAuthenticationFailure());
  }
  return out;
}

// Must stay in step with DigestSize: KeyExchangeSymmetricKey takes the digest from here and the
// output length from there.
const char* DigestName(HashFunction h) {
  switch (h) {
    case HashFunction::sha384:
      return "SHA384";
    case HashFunction::sha512:
      return "SHA512";
    default:
      return "SHA256";
  }
}

}  // namespace

size_t DigestSize(HashFunction h) {
  switch (h) {
    case HashFunction::sha384:
      return 48;
    case HashFunction::sha512:
      return 64;
    default:
      return 32;
  }
}

base::Result<Bytes> KeyExchangeRandomBytes(size_t n) {
  Bytes out(n, '\0');
  // A count of 0 gives an empty result without asking the generator.
  if (n > 0 && RAND_bytes(U(out), static_cast<int>(n)) != 1) return Failed(ErrUnderlyingCrypto());
  return out;
}

void ReleaseThreadCryptoState() { OPENSSL_thread_stop(); }

base::Result<Bytes> KeyExchangeRandomBits(size_t bits) {
  // For example, 256 bits give 263 / 8 = 32 bytes and 9 bits give 16 / 8 = 2.
  return KeyExchangeRandomBytes((bits + 7) / 8);
}

base::Result<Bytes> KeyExchangeSymmetricKey(std::string_view sharedSecret, HashFunction using_,
                                            KeyExchangeKDF kdf, std::string_view nonce,
                                            std::string_view additionalData) {
  if (kdf != KeyExchangeKDF::hkdf) return ErrInvalidKDF();
  Kdf hkdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!hkdf) return Failed(ErrUnderlyingCrypto());
  KdfCtx ctx(EVP_KDF_CTX_new(hkdf.get()));
  if (!ctx) return Failed(ErrUnderlyingCrypto());
  // A named std::string, because OSSL_PARAM stores only a pointer to mutable characters and they
  // must live until the derive call.
  std::string digest = DigestName(using_);
  // Room for the digest, key, salt, info and end marker; another parameter needs a larger array.
  OSSL_PARAM params[5];
  size_t n = 0;
  // A size of 0 lets OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<char*>(sharedSecret.data()), sharedSecret.size());
  // An absent salt is HKDF's default, zeros of the digest's size: the same
  // as an empty one.
  if (!nonce.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(nonce.data()), nonce.size());
  }
  if (!additionalData.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<char*>(additionalData.data()), additionalData.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(DigestSize(using_), '\0');
  if (EVP_KDF_derive(ctx.get(), U(out), out.size(), params) != 1) {
    return Failed(ErrUnderlyingCrypto());
  }
  return out;
}

// The cipher is only checked against unknown; the length is that of the KDF nonce and is the same
// for both ciphers.
base::Result<Bytes> AEADRandomKey(KeyExchangeAEAD aead) {
  if (aead == KeyExchangeAEAD::unknown) return ErrInvalidAEAD();
  return KeyExchangeRandomBytes(kKDFNonceSize);
}

base::Result<Bytes> AEADRandomNonce(KeyExchangeAEAD aead) {
  if (aead == KeyExchangeAEAD::unknown) return ErrInvalidAEAD();
  return KeyExchangeRandomBytes(kAEADNonceSize);
}

base::Result<std::string> AEADEncrypt(KeyExchangeAEAD aead, std::string_view symmetricKey,
                                      std::string_view plaintext, std::string_view aeadNonce,
                                      std::string_view additionalData) {
  // Starts as an error so that a value matching neither branch falls through to it.
  base::Result<Bytes> box = ErrInvalidAEAD();
  if (aead == KeyExchangeAEAD::aesgcm) {
    box = AESGCMEncrypt(symmetricKey, plaintext, aeadNonce, additionalData);
  } else if (aead == KeyExchangeAEAD::chachapoly) {
    box = ChaChaPolyEncrypt(symmetricKey, plaintext, aeadNonce, additionalData);
  }
  if (!box.ok()) return box.error();
  return base::Base64Encode(*box);
}

// Here additionalData is base64 text, whereas AEADEncrypt authenticates its argument as given.
// Data sealed with "ad" therefore has to be opened with "YWQ=".
base::Result<Bytes> AEADDecrypt(KeyExchangeAEAD aead, std::string_view symmetricKey,
                                std::string_view ciphertext, std::string_view /*aeadNonce*/,
                                std::string_view additionalData) {
  if (aead == KeyExchangeAEAD::unknown) return ErrInvalidAEAD();
  auto box = base::Base64Decode(ciphertext);
  auto ad = base::Base64Decode(additionalData);
  if (!box.ok() || !ad.ok()) return ErrInvalidFormat();
  if (aead == KeyExchangeAEAD::aesgcm) return AESGCMDecrypt(symmetricKey, *box, *ad);
  return ChaChaPolyDecrypt(symmetricKey, *box, *ad);
}

base::Result<Bytes> AESGCMEncrypt(std::string_view symmetricKey, std::string_view message,
                                  std::string_view nonce, std::string_view additionalData) {
  return Seal(Cipher::aesgcm, symmetricKey, message, nonce, additionalData);
}
base::Result<Bytes> AESGCMDecrypt(std::string_view symmetricKey, std::string_view combined,
                                  std::string_view additionalData) {
  return Open(Cipher::aesgcm, symmetricKey, combined, additionalData);
}
base::Result<Bytes> ChaChaPolyEncrypt(std::string_view symmetricKey, std::string_view message,
                                      std::string_view nonce, std::string_view additionalData) {
  return Seal(Cipher::chachapoly, symmetricKey, message, nonce, additionalData);
}
base::Result<Bytes> ChaChaPolyDecrypt(std::string_view symmetricKey, std::string_view combined,
                                      std::string_view additionalData) {
  return Open(Cipher::chachapoly, symmetricKey, combined, additionalData);
}

}  // namespace sealwright
