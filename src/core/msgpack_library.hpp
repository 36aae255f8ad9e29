// msgpack-c (Debian libmsgpack-cxx-dev), header-only and without its optional
// Boost adaptors. Included only by the component's MessagePack sources.
#pragma once

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST 1
#endif
#include <msgpack.hpp>
