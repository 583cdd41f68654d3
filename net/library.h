// Process-wide start-up and shutdown of the client library (its own
// subsystems with LibraryOwn, OpenSSL with LibraryOpenSsl), the per-thread
// pair the transfer workers call, and the once-only OpenSSL ex-data index of
// the credential code. Init and Shutdown belong to the main thread, before
// and after other threads use the library; the once-only steps are safe from
// any thread.
#pragma once

class Error;

enum LibraryFlags { LibraryOwn = 1, LibraryOpenSsl = 8 };

void LibraryInit(int flags, Error* e);
void LibraryShutdown(int flags);
void LibraryThreadInit(int flags, Error* e);
void LibraryThreadShutdown(int flags, Error* e);

// Makes every new FileSys object register its clean-up with the interrupt
// handlers (off at start).
void LibraryEnableFileCleanup();
void LibraryDisableFileCleanup();

// zlib as Debian builds it has no processor-feature detection to switch
// off, so this runs its once-only step and has nothing to clear.
void ZlibForcePortable();

// The ex-data index for certificate verification contexts, allocated on the
// first call.
int SslExDataIndex();
