// sealwright/errors: the fixed errors of the key store, the cryptography
// layer and the PEM search.
//
// Each error is a shared constant whose text is its case name ("invalidKey",
// "incorrectKeySize", ...), since that is what the app prints for a failed
// request. Compare with err.Is(ErrInvalidKey()). Thread-safe.
#pragma once

#include "base/error.hpp"

namespace sealwright {

// The key store's own errors.
const base::Error& ErrInvalidKey();             // "invalidKey"
const base::Error& ErrInvalidFormat();          // "invalidFormat"
const base::Error& ErrInvalidCurve();           // "invalidCurve"
const base::Error& ErrInvalidKDF();             // "invalidKDF"
const base::Error& ErrInvalidAEAD();            // "invalidAEAD"
const base::Error& ErrInvalidAdditionalData();  // "invalidAdditionalData"
const base::Error& ErrPublicKeyNotSet();        // "publicKeyNotSet"
const base::Error& ErrEmptyPublicKey();         // "emptyPublicKey"

// The cryptography layer's errors (what the key store passes on unchanged).
const base::Error& ErrIncorrectKeySize();        // "incorrectKeySize": a key of the wrong length
const base::Error& ErrIncorrectParameterSize();  // "incorrectParameterSize": nonce or box length
const base::Error& ErrAuthenticationFailure();  // "authenticationFailure": a box that does not open
const base::Error& ErrInvalidPoint();      // "invalidPoint": a public key off the curve, low order
const base::Error& ErrInvalidScalar();     // "invalidScalar": a private key out of range
const base::Error& ErrUnderlyingCrypto();  // "underlyingCryptoError": OpenSSL itself failed

// The PEM search's one error.
const base::Error& ErrPEMDoesNotExist();  // "doesNotExist"

}  // namespace sealwright
