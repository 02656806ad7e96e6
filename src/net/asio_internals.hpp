// The Asio versions whose internal socket and reactor state the service reaches into, to spare
// system calls its public interface would make: Debian 12's (1.22) and 13's (1.30), checked by
// tests/unit/owned_socket_test.cpp and tests/unit/queued_read_test.cpp. Any other version takes the
// public interface.
#pragma once

#include <asio/version.hpp>

#if ASIO_VERSION >= 102200 && ASIO_VERSION < 103100 && defined(__linux__) && !defined(ASIO_HAS_IO_URING)
#define ONDAVEL_ASIO_INTERNALS_KNOWN 1
#else
#define ONDAVEL_ASIO_INTERNALS_KNOWN 0
#endif
