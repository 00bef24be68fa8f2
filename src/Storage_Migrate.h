// Storage_Migrate.h
// First start after an older installation: the unit's keys, certificates and trust files move
// from the SD card to the flash under "/etc" when they are missing there, each only once it
// reads as what it claims to be, and the upgrade keep list names "/etc/tulo/" and "/etc/wrap.key".
#pragma once

// After a factory reset the card's trust files belong to the previous owner: with this marker
// present (the reset writes it) they are never copied back, only removed.
inline constexpr const char* Storage_Migrate_RESET_MARKER = "/etc/tulo/trust-reset";

int Storage_Migrate_Run();  // 0; nothing of it stops the start

// Pieces, for the tests. CopyFile: 0; -1 open source; -2 create target; -3 read; -4 write;
// -5 fsync (the partial target removed). EnsureConfLine: 0; -1 open; -2 write.
int Migrate_CopyFile(const char* source, const char* target);
int Migrate_EnsureConfLine(const char* line);
