#pragma once
// libsodium is initialised in one place. Every function of this library calls
// ensure_sodium() first, so callers never need to.

namespace karvel::crypto {

// Initialises libsodium once per process (thread-safe). Aborts when the library cannot
// start, since no cryptographic answer could be trusted afterwards.
void ensure_sodium();

}  // namespace karvel::crypto
