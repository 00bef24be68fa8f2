#include "Libs/JSON/jansson_extend.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSONConvert.h"
#include "Libs/WAllocator.h"

using namespace JSONConvert;

enum { kMaxSegment = 4095 };

static void* JanssonAlloc(size_t size)
{
    if (size > (size_t)INT32_MAX) return nullptr;
    return WAllocator_Alloc((int32_t)size);
}

static void JanssonFree(void* block) { WAllocator_Free(block); }

void jansson_UseAllocator() { json_set_alloc_funcs(JanssonAlloc, JanssonFree); }

// ---- Path getters ----

json_t* JSON_getObject(const json_t* value, const char* path)
{
    if (!value || !path) return nullptr;
    const json_t* node = value;
    const char* rest = path;
    if (json_t* whole = json_object_get(node, rest)) return whole;
    if (*rest == '/') rest++;
    for (;;) {
        const char* slash = strchr(rest, '/');
        if (!slash) return json_object_get(node, rest);
        size_t length = (size_t)(slash - rest);
        if (length == 0 || length > kMaxSegment) return nullptr;
        node = json_object_getn(node, rest, length);
        if (!node) return nullptr;
        rest = slash + 1;
        if (json_t* whole = json_object_get(node, rest)) return whole;
    }
}

// Finds the node and converts it with convert(node, &result) -> true when the kind fits.
template <typename T, typename Convert>
static T PathGet(const json_t* value, const char* path, T def, int* status, Convert convert)
{
    const json_t* node = JSON_getObject(value, path);
    int s = JSONGetStatus_missing;
    T result = def;
    if (node) s = convert(node, &result) ? JSONGetStatus_ok : JSONGetStatus_wrongType;
    if (s != JSONGetStatus_ok) result = def;
    if (status) *status = s;
    return result;
}

const char* JSON_getString(const json_t* value, const char* path, const char* def, int* status)
{
    return PathGet(value, path, def, status, [](const json_t* n, const char** out) {
        if (!json_is_string(n)) return false;
        *out = json_string_value(n);
        return true;
    });
}

int32_t JSON_getInt(const json_t* value, const char* path, int32_t def, int* status)
{
    return PathGet(value, path, def, status, [](const json_t* n, int32_t* out) {
        if (json_is_integer(n)) *out = Low32(json_integer_value(n));
        else if (json_is_real(n)) *out = FromReal<int32_t>(json_real_value(n));
        else if (json_is_string(n)) *out = AtoiSaturated(json_string_value(n));
        else return false;
        return true;
    });
}

uint8_t JSON_getUInt8(const json_t* value, const char* path, uint8_t def, int* status)
{
    return PathGet(value, path, def, status, [](const json_t* n, uint8_t* out) {
        if (!json_is_integer(n)) return false;
        *out = (uint8_t)((uint64_t)json_integer_value(n) & 0xFF);
        return true;
    });
}

uint32_t JSON_getUInt32(const json_t* value, const char* path, uint32_t def, int* status)
{
    return PathGet(value, path, def, status, [](const json_t* n, uint32_t* out) {
        if (!json_is_integer(n)) return false;
        *out = (uint32_t)(uint64_t)json_integer_value(n);
        return true;
    });
}

uint64_t JSON_getUInt64(const json_t* value, const char* path, uint64_t def, int* status)
{
    return PathGet(value, path, def, status, [](const json_t* n, uint64_t* out) {
        if (!json_is_integer(n)) return false;
        *out = (uint64_t)json_integer_value(n);
        return true;
    });
}

double JSON_getDouble(const json_t* value, const char* path, double def, int* status)
{
    return PathGet(value, path, def, status, [](const json_t* n, double* out) {
        if (json_is_real(n)) *out = json_real_value(n);
        else if (json_is_integer(n)) *out = (double)json_integer_value(n);
        else if (json_is_string(n)) *out = atof(json_string_value(n));
        else return false;
        return true;
    });
}

int JSON_getBool(const json_t* value, const char* path, int def, int* status)
{
    return PathGet(value, path, def, status, [](const json_t* n, int* out) {
        if (!json_is_boolean(n)) return false;
        *out = json_is_true(n) ? 1 : 0;
        return true;
    });
}

json_t* JSON_getArray(const json_t* value, const char* path, json_t* def, int* status)
{
    return PathGet(value, path, def, status, [](const json_t* n, json_t** out) {
        if (!json_is_array(n)) return false;
        *out = (json_t*)n;
        return true;
    });
}

const char* jansson_loadString(const json_t* value, const char* path, const char* def)
{
    return JSON_getString(value, path, def, nullptr);
}
int32_t jansson_loadInt(const json_t* value, const char* path, int32_t def) { return JSON_getInt(value, path, def, nullptr); }
uint32_t jansson_loadUInt(const json_t* value, const char* path, uint32_t def)
{
    return (uint32_t)JSON_getInt(value, path, (int32_t)def, nullptr);
}
json_t* jansson_loadArray(const json_t* value, const char* path, json_t* def) { return JSON_getArray(value, path, def, nullptr); }
int jansson_loadBool(const json_t* value, const char* path, int def) { return JSON_getBool(value, path, def, nullptr); }
float jansson_loadFloat(const json_t* value, const char* path, float def)
{
    return FloatFromReal(JSON_getDouble(value, path, def, nullptr));
}
json_t* jansson_loadObject(const json_t* value, const char* path, json_t* def)
{
    json_t* node = JSON_getObject(value, path);
    return node ? node : def;
}

// ---- Member getters ----

// The node a member getter reads: the named member, or the value itself without a name.
// 0 with *node set, or missing / wrongType.
static int Subject(const json_t* value, const char* name, const json_t** node)
{
    if (name) {
        *node = json_object_get(value, name);
        return *node ? JanssonExtendResult_ok : JanssonExtendResult_missing;
    }
    *node = value;
    return value ? JanssonExtendResult_ok : JanssonExtendResult_wrongType;
}

// Reads the subject with convert(node, &value) -> a result code; out is written only on ok.
template <typename T, typename Convert>
static int MemberGet(const json_t* value, const char* name, T* out, Convert convert)
{
    const json_t* node = nullptr;
    int r = Subject(value, name, &node);
    if (r != JanssonExtendResult_ok) return r;
    T result{};
    r = convert(node, &result);
    if (r == JanssonExtendResult_ok && out) *out = result;
    return r;
}

int jansson_extend_getNodeByName(const json_t* value, const char* name, json_t** out)
{
    return MemberGet(value, name, out, [](const json_t* n, json_t** v) {
        if (!json_is_object(n)) return (int)JanssonExtendResult_wrongType;
        *v = (json_t*)n;
        return (int)JanssonExtendResult_ok;
    });
}

int jansson_extend_getIntValueByName(const json_t* value, const char* name, int32_t* out)
{
    return MemberGet(value, name, out, [](const json_t* n, int32_t* v) {
        if (json_is_integer(n)) *v = Low32(json_integer_value(n));
        else if (json_is_real(n)) *v = FromReal<int32_t>(json_real_value(n));
        else return (int)JanssonExtendResult_wrongType;
        return (int)JanssonExtendResult_ok;
    });
}

int jansson_extend_getLngValueByName(const json_t* value, const char* name, int32_t* out)
{
    return jansson_extend_getIntValueByName(value, name, out);
}

int jansson_extend_getUIntValueByName(const json_t* value, const char* name, uint32_t* out)
{
    return MemberGet(value, name, out, [](const json_t* n, uint32_t* v) {
        if (json_is_integer(n)) *v = (uint32_t)(uint64_t)json_integer_value(n);
        else if (json_is_real(n)) *v = FromReal<uint32_t>(json_real_value(n));
        else return (int)JanssonExtendResult_wrongType;
        return (int)JanssonExtendResult_ok;
    });
}

int jansson_extend_getULngValueByName(const json_t* value, const char* name, uint32_t* out)
{
    return jansson_extend_getUIntValueByName(value, name, out);
}

int jansson_extend_getUInt64ValueByName(const json_t* value, const char* name, uint64_t* out)
{
    return MemberGet(value, name, out, [](const json_t* n, uint64_t* v) {
        if (json_is_integer(n)) *v = (uint64_t)json_integer_value(n);
        else if (json_is_real(n)) *v = FromReal<uint64_t>(json_real_value(n));
        else return (int)JanssonExtendResult_wrongType;
        return (int)JanssonExtendResult_ok;
    });
}

int jansson_extend_getDblValueByName(const json_t* value, const char* name, double* out)
{
    return MemberGet(value, name, out, [](const json_t* n, double* v) {
        if (json_is_real(n)) *v = json_real_value(n);
        else if (json_is_integer(n)) *v = (double)json_integer_value(n);
        else if (json_is_string(n)) {
            if (!WholeDouble(json_string_value(n), v)) return (int)JanssonExtendResult_notNumeric;
        } else return (int)JanssonExtendResult_wrongType;
        return (int)JanssonExtendResult_ok;
    });
}

int jansson_extend_getFloatValueByName(const json_t* value, const char* name, float* out)
{
    return MemberGet(value, name, out, [](const json_t* n, float* v) {
        if (json_is_real(n)) *v = FloatFromReal(json_real_value(n));
        else if (json_is_integer(n)) *v = (float)json_integer_value(n);
        else return (int)JanssonExtendResult_wrongType;
        return (int)JanssonExtendResult_ok;
    });
}

int jansson_extend_getBoolValueByName(const json_t* value, const char* name, uint8_t* out)
{
    return MemberGet(value, name, out, [](const json_t* n, uint8_t* v) {
        if (json_is_boolean(n)) *v = json_is_true(n) ? 1 : 0;
        else if (json_is_integer(n)) *v = json_integer_value(n) > 0 ? 1 : 0;
        else if (json_is_real(n)) *v = json_real_value(n) > 0.0 ? 1 : 0;
        else return (int)JanssonExtendResult_wrongType;
        return (int)JanssonExtendResult_ok;
    });
}

int jansson_extend_getStringValueByName(const json_t* value, const char* name, const char** out)
{
    if (!name && !value) return JanssonExtendResult_notString;
    return MemberGet(value, name, out, [](const json_t* n, const char** v) {
        if (!json_is_string(n)) return (int)JanssonExtendResult_notString;
        *v = json_string_value(n);
        return (int)JanssonExtendResult_ok;
    });
}

int jansson_extend_getArrayByName(const json_t* value, const char* name, json_t** out)
{
    return MemberGet(value, name, out, [](const json_t* n, json_t** v) {
        if (!json_is_array(n)) return (int)JanssonExtendResult_wrongType;
        *v = (json_t*)n;
        return (int)JanssonExtendResult_ok;
    });
}

int jansson_extend_getNodeByName_(json_t* const* v, int c, const char* n, json_t** o) { return FirstOk(v, c, n, o, jansson_extend_getNodeByName); }
int jansson_extend_getIntValueByName_(json_t* const* v, int c, const char* n, int32_t* o) { return FirstOk(v, c, n, o, jansson_extend_getIntValueByName); }
int jansson_extend_getLngValueByName_(json_t* const* v, int c, const char* n, int32_t* o) { return FirstOk(v, c, n, o, jansson_extend_getLngValueByName); }
int jansson_extend_getUIntValueByName_(json_t* const* v, int c, const char* n, uint32_t* o) { return FirstOk(v, c, n, o, jansson_extend_getUIntValueByName); }
int jansson_extend_getULngValueByName_(json_t* const* v, int c, const char* n, uint32_t* o) { return FirstOk(v, c, n, o, jansson_extend_getULngValueByName); }
int jansson_extend_getUInt64ValueByName_(json_t* const* v, int c, const char* n, uint64_t* o) { return FirstOk(v, c, n, o, jansson_extend_getUInt64ValueByName); }
int jansson_extend_getDblValueByName_(json_t* const* v, int c, const char* n, double* o) { return FirstOk(v, c, n, o, jansson_extend_getDblValueByName); }
int jansson_extend_getFloatValueByName_(json_t* const* v, int c, const char* n, float* o) { return FirstOk(v, c, n, o, jansson_extend_getFloatValueByName); }
int jansson_extend_getBoolValueByName_(json_t* const* v, int c, const char* n, uint8_t* o) { return FirstOk(v, c, n, o, jansson_extend_getBoolValueByName); }
int jansson_extend_getStringValueByName_(json_t* const* v, int c, const char* n, const char** o) { return FirstOk(v, c, n, o, jansson_extend_getStringValueByName); }
int jansson_extend_getArrayByName_(json_t* const* v, int c, const char* n, json_t** o) { return FirstOk(v, c, n, o, jansson_extend_getArrayByName); }

int jansson_extend_check(const json_t* value, const char* name, json_type kind)
{
    const json_t* node = json_object_get(value, name);
    if (!node) return -1;
    return json_typeof(node) == kind ? 0 : -2;
}

// ---- Merge and conveniences ----

int jansson_update(json_t* source, json_t* destination)
{
    if (!json_is_object(source) || !json_is_object(destination)) return -1;
    const char* key;
    size_t keyLength;
    json_t* member;
    json_object_keylen_foreach(source, key, keyLength, member)
    {
        json_t* existing = json_object_getn(destination, key, keyLength);
        if (json_is_object(member) && json_is_object(existing)) {
            int r = jansson_update(member, existing);
            if (r != 0) return r;
            continue;
        }
        // A copy: sharing the value would let a later merge into the source (or any other
        // change of it) show through the destination.
        json_t* copy = json_deep_copy(member);
        if (!copy) return -2;
        if (json_object_setn_new(destination, key, keyLength, copy) != 0) return -2;
    }
    return 0;
}

int JSON_update(json_t* source, json_t* destination) { return jansson_update(source, destination); }

json_t* jansson_parse(const char* text)
{
    if (!text) return nullptr;
    return json_loads(text, 0, nullptr);
}

void jansson_free(json_t* value) { json_decref(value); }

const char* js_getString(const json_t* object, const char* name)
{
    return json_string_value(json_object_get(object, name));
}

const char* jansson_readString(const json_t* object, const char* name)
{
    const char* text = js_getString(object, name);
    return text ? text : "";
}

json_t* jansson_load_file(const char* path, size_t flags, json_error_t* error)
{
    // Resolved into a buffer of our own, refusing a path that would be cut: a null path would
    // otherwise name whatever g_FolderBuffer held last, and a cut one another file.
    char full[Folder_BUFFER_SIZE];
    bool resolved = Folder_ResolvePath(path, full, sizeof(full)) == 0;
    FILE* f = resolved ? fopen(full, "rbe") : nullptr;
    if (!f) {
        int e = resolved ? errno : ENAMETOOLONG;
        if (!resolved) snprintf(full, sizeof(full), "%s", path ? "(too long)" : "(null)");
        if (error) {
            error->line = -1;
            error->column = -1;
            error->position = 0;
            snprintf(error->source, sizeof(error->source), "%s", "<file>");
            // The room is jansson's (160 bytes with the 49 of the longest system error text): a
            // longer path shows its last 90 characters, which name the file.
            size_t length = strlen(full);
            const char* shown = length > 90 ? full + length - 90 : full;
            snprintf(error->text, sizeof(error->text), "unable to open %s%.90s: %.49s", shown == full ? "" : "...",
                     shown, strerror(e));
        }
        return nullptr;
    }
    json_t* value = json_loadf(f, flags, error);
    fclose(f);
    return value;
}

int jansson_dump_file(const json_t* value, const char* path, size_t flags)
{
    // As for loading: never the last resolved path, never a cut one.
    char full[Folder_BUFFER_SIZE];
    if (Folder_ResolvePath(path, full, sizeof(full)) != 0) return -1;
    FILE* f = fopen(full, "we");
    if (!f) return -1;
    int r = json_dumpf(value, f, flags);
    if (fclose(f) != 0) return -2;
    return r;
}

int jansson_dump_file_durable(const json_t* value, const char* path, size_t flags, int permissions)
{
    size_t size = value ? json_dumpb(value, nullptr, 0, flags) : 0;
    if (size == 0 || size > 64u * 1024 * 1024) return -7;
    char* text = (char*)WAllocator_Alloc((int32_t)size);
    if (!text) return -7;
    size_t written = json_dumpb(value, text, size, flags);
    int r = written == size ? File_WriteDurable(path, text, (int)size, permissions) : -7;
    WAllocator_Free(text);
    return r;
}
