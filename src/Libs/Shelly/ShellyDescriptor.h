// Libs/Shelly/ShellyDescriptor.h
// The catalogue of Shelly device kinds: which points a kind offers, how each is polled (an HTTP
// path and a path into its JSON answer) and commanded (a path template), and how an identity
// picks its entry.
#pragma once
#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include "Libs/Shelly/ShellyIdentity.h"

struct ComValue;

// The built-in catalogue: {"version": 1, "devices": [entry, ...]}. An entry: "match" (gen and
// some of type, app, model, profile), "name", "image", "points": [{"name", "out": {"type",
// "set"}, "in": {"type", "poll", "path", "interval"}}].
extern const char* const SHELLY_DESCRIPTORS_DEFAULT;
// The entries used when nothing matches: for gen 1, and for every later generation.
extern const char* const SHELLY_GENERIC_GEN1;
extern const char* const SHELLY_GENERIC_GEN2;

enum {
    ShellyDescriptor_MAX_KEY = 63,           // text inside a template's braces
    ShellyDescriptor_MAX_REPLACEMENT = 159,  // one expanded value, after encoding
    ShellyDescriptor_MAX_PATH = 255,         // a value path into an answer
};

// The built-in catalogue (ShellyDescriptor_LoadString of it).
int ShellyDescriptor_Load();
// Drops any loaded catalogue first. 0; -1 not JSON (logged); -2 no "devices" array (logged).
int ShellyDescriptor_LoadString(const char* text);
void ShellyDescriptor_Dispose();  // the catalogue and the generic entries
// The catalogue's "devices" array (borrowed), or null when none is loaded.
const json_t* ShellyDescriptor_Devices();

// The entry that scores best (earlier entry on a tie), else the generic entry for the
// identity's generation; never null. Borrowed: valid until the catalogue is dropped (take a
// reference to keep it longer).
const json_t* ShellyDescriptor_Match(const ShellyIdentity* identity);

// Expands each "{...}" of the template with the value: {value} is its text, {a:b} is a when the
// value counts as true, else b, anything else nothing. Values are percent-encoded; a value before
// the template's '?' names an RPC method and must be letters only. Out is cut to outSize - 1
// and terminated. 0; -1 a method value with other characters (out empty).
int ShellyDescriptor_FormatURL(char* out, size_t outSize, const char* tmpl, const ComValue* value);

// The value at a '/'-separated path of the answer (array elements by decimal index) as a
// ComValue of the given type number (1..12; others read as STRING). 0; -1 no answer or no path;
// -2 the path leads nowhere; else the negative result of ComValue_Parse.
int ShellyDescriptor_ExtractValue(const json_t* answer, const char* path, int type, ComValue* out);
