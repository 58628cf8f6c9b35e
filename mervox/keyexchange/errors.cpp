/*
 * Makes the package's fixed errors, one object per accessor, and hands out a reference to that
 * same object on every call. Each accessor keeps a function-local static reference bound to what
 * Fixed allocates on first use. Callers can therefore tell errors apart by identity, whatever
 * their text or kind.
 */
#include "mervox/keyexchange/keyexchange.hpp"

namespace mervox::keyexchange {

namespace {

// Never destroyed: the values are compared by identity from any thread, also
// while the process is exiting.
const base::Error& Fixed(base::ErrorKind kind, const char* text) {
  // Only the reference to this heap object is static, so no destructor runs for it at exit.
  return *new base::Error(kind, text);
}

}  // namespace

// C++ runs a local static's initialiser once, even when several threads make the first call
// together.
const base::Error& ErrMarsal() {
  static const base::Error& e = Fixed(base::ErrorKind::Generic, "marshal error");
  return e;
}
const base::Error& ErrEncrypt() {
  static const base::Error& e = Fixed(base::ErrorKind::Generic, "encrypt error");
  return e;
}
const base::Error& ErrUnmarsal() {
  static const base::Error& e = Fixed(base::ErrorKind::Data, "unmarshal error");
  return e;
}
const base::Error& ErrUnmarsalAEADStore() {
  static const base::Error& e = Fixed(base::ErrorKind::Data, "AEADStore unmarshal error");
  return e;
}
const base::Error& ErrDeriveKey() {
  static const base::Error& e = Fixed(base::ErrorKind::Generic, "derive key error");
  return e;
}
const base::Error& ErrDecrypt() {
  static const base::Error& e = Fixed(base::ErrorKind::Data, "decrypt error");
  return e;
}
const base::Error& ErrAdditionalData() {
  static const base::Error& e =
      Fixed(base::ErrorKind::Invalid, "additional data authentication error");
  return e;
}
const base::Error& ErrPublicKeyNotSet() {
  static const base::Error& e = Fixed(base::ErrorKind::Invalid, "external public key not set");
  return e;
}

}  // namespace mervox::keyexchange
