// Libs/OwnerTrust/OwnerTrust_ShareLabels.h
// The domain-separation labels in front of the signed bodies of share grants, revocations and
// owner transfers. The apps that sign these records include this same header, so that a
// signature made for one kind of record can never pass as another kind.
#pragma once

inline constexpr char OwnerTrust_Share_GRANT_LABEL[] = "TuloShareGrant1";     // 15 characters
inline constexpr char OwnerTrust_Share_REVOKE_LABEL[] = "TuloShareRevoke1";   // 16 characters
inline constexpr char OwnerTrust_Share_TRANSFER_LABEL[] = "TuloTransfer01";   // 14 characters

static_assert(sizeof OwnerTrust_Share_GRANT_LABEL == 16 && sizeof OwnerTrust_Share_REVOKE_LABEL == 17 &&
              sizeof OwnerTrust_Share_TRANSFER_LABEL == 15);
