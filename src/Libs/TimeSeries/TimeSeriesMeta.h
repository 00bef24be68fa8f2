// Libs/TimeSeries/TimeSeriesMeta.h
// The JSON metadata file "TS/<uuid>.json" beside each series: a display name and description,
// and two display hints of the replay service ("insights" and "visual"). Every operation takes
// the series uuid text first; the file is named from the canonical text of the parsed uuid, so
// upper- and lower-case texts name one file and no other text can reach the file system.
// Writes are durable: "TS/<uuid>.json.tmp", synced, renamed over the file, folder synced; keys an
// operation does not own are kept. A missing file means there is no metadata, not an error.
#pragma once
#include <cstdint>

// Texts handed out by Get and GetVisual are WAllocator blocks the caller frees.

// Sets "name" and "description", removing each that is null or empty. 0; -1 null, empty or
// unparsable uuid text; -2 the folder "TS" cannot be made; -3 no memory; -4 the dump, its write
// or its sync failed; -5 the rename failed (the previous file stays; the companion is removed).
int TimeSeriesMeta_Set(const char* uuidText, const char* name, const char* description);
// Both outs null first (either may be a null pointer). 0 heap copies of the present strings;
// 1 no file; -1 bad uuid text; -2 the file cannot be read (logged).
int TimeSeriesMeta_Get(const char* uuidText, char** name, char** description);
int TimeSeriesMeta_Delete(const char* uuidText);  // 0 removed; 1 no file; -1 bad uuid; -2 remove failed (logged)

// "insights": an object of the two numbers "x" and "y".
int TimeSeriesMeta_SetInsights(const char* uuidText, double x, double y);   // 0 or as Set
// Outs 0.0 first. 0; 1 no file or no "insights" object (a missing member stays 0.0); -1 bad uuid.
int TimeSeriesMeta_GetInsights(const char* uuidText, double* x, double* y);
// 0; 1 no file or no "insights"; -1 bad uuid; else the write's failure. A file left empty is
// deleted.
int TimeSeriesMeta_ClearInsights(const char* uuidText);

// "visual": a display setting text. Null or empty clears it.
int TimeSeriesMeta_SetVisual(const char* uuidText, const char* visual);  // 0 or as Set
int TimeSeriesMeta_GetVisual(const char* uuidText, char** out);  // 0 heap copy; 1 none; -1 bad uuid
int TimeSeriesMeta_ClearVisual(const char* uuidText);  // as ClearInsights

// Called once per series that has both a ".json" and a ".ts" file and readable metadata, in
// directory order; name and description are null when absent and valid only during the call.
typedef void (*TimeSeriesMeta_EnumerateCallback)(const char* uuidText, const char* name,
                                                 const char* description, void* ctx);
// 0; -1 no callback; -2 the folder "TS" cannot be opened.
int TimeSeriesMeta_EnumerateAll(TimeSeriesMeta_EnumerateCallback callback, void* ctx);
