// Libs/Alarms/Alarms_Internal.h
// What the registry and its session share inside the module.
#pragma once
#include "Libs/Alarms/Alarms.h"
#include "Libs/uuid.h"

// The lower-case text of a text that is exactly a uuid: 0, -1 anything else.
int Alarms_CanonicalId(const char* text, char out[uuid_TEXT_SIZE]);
// The alarm file of d removed (0 also when there was none); -1 it could not be removed.
int Alarms_RemoveFile(const AlarmDefinition* d);
// The "STRING(ALARMS)" session under the Core session: 0, -2 no Core session, else the
// spawn's failure.
int Alarms_SpawnSession(vUzuSession** out);
