// sealwright/aead: key derivation and the two ciphers of the envelope.
//
// HKDF (RFC 5869) with SHA-256, SHA-384 or SHA-512 derives a key as long as
// the digest. AES-GCM (16-, 24- or 32-byte keys) and ChaCha20-Poly1305
// (32-byte keys) seal with a 12-byte nonce and a 16-byte tag into the
// combined box: nonce, then ciphertext, then tag. A 48- or 64-byte key (what
// HKDF with SHA-384 or SHA-512 gives) fails with ErrIncorrectKeySize(), a
// nonce that is not 12 bytes or a box shorter than 28 bytes with
// ErrIncorrectParameterSize(), a box that does not open with
// ErrAuthenticationFailure().
//
// Stateless functions on OpenSSL 3 EVP; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sealwright/curve.hpp"

namespace sealwright {

enum class KeyExchangeKDF { unknown, hkdf };
enum class KeyExchangeAEAD { unknown, aesgcm, chachapoly };
enum class HashFunction { sha256, sha384, sha512 };

inline constexpr size_t kAEADNonceSize = 12;
inline constexpr size_t kAEADTagSize = 16;
inline constexpr size_t kKDFNonceSize = 32;

size_t DigestSize(HashFunction h);  // 32, 48, 64

// n bytes from the secure random source.
base::Result<Bytes> KeyExchangeRandomBytes(size_t n);
// A random key of `bits` bits (rounded up to whole bytes).
base::Result<Bytes> KeyExchangeRandomBits(size_t bits);

// Frees the calling thread's crypto state (its random generators); the next
// call on this thread makes them anew. For pool threads: the library frees it
// itself when a thread ends, but a pool joined at shutdown can report its
// threads done before they have ended, so the process may end first.
void ReleaseThreadCryptoState();

// HKDF of the shared secret: salt = nonce, info = additionalData, output =
// the digest's size. A kdf other than hkdf fails with ErrInvalidKDF().
base::Result<Bytes> KeyExchangeSymmetricKey(std::string_view sharedSecret, HashFunction using_,
                                            KeyExchangeKDF kdf, std::string_view nonce,
                                            std::string_view additionalData);

// A fresh KDF nonce (32 bytes) and AEAD nonce (12 bytes) for the cipher;
// unknown fails with ErrInvalidAEAD().
base::Result<Bytes> AEADRandomKey(KeyExchangeAEAD aead);
base::Result<Bytes> AEADRandomNonce(KeyExchangeAEAD aead);

// Seals and gives the base64 text of the combined box.
base::Result<std::string> AEADEncrypt(KeyExchangeAEAD aead, std::string_view symmetricKey,
                                      std::string_view plaintext, std::string_view aeadNonce,
                                      std::string_view additionalData);
// Opens the base64 texts of a combined box and of the additional data. The
// nonce is the head of the box; aeadNonce is not read. A text that is not
// base64 fails with ErrInvalidFormat().
base::Result<Bytes> AEADDecrypt(KeyExchangeAEAD aead, std::string_view symmetricKey,
                                std::string_view ciphertext, std::string_view aeadNonce,
                                std::string_view additionalData);

// The combined box of each cipher, in raw bytes.
base::Result<Bytes> AESGCMEncrypt(std::string_view symmetricKey, std::string_view message,
                                  std::string_view nonce, std::string_view additionalData);
base::Result<Bytes> AESGCMDecrypt(std::string_view symmetricKey, std::string_view combined,
                                  std::string_view additionalData);
base::Result<Bytes> ChaChaPolyEncrypt(std::string_view symmetricKey, std::string_view message,
                                      std::string_view nonce, std::string_view additionalData);
base::Result<Bytes> ChaChaPolyDecrypt(std::string_view symmetricKey, std::string_view combined,
                                      std::string_view additionalData);

}  // namespace sealwright
