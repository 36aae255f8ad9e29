// UUIDs as the clients of vector databases read and derive them: parsing of
// the standard text forms, the hyphenated lower-case text, and name-based
// (version 5, SHA-1) UUIDs, which give one caller id the same server id on
// every add so that adding again replaces.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::retrieval {

using Uuid = std::array<std::uint8_t, 16>;

// The OID namespace of RFC 4122, 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
inline constexpr Uuid kOidNamespace = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Reads the four standard text forms: 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, and "urn:uuid:" before it; digits of
// either case. nullopt for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);

// 36 lower-case hexadecimal characters with hyphens (8-4-4-4-12).
std::string uuid_text(const Uuid& uuid);

// The version-5 UUID of `name` (its UTF-8 bytes) under `name_space`.
Uuid uuid_v5(const Uuid& name_space, std::string_view name);

}  // namespace tarnwick::retrieval
