// Libs/OwnerTrust/OwnerTrust_EnrollLabels.h
// The fixed texts and ids of the enrollment protocol that an enrolling app must use byte for
// byte. The app stand-in under sim/ reads them from this file, so keep each a plain one-line
// string constant.
#pragma once

// Hashed first into the PAKE context, before the device id, the salt and the iteration count.
inline constexpr char OwnerTrust_PAKE_CONTEXT_LABEL[] = "TuloCore/OwnerTrust-PAKE/v1";
// The HKDF info that turns the PAKE's shared secret into the 32-byte sealed-channel key.
inline constexpr char OwnerTrust_SESSION_KEY_LABEL[] = "TuloCore/OwnerTrust-Session-Key/v1";
// The commissioning context prefix (the derivation helper that uses it has no caller).
inline constexpr char Spake2p_CONTEXT_PREFIX[] = "TULO PAKE V1 Commissioning";
// Namespace of the version-5 uuid that names the temporary enrollment network after the code.
inline constexpr char OwnerTrust_ENROLL_NETWORK_NAMESPACE[] = "6d1f4c2a-93b8-4e57-a0c6-2b7e915d3f48";

static_assert(sizeof(OwnerTrust_PAKE_CONTEXT_LABEL) - 1 == 27);
static_assert(sizeof(OwnerTrust_SESSION_KEY_LABEL) - 1 == 34);
static_assert(sizeof(Spake2p_CONTEXT_PREFIX) - 1 == 26);
