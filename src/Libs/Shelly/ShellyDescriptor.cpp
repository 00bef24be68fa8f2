// Libs/Shelly/ShellyDescriptor.cpp
#include "Libs/Shelly/ShellyDescriptor.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComValue.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"

#define TAG "Shelly"

const char* const SHELLY_GENERIC_GEN1 =
    R"J({"name":"Shelly (generic)","image":"shelly_generic","points":[{"name":"relay0",)J"
    R"J("out":{"type":9,"set":"/relay/0?turn={on:off}"},)J"
    R"J("in":{"type":9,"poll":"/status","path":"relays/0/ison","interval":2000}}]})J";
const char* const SHELLY_GENERIC_GEN2 =
    R"J({"name":"Shelly (generic)","image":"shelly_generic","points":[{"name":"switch0",)J"
    R"J("out":{"type":9,"set":"/rpc/Switch.Set?id=0&on={true:false}"},)J"
    R"J("in":{"type":9,"poll":"/rpc/Switch.GetStatus?id=0","path":"output","interval":2000}}]})J";

namespace {

json_t* s_catalog;   // the parsed catalogue
json_t* s_devices;   // its "devices" array, borrowed from it
json_t* s_generic1;  // the generic entries, parsed on first need so that they exist without a
json_t* s_generic2;  // catalogue too

void EnsureGeneric()
{
    if (!s_generic1) s_generic1 = jansson_parse(SHELLY_GENERIC_GEN1);
    if (!s_generic2) s_generic2 = jansson_parse(SHELLY_GENERIC_GEN2);
}

void DropCatalog()
{
    jansson_free(s_catalog);
    s_catalog = nullptr;
    s_devices = nullptr;
}

// 1 the entry's "key" is absent; 0 it equals the text; -1 it differs (or is no text).
int CompareKey(const json_t* match, const char* key, const char* value)
{
    const json_t* v = json_object_get(match, key);
    if (!v) return 1;
    return json_is_string(v) && !strcmp(json_string_value(v), value) ? 0 : -1;
}

int Score(const json_t* match, const ShellyIdentity* id)
{
    int score = 0;
    const json_t* gen = json_object_get(match, "gen");
    if (gen) {
        if (!json_is_integer(gen) || json_integer_value(gen) != id->gen) return -1;
        score = 1;
    }
    struct Key { const char* name; const char* value; int weight; };
    const Key keys[] = {
        {"type", id->type, 4}, {"app", id->app, 3}, {"model", id->model, 8}, {"profile", id->profile, 2}};
    for (const Key& k : keys) {
        int c = CompareKey(match, k.name, k.value);
        if (c < 0) return -1;
        if (c == 0) score += k.weight;
    }
    return score;
}

// Appends up to n bytes while room is left (one byte kept for the terminator).
struct Writer {
    char* out;
    size_t size;
    size_t used;
    void Put(const char* text, size_t n)
    {
        for (size_t i = 0; i < n && used + 1 < size; i++) out[used++] = text[i];
        out[used] = 0;
    }
};

bool IsUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool IsLettersOnly(const char* text)
{
    if (!*text) return false;
    for (const char* c = text; *c; c++)
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z'))) return false;
    return true;
}

// The value's own text: numbers with enough digits to keep their precision.
void ValueText(const ComValue* v, char* out, size_t room)
{
    switch (v->type) {
    case ComValue_Type_BOOL: snprintf(out, room, "%s", v->value.BOOL ? "true" : "false"); break;
    case ComValue_Type_FLOAT: snprintf(out, room, "%.9g", (double)v->value.FLOAT); break;
    case ComValue_Type_DOUBLE: snprintf(out, room, "%.17g", v->value.DOUBLE); break;
    case ComValue_Type_STRING: snprintf(out, room, "%.*s", (int)ComValue_MAX_STRING, v->value.STRING); break;
    case ComValue_Type_UI64: snprintf(out, room, "%" PRIu64, v->value.UI64); break;
    default: snprintf(out, room, "%" PRId64, ComValue_ToInt64(v)); break;
    }
}

// Percent-encodes text into out (at most ShellyDescriptor_MAX_REPLACEMENT characters, whole
// escapes only), so that a value can never add a parameter or end the path.
void Encode(const char* text, char* out)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    for (const unsigned char* c = (const unsigned char*)text; *c; c++) {
        if (IsUnreserved(*c)) {
            if (n + 1 > ShellyDescriptor_MAX_REPLACEMENT) break;
            out[n++] = (char)*c;
        } else {
            if (n + 3 > ShellyDescriptor_MAX_REPLACEMENT) break;
            out[n++] = '%';
            out[n++] = hex[*c >> 4];
            out[n++] = hex[*c & 15];
        }
    }
    out[n] = 0;
}

// A real as an integer, truncated toward zero and held inside the 64-bit range.
long long Truncate(double r)
{
    if (std::isnan(r)) return 0;
    if (r >= 9223372036854775807.0) return INT64_MAX;
    if (r <= -9223372036854775808.0) return INT64_MIN;
    return (long long)r;
}

}  // namespace

int ShellyDescriptor_Load()
{
    return ShellyDescriptor_LoadString(SHELLY_DESCRIPTORS_DEFAULT);
}

int ShellyDescriptor_LoadString(const char* text)
{
    DropCatalog();
    json_t* root = text ? jansson_parse(text) : nullptr;
    if (!root) {
        NLOG_ERR(TAG, "Failed to parse catalog");
        return -1;
    }
    json_t* devices = json_object_get(root, "devices");
    if (!json_is_array(devices)) {
        NLOG_ERR(TAG, "Catalog has no 'devices' array");
        jansson_free(root);
        return -2;
    }
    s_catalog = root;
    s_devices = devices;
    EnsureGeneric();
    return 0;
}

void ShellyDescriptor_Dispose()
{
    DropCatalog();
    jansson_free(s_generic1);
    jansson_free(s_generic2);
    s_generic1 = nullptr;
    s_generic2 = nullptr;
}

const json_t* ShellyDescriptor_Devices()
{
    return s_devices;
}

const json_t* ShellyDescriptor_Match(const ShellyIdentity* identity)
{
    const json_t* best = nullptr;
    int bestScore = -1;
    size_t i;
    json_t* entry;
    if (s_devices) {
        json_array_foreach(s_devices, i, entry) {
            const json_t* match = json_object_get(entry, "match");
            if (!json_is_object(match)) continue;
            int score = Score(match, identity);
            if (score > bestScore) {
                bestScore = score;
                best = entry;
            }
        }
    }
    if (best) return best;
    EnsureGeneric();
    return identity->gen == 1 ? s_generic1 : s_generic2;
}

int ShellyDescriptor_FormatURL(char* out, size_t outSize, const char* tmpl, const ComValue* value)
{
    if (!out || outSize == 0) return 0;
    Writer w{out, outSize, 0};
    out[0] = 0;
    if (!tmpl) return 0;
    const char* query = strchr(tmpl, '?');
    const char* p = tmpl;
    while (*p) {
        const char* open = strchr(p, '{');
        const char* close = open ? strchr(open, '}') : nullptr;
        if (!close) {
            w.Put(p, strlen(p));
            break;
        }
        w.Put(p, (size_t)(open - p));
        char key[ShellyDescriptor_MAX_KEY + 1];
        size_t keyLen = (size_t)(close - open - 1);
        if (keyLen > ShellyDescriptor_MAX_KEY) keyLen = ShellyDescriptor_MAX_KEY;
        memcpy(key, open + 1, keyLen);
        key[keyLen] = 0;
        char replacement[ShellyDescriptor_MAX_REPLACEMENT + 1] = "";
        const char* colon = strchr(key, ':');
        if (!strcmp(key, "value")) {
            char text[ComValue_MAX_STRING + 1];
            ValueText(value, text, sizeof text);
            bool inPath = !query || open < query;
            if (inPath && !IsLettersOnly(text)) {
                out[0] = 0;
                return -1;
            }
            Encode(text, replacement);
        } else if (colon) {
            const char* from = ComValue_ToBool(value) ? key : colon + 1;
            size_t n = ComValue_ToBool(value) ? (size_t)(colon - key) : strlen(colon + 1);
            if (n > ShellyDescriptor_MAX_REPLACEMENT) n = ShellyDescriptor_MAX_REPLACEMENT;
            memcpy(replacement, from, n);
            replacement[n] = 0;
        }
        w.Put(replacement, strlen(replacement));
        p = close + 1;
    }
    return 0;
}

int ShellyDescriptor_ExtractValue(const json_t* answer, const char* path, int type, ComValue* out)
{
    if (!answer || !path) return -1;
    size_t pathLen = strlen(path);
    if (pathLen > ShellyDescriptor_MAX_PATH) return -1;
    const json_t* node = answer;
    const char* seg = path;
    while (node) {
        const char* slash = strchr(seg, '/');
        size_t n = slash ? (size_t)(slash - seg) : strlen(seg);
        char name[ShellyDescriptor_MAX_PATH + 1];
        memcpy(name, seg, n);
        name[n] = 0;
        if (json_is_array(node)) {
            char* end = nullptr;
            unsigned long index = strtoul(name, &end, 10);
            node = (n && *end == 0 && name[0] != '-') ? json_array_get(node, index) : nullptr;
        } else {
            node = json_object_get(node, name);
        }
        if (!slash) break;
        seg = slash + 1;
    }
    if (!node) return -2;

    const bool known = type >= 1 && type <= ComValue_Type_STRING;
    const int kind = known ? type : 0;  // 0: read as an integer, kept as a text
    if (kind == ComValue_Type_STRING) {
        // Set as it stands: a ')' in the text must not end the value early.
        ComValue_Clear(out);
        out->type = ComValue_Type_STRING;
        return ComValue_SetString(out, json_is_string(node) ? json_string_value(node) : "", 1) == 0 ? 0 : -1;
    }
    char text[64];
    switch (kind) {
    case ComValue_Type_BOOL: {
        bool on = json_is_true(node) || (json_is_integer(node) && json_integer_value(node) != 0) ||
                  (json_is_real(node) && json_real_value(node) != 0.0);
        snprintf(text, sizeof text, "BOOL(%s)", on ? "true" : "false");
        break;
    }
    case ComValue_Type_FLOAT:
    case ComValue_Type_DOUBLE: {
        const char* format = kind == ComValue_Type_FLOAT ? "%s(%.9g)" : "%s(%.17g)";
        double r = json_is_real(node)      ? json_real_value(node)
                   : json_is_integer(node) ? (double)json_integer_value(node)
                   : json_is_true(node)    ? 1.0
                                           : 0.0;
        snprintf(text, sizeof text, format, ComValue_Type_PRI[kind], r);
        break;
    }
    default: {
        long long i = json_is_integer(node) ? (long long)json_integer_value(node)
                      : json_is_real(node)  ? Truncate(json_real_value(node))
                      : json_is_true(node)  ? 1
                                            : 0;
        if (!known) {
            char digits[24];
            snprintf(digits, sizeof digits, "%lld", i);
            ComValue_Clear(out);
            out->type = ComValue_Type_STRING;
            return ComValue_SetString(out, digits, 1) == 0 ? 0 : -1;
        }
        snprintf(text, sizeof text, "%s(%lld)", ComValue_Type_PRI[kind], i);
        break;
    }
    }
    int r = ComValue_Parse(text, out);
    return r > 0 ? 0 : r;
}
