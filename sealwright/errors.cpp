/*
 * Builds the shared error constants behind the accessor functions. One macro writes a function per
 * error, and each function keeps a static reference to an object that Fixed makes on the first
 * call, so repeated calls return the same object.
 */
#include "sealwright/errors.hpp"

namespace sealwright {

namespace {

// Never destroyed: compared by identity from any thread, also during exit.
const base::Error& Fixed(base::ErrorKind kind, const char* text) {
  return *new base::Error(kind, text);
}

}  // namespace

// The kind argument is placed after ErrorKind::, so uses give a bare enumerator such as Invalid. A
// function-local static is initialised once even when threads race, so concurrent first calls
// still share one object.
#define SEALWRIGHT_ERROR(name, kind, text)                            \
  const base::Error& name() {                                         \
    static const base::Error& e = Fixed(base::ErrorKind::kind, text); \
    return e;                                                         \
  }

SEALWRIGHT_ERROR(ErrInvalidKey, Invalid, "invalidKey")
SEALWRIGHT_ERROR(ErrInvalidFormat, Data, "invalidFormat")
SEALWRIGHT_ERROR(ErrInvalidCurve, Invalid, "invalidCurve")
SEALWRIGHT_ERROR(ErrInvalidKDF, Invalid, "invalidKDF")
SEALWRIGHT_ERROR(ErrInvalidAEAD, Invalid, "invalidAEAD")
SEALWRIGHT_ERROR(ErrInvalidAdditionalData, Data, "invalidAdditionalData")
SEALWRIGHT_ERROR(ErrPublicKeyNotSet, Invalid, "publicKeyNotSet")
SEALWRIGHT_ERROR(ErrEmptyPublicKey, Invalid, "emptyPublicKey")
SEALWRIGHT_ERROR(ErrIncorrectKeySize, Invalid, "incorrectKeySize")
SEALWRIGHT_ERROR(ErrIncorrectParameterSize, Invalid, "incorrectParameterSize")
SEALWRIGHT_ERROR(ErrAuthenticationFailure, Data, "authenticationFailure")
SEALWRIGHT_ERROR(ErrInvalidPoint, Invalid, "invalidPoint")
SEALWRIGHT_ERROR(ErrInvalidScalar, Invalid, "invalidScalar")
SEALWRIGHT_ERROR(ErrUnderlyingCrypto, Generic, "underlyingCryptoError")
SEALWRIGHT_ERROR(ErrPEMDoesNotExist, NotFound, "doesNotExist")

#undef SEALWRIGHT_ERROR

}  // namespace sealwright
