// Libs/JSON/json_extend.h
// Typed member getters over json-parser values (the second parser, used for schedule files
// and some web answers). An object member is found by exact name; of duplicate names the first
// entry wins. Every getter returns a borrowed pointer into the parsed document.
#pragma once
#include <cstdint>
#include <json-parser/json.h>

enum JsonExtendResult {
    JsonExtendResult_ok = 0,
    JsonExtendResult_notObject = -1,  // the value given is not an object
    JsonExtendResult_missing = -2,    // no member of that name
    JsonExtendResult_wrongType = -3,  // a kind the getter does not convert; also a null object
    JsonExtendResult_badText = -4,    // a string the getter cannot wholly convert
};

// Numbers from strings are decimal and must fill the whole text. Conversions from doubles are
// truncated toward zero and saturated at the target's range (NaN gives 0). Unsigned getters
// refuse negative texts and texts beyond their range (badText); the 64-bit getter reads all
// 64 bits whatever the width of long on the target.
// Null, object and array members are wrongType for the number and boolean getters.
int json_extend_getNodeByName(const json_value* object, const char* name, json_value** out);   // any kind; out null first
int json_extend_getIntValueByName(const json_value* object, const char* name, int32_t* out);   // integer (low 32 bits), double, text
int json_extend_getLngValueByName(const json_value* object, const char* name, int32_t* out);   // the same
int json_extend_getUIntValueByName(const json_value* object, const char* name, uint32_t* out); // integer (low 32 bits), double, text
int json_extend_getULngValueByName(const json_value* object, const char* name, uint32_t* out); // the same
int json_extend_getUInt64ValueByName(const json_value* object, const char* name, uint64_t* out);
int json_extend_getDblValueByName(const json_value* object, const char* name, double* out);    // double, integer, text (strtod)
int json_extend_getFloatValueByName(const json_value* object, const char* name, float* out);   // the same, as float
// boolean; integer 1 when above 0; double 1 when above 0.0; "True"/"true" 1, "False"/"false" 0,
// any other text badText.
int json_extend_getBoolValueByName(const json_value* object, const char* name, uint8_t* out);
int json_extend_getStringValueByName(const json_value* object, const char* name, const char** out);  // strings only; out null first
int json_extend_getArrayByName(const json_value* object, const char* name, json_value** out);         // arrays only

// The same over several objects: the non-null ones are tried in order until one gives ok. The
// result is that of the last try, or -1 when no object was tried (no caller in the controller).
int json_extend_getNodeByName_(json_value* const* objects, int count, const char* name, json_value** out);
int json_extend_getIntValueByName_(json_value* const* objects, int count, const char* name, int32_t* out);
int json_extend_getLngValueByName_(json_value* const* objects, int count, const char* name, int32_t* out);
int json_extend_getUIntValueByName_(json_value* const* objects, int count, const char* name, uint32_t* out);
int json_extend_getULngValueByName_(json_value* const* objects, int count, const char* name, uint32_t* out);
int json_extend_getUInt64ValueByName_(json_value* const* objects, int count, const char* name, uint64_t* out);
int json_extend_getDblValueByName_(json_value* const* objects, int count, const char* name, double* out);
int json_extend_getFloatValueByName_(json_value* const* objects, int count, const char* name, float* out);
int json_extend_getBoolValueByName_(json_value* const* objects, int count, const char* name, uint8_t* out);
int json_extend_getStringValueByName_(json_value* const* objects, int count, const char* name, const char** out);
int json_extend_getArrayByName_(json_value* const* objects, int count, const char* name, json_value** out);
