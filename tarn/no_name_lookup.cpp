// Linked into the static `tarn` in place of the C library's host name
// lookup (the link wraps getaddrinfo and freeaddrinfo). In a static
// executable that lookup loads the system's NSS modules at run time, which
// must come from the very C library it was linked with, and the linker
// warns of it. Nothing here looks names up: the daemon listens on an IP
// address and the WebSocket probe takes one (or "localhost"); only Asio's
// compiled resolver refers to the lookup, and it gets an error.

#include <netdb.h>

#include <cerrno>

extern "C" int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** res) {
  if (res) *res = nullptr;
  errno = ENOSYS;
  return EAI_SYSTEM;
}

extern "C" void __wrap_freeaddrinfo(addrinfo*) {}
