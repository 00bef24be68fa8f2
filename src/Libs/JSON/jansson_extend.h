// Libs/JSON/jansson_extend.h
// The program's access layer over jansson values: getters at a slash-separated path with a
// default and a status, typed member getters that report by result code, the deep merge, and
// file loading and dumping on storage paths. Every getter returns a borrowed reference.
#pragma once
#include <cstdint>
#include <jansson.h>

// Written by the path getters through their status argument (which may be null).
enum JSONGetStatus {
    JSONGetStatus_ok = 0,
    JSONGetStatus_missing = -1,    // nothing at the path
    JSONGetStatus_wrongType = -2,  // something of another kind; the default is returned
};

// Returned by the jansson member getters. The out value is written only on ok.
enum JanssonExtendResult {
    JanssonExtendResult_ok = 0,
    JanssonExtendResult_notString = -1,   // string getter: no value, or not a string
    JanssonExtendResult_missing = -2,     // the named member does not exist
    JanssonExtendResult_wrongType = -3,   // no value, or a kind the getter does not convert
    JanssonExtendResult_notNumeric = -4,  // double getter: a string that is not wholly a number
};

// Routes jansson's allocations through WAllocator_Alloc/WAllocator_Free. Call once at start,
// before any JSON value exists (values made before would be freed by the wrong allocator).
void jansson_UseAllocator();

// ---- Path getters ----
// A path is member names separated by slashes ("timezone/TZ"); one leading slash is allowed.
// At every level the whole remaining path is tried first as one member name, so a member
// literally named "timezone/TZ" wins over the nested "TZ" of "timezone". Only objects are
// descended (arrays are not indexed); an empty segment ("a//b") or one of more than 4095
// characters finds nothing. The path text is only read, never copied into a shared buffer.
json_t* JSON_getObject(const json_t* value, const char* path);  // any kind, or null

// Each returns the converted node with status ok, or the default with missing / wrongType.
const char* JSON_getString(const json_t* value, const char* path, const char* def, int* status);
// integer: its low 32 bits; real: truncated toward zero, saturated at the int range (NaN: 0);
// string: the leading decimal number as atoi reads it, saturated at the int range.
int32_t  JSON_getInt(const json_t* value, const char* path, int32_t def, int* status);
uint8_t  JSON_getUInt8(const json_t* value, const char* path, uint8_t def, int* status);     // integer AND 0xFF
uint32_t JSON_getUInt32(const json_t* value, const char* path, uint32_t def, int* status);   // integer, low 32 bits
uint64_t JSON_getUInt64(const json_t* value, const char* path, uint64_t def, int* status);   // integer as u64
// real; integer converted; string: the leading number as atof reads it.
double   JSON_getDouble(const json_t* value, const char* path, double def, int* status);
int      JSON_getBool(const json_t* value, const char* path, int def, int* status);  // true 1, false 0; integers are wrongType
json_t*  JSON_getArray(const json_t* value, const char* path, json_t* def, int* status);

// The same without a status (no caller in the controller).
const char* jansson_loadString(const json_t* value, const char* path, const char* def);
int32_t  jansson_loadInt(const json_t* value, const char* path, int32_t def);
uint32_t jansson_loadUInt(const json_t* value, const char* path, uint32_t def);  // JSON_getInt, as unsigned
json_t*  jansson_loadArray(const json_t* value, const char* path, json_t* def);
int      jansson_loadBool(const json_t* value, const char* path, int def);
float    jansson_loadFloat(const json_t* value, const char* path, float def);    // JSON_getDouble, as float
json_t*  jansson_loadObject(const json_t* value, const char* path, json_t* def); // JSON_getObject or def

// ---- Member getters ----
// With a name, the member of that name of value (an object) is read: missing when it does not
// exist. With a null name, value itself is read: wrongType when value is null (notString for
// the string getter). Conversions from reals are defined for every input: truncated toward
// zero and saturated at the target's range, NaN gives 0 (float: beyond its range gives an
// infinity of the same sign).
int jansson_extend_getNodeByName(const json_t* value, const char* name, json_t** out);       // objects only
int jansson_extend_getIntValueByName(const json_t* value, const char* name, int32_t* out);   // integer (low 32 bits), real
int jansson_extend_getLngValueByName(const json_t* value, const char* name, int32_t* out);   // the same
int jansson_extend_getUIntValueByName(const json_t* value, const char* name, uint32_t* out); // integer (low 32 bits), real (negative: 0)
int jansson_extend_getULngValueByName(const json_t* value, const char* name, uint32_t* out); // the same
int jansson_extend_getUInt64ValueByName(const json_t* value, const char* name, uint64_t* out); // integer (64 bits), real
// integer, real, or a string read wholly by strtod (else notNumeric, out unchanged).
int jansson_extend_getDblValueByName(const json_t* value, const char* name, double* out);
int jansson_extend_getFloatValueByName(const json_t* value, const char* name, float* out);   // integer, real
// true 1, false 0, integer 1 when above 0, real 1 when above 0.0; strings are wrongType.
int jansson_extend_getBoolValueByName(const json_t* value, const char* name, uint8_t* out);
int jansson_extend_getStringValueByName(const json_t* value, const char* name, const char** out);  // any other kind: notString
// ok only for an array; another kind (or a null value) is wrongType and leaves out alone.
int jansson_extend_getArrayByName(const json_t* value, const char* name, json_t** out);

// The same over several values: the non-null ones are tried in order until one gives ok. The
// result is that of the last try, or -1 when no value was tried (no caller in the controller).
int jansson_extend_getNodeByName_(json_t* const* values, int count, const char* name, json_t** out);
int jansson_extend_getIntValueByName_(json_t* const* values, int count, const char* name, int32_t* out);
int jansson_extend_getLngValueByName_(json_t* const* values, int count, const char* name, int32_t* out);
int jansson_extend_getUIntValueByName_(json_t* const* values, int count, const char* name, uint32_t* out);
int jansson_extend_getULngValueByName_(json_t* const* values, int count, const char* name, uint32_t* out);
int jansson_extend_getUInt64ValueByName_(json_t* const* values, int count, const char* name, uint64_t* out);
int jansson_extend_getDblValueByName_(json_t* const* values, int count, const char* name, double* out);
int jansson_extend_getFloatValueByName_(json_t* const* values, int count, const char* name, float* out);
int jansson_extend_getBoolValueByName_(json_t* const* values, int count, const char* name, uint8_t* out);
int jansson_extend_getStringValueByName_(json_t* const* values, int count, const char* name, const char** out);
int jansson_extend_getArrayByName_(json_t* const* values, int count, const char* name, json_t** out);

// 0 the member exists with that kind, -2 it has another kind, -1 missing (no caller).
int jansson_extend_check(const json_t* value, const char* name, json_type kind);

// ---- Merge and conveniences ----
// Merges source INTO destination: nested objects merge, every other member of source replaces
// the destination's. The destination receives deep copies, so later changes to source never
// show through it. Members source does not name stay. 0; -1 either is not an object (nothing
// changed); -2 out of memory (the members merged so far stay).
int jansson_update(json_t* source, json_t* destination);
int JSON_update(json_t* source, json_t* destination);  // the same merge

json_t* jansson_parse(const char* text);  // the parsed value (caller owns it), or null
void jansson_free(json_t* value);         // drops one reference; null is allowed
const char* jansson_readString(const json_t* object, const char* name);  // the text, "" when missing or not a string
const char* js_getString(const json_t* object, const char* name);        // the text or null (no caller)

// The JSON library's access, copying and building under the names the rest of the code base
// knows them by (reference rules as jansson's own: _new steals, get borrows, the constructors
// and jansson_deep_copy return a new reference or null).
template <class... Args>
inline json_t* jansson_pack(const char* format, Args... args) { return json_pack(format, args...); }
inline json_t* jansson_object() { return json_object(); }
inline json_t* jansson_array() { return json_array(); }
inline size_t jansson_array_size(const json_t* array) { return json_array_size(array); }
inline json_t* jansson_array_get(const json_t* array, size_t index) { return json_array_get(array, index); }
inline int jansson_array_append_new(json_t* array, json_t* value) { return json_array_append_new(array, value); }
inline int jansson_object_set_new(json_t* object, const char* key, json_t* value)
{
    return json_object_set_new(object, key, value);
}
inline json_t* jansson_deep_copy(const json_t* value) { return json_deep_copy(value); }
inline json_t* jansson_string(const char* text) { return json_string(text); }
inline json_t* jansson_integer(json_int_t value) { return json_integer(value); }
inline json_t* jansson_true() { return json_true(); }
inline json_t* jansson_false() { return json_false(); }
inline void jansson_decref(json_t* value) { json_decref(value); }
inline json_t* jansson_incref(json_t* value) { return json_incref(value); }

// Files on storage paths (resolved as Folder_GetFullPath does). A null path, or one that would
// have to be cut at 1023 characters, is refused like a file that cannot be opened.
// The loaded value (caller owns it), or null with error filled; a file that cannot be opened
// gives "unable to open %s: %s" (resolved path, system error text; a long path by its end after
// "...").
json_t* jansson_load_file(const char* path, size_t flags, json_error_t* error);
// The dump's result (0), -1 the file cannot be opened or the dump failed, -2 closing failed.
int jansson_dump_file(const json_t* value, const char* path, size_t flags);
// The dump through File_WriteDurable (".tmp", flush, fsync, rename, folder sync), for files the
// unit must keep: a power cut leaves the old or the new document, never half of one. Its
// results (0, -1..-6; -6 the content is in place, only the folder sync failed), or -7 when the
// value cannot be serialised (out of memory, or over 64 MiB).
int jansson_dump_file_durable(const json_t* value, const char* path, size_t flags, int permissions);
