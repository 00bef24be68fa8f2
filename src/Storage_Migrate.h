// Storage_Migrate.h
// First start after an older installation: the unit's keys, certificates and trust files are
// copied from the SD card to the flash under "/etc" when the flash has no sound copy (missing, or
// cut short by an earlier start that was stopped), each only once it reads as what it claims to
// be; the card copies stay. The upgrade keep list names "/etc/tulo/" and "/etc/wrap.key".
#pragma once

// After a factory reset the card's trust files belong to the previous owner: with this marker
// present (the reset writes it) they are never copied back, only removed.
inline constexpr const char* Storage_Migrate_RESET_MARKER = "/etc/tulo/trust-reset";

int Storage_Migrate_Run();  // 0; nothing of it stops the start

// Pieces, for the tests. CopyFile (through "<target>.tmp", synced, renamed over target): 0;
// -1 open source; -2 create the ".tmp" file; -3 read; -4 write; -5 fsync or close; -6 rename
// (the ".tmp" file removed, target as it was). EnsureConfLine: 0; -1 open; -2 write.
// StepHook, when set, is called before every change the migration makes to the flash, with the
// number of changes before it in this run, so that a test can stop the migration at each.
extern void (*Storage_Migrate_StepHook)(int step);
int Migrate_CopyFile(const char* source, const char* target);
int Migrate_EnsureConfLine(const char* line);
